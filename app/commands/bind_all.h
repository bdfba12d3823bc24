#pragma once
#include "app/core/command_args.h"

namespace orvanta {
// Binds every subsystem's bodies; names left unbound answer "not built yet".
void bind_all_commands(CommandBinder& binder);
}  // namespace orvanta
