#pragma once
// The planner's commands: items, settings, topics and readiness, suggestions and the weekly
// recap, the change log and reset (each sends one request and hands the normalised reply on);
// study plans and their calendar export are bound with them.
#include "app/core/command_args.h"

namespace orvanta::planner {

void bind_planner_commands(CommandBinder& binder);

}  // namespace orvanta::planner
