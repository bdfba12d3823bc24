#pragma once
// The learner model's commands: concept review, course and module concepts, answer checking
// and the Mistakes deck.
#include "app/core/command_args.h"

namespace orvanta::learner {
void bind_learner_commands(CommandBinder& binder);
}  // namespace orvanta::learner
