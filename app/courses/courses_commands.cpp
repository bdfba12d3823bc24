/*
 * Binds one command that reads the "courses" argument into a list of records, upserts that list
 * into the local store, and answers null or, when the store fails, its error text.
 */
#include "app/courses/courses_commands.h"

#include <nlohmann/json.hpp>

#include "app/core/record_args.h"
#include "app/courses/course_mirror.h"
#include "app/courses/course_records.h"

namespace orvanta {
namespace {

CommandResult cmd_upsert_courses_local(const CommandArgs& a) {
  OV_ARG(list, record_arg<std::vector<courses::LocalCourse>>(a, "courses", &courses::read_local_courses));
  auto s = courses::upsert_courses_local(list);
  if (!s) return CommandResult::error(s.take_error());
  return CommandResult::value(Json(nullptr));
}

}  // namespace

void bind_courses_commands(CommandBinder& b) {
  b.bind("upsert_courses_local", &cmd_upsert_courses_local);
}

}  // namespace orvanta
