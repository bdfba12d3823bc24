#pragma once
// The commands of exam practice, question banks, problems, writing, lessons and guide sheets,
// essays, study preferences, assessments, practice challenges and assignments.
#include <span>
#include <string_view>

#include "app/core/command_args.h"
#include "app/core/json.h"

namespace orvanta::exams {

void bind_exams_commands(CommandBinder& binder);

// The entries of `value` whose keys are among `keys` (exact, case-sensitive), values untouched;
// anything but an object gives the empty object.
Json pick_allowed_keys(Json value, std::span<const std::string_view> keys);

}  // namespace orvanta::exams
