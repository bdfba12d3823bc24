#pragma once
#include "app/core/command_args.h"

namespace orvanta {
void bind_db_commands(CommandBinder& binder);
}  // namespace orvanta
