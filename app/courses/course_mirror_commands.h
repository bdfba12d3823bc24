#pragma once
// The commands of the local course mirror: its course fields, study profile, schedule progress,
// and the syllabus and course-list parsing that feed it.
#include "app/core/command_args.h"

namespace orvanta {
void bind_course_mirror_commands(CommandBinder& binder);
}  // namespace orvanta
