#pragma once
#include "app/core/command_args.h"

namespace orvanta {
// The application shell's own commands.
void bind_shell_commands(CommandBinder& binder);
// Whether a base URL may be stored: https, or http to this computer only.
bool api_base_url_allowed(std::string_view url);
}  // namespace orvanta
