#pragma once
// Study plans: list, read, create, delete, tick items off, and take a plan into a desktop
// calendar as an iCalendar file in the Downloads directory.
#include <filesystem>
#include <string>
#include <string_view>

#include "app/core/command_args.h"

namespace orvanta::planner {

void bind_study_plan_commands(CommandBinder& binder);

// The calendar file's name for a plan title: the Downloads name rule, "study-plan" when nothing
// is left, and always ".ics".
std::string calendar_file_name(std::string_view title);

// "file://" and the path with every byte but the unreserved ones and "/" escaped.
std::string file_uri(const std::filesystem::path& path);

}  // namespace orvanta::planner
