#pragma once
#include "app/core/command_args.h"

namespace orvanta {
void bind_viewer_commands(CommandBinder& binder);
}  // namespace orvanta
