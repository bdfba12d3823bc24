#pragma once
#include "app/core/command_args.h"

namespace orvanta::circles {
void bind_circles_commands(CommandBinder& binder);
}  // namespace orvanta::circles
