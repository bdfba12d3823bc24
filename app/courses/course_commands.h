#pragma once
// Terms, course and module commands.
#include "app/core/command_args.h"

namespace orvanta {

void bind_course_commands(CommandBinder& binder);

}  // namespace orvanta
