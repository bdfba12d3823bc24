#pragma once
// The commands of generated media, feedback votes and the quiz rename.
#include "app/core/command_args.h"

namespace orvanta::generation {

void bind_generation_commands(CommandBinder& binder);

}  // namespace orvanta::generation
