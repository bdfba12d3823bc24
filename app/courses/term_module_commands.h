#pragma once
// The study structure kept by the service: terms (with their local list and deletion), courses
// and modules.
#include "app/core/command_args.h"

namespace orvanta {

void bind_term_module_commands(CommandBinder& binder);

}  // namespace orvanta
