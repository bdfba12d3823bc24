/*
 * Turns UI command calls into calls of the course functions and their results into command
 * answers. Each handler first decodes its arguments with OV_ARG, which leaves the handler with the
 * error when decoding fails, so nothing is written or sent on bad input. The single-field setters
 * share field and the parsing commands share parse; bind_course_mirror_commands connects the
 * handlers to their command names.
 */
#include "app/courses/course_mirror_commands.h"

#include <nlohmann/json.hpp>

#include "app/core/record_args.h"
#include "app/courses/course_records.h"
#include "app/courses/course_service.h"

namespace orvanta {
namespace {

// The whole list is decoded before the first row is written, so a malformed entry anywhere leaves
// the table untouched. A database error during the writes can still leave the earlier courses
// stored.
CommandResult cmd_upsert_courses_local(const CommandArgs& a) {
  OV_ARG(list,
         record_arg<std::vector<courses::LocalCourse>>(a, "courses", &courses::read_local_courses));
  auto s = upsert_courses_local(list);
  if (!s) return CommandResult::error(s.take_error());
  return CommandResult::value(Json(nullptr));
}

// Reads the course id and one value, then passes both to set_course_field. The two flags choose
// how the value under `key` is decoded: any_value takes JSON of whatever shape and must be given,
// number takes an optional double, and neither takes an optional string. any_value is tested
// first, so number has no effect beside it.
CommandResult field(const CommandArgs& a, courses::CourseField f, const char* key, bool any_value,
                    bool number) {
  OV_ARG(course_id, a.required<std::string>("courseId"));
  Json value;
  if (any_value) {
    OV_ARG(v, a.required<Json>(key));
    value = std::move(v);
  } else if (number) {
    OV_ARG(v, a.optional<double>(key));
    // A value that is not given becomes JSON null rather than an error, and that null is sent on
    // to the service and to the local row. Calling set_course_credits without credits therefore
    // clears them.
    value = v ? Json(*v) : Json(nullptr);
  } else {
    OV_ARG(v, a.optional<std::string>(key));
    value = v ? Json(*v) : Json(nullptr);
  }
  return answer(courses::set_course_field(f, course_id, value));
}

using courses::CourseField;
// The one setter that asks for a number; the text setters below pass false for both flags.
CommandResult cmd_set_course_credits(const CommandArgs& a) {
  return field(a, CourseField::Credits, "credits", false, true);
}
CommandResult cmd_set_course_grade(const CommandArgs& a) {
  return field(a, CourseField::Grade, "grade", false, false);
}
CommandResult cmd_set_course_assessments(const CommandArgs& a) {
  return field(a, CourseField::Assessments, "assessments", true, false);
}
// The argument is called meetings, not schedule, matching the member name the service request uses
// for this field.
CommandResult cmd_set_course_schedule(const CommandArgs& a) {
  return field(a, CourseField::Schedule, "meetings", true, false);
}
CommandResult cmd_set_course_color(const CommandArgs& a) {
  return field(a, CourseField::Color, "color", false, false);
}
CommandResult cmd_set_course_exam_date(const CommandArgs& a) {
  return field(a, CourseField::ExamDate, "examDate", false, false);
}
// The argument is the id of a term, kept in a column of its own, apart from the term text that
// upsert_courses_local writes.
CommandResult cmd_set_course_term(const CommandArgs& a) {
  return field(a, CourseField::Term, "termId", false, false);
}

CommandResult cmd_get_schedule_progress(const CommandArgs&) {
  return answer(courses::get_schedule_progress());
}
// The metadata is passed through as JSON without a look at its shape.
CommandResult cmd_set_course_syllabus_meta(const CommandArgs& a) {
  OV_ARG(course_id, a.required<std::string>("courseId"));
  OV_ARG(meta, a.required<Json>("meta"));
  return answer(courses::set_course_syllabus_meta(course_id, meta));
}
CommandResult cmd_set_course_study_profile(const CommandArgs& a) {
  OV_ARG(course_id, a.required<std::string>("courseId"));
  OV_ARG(profile, a.required<std::string>("profile"));
  return answer(courses::set_course_study_profile(course_id, profile));
}
CommandResult cmd_get_course_study_profile(const CommandArgs& a) {
  OV_ARG(course_id, a.required<std::string>("courseId"));
  return answer(courses::get_course_study_profile(course_id));
}

// Shared by the three parsing commands, which differ only in the service path. Every file record
// is decoded before the request is made, so one bad record means that nothing is sent.
CommandResult parse(const CommandArgs& a, const char* path) {
  OV_ARG(files,
         record_arg<std::vector<courses::ParseFile>>(a, "files", &courses::read_parse_files));
  OV_ARG(language, a.optional<std::string>("language"));
  return answer(courses::send_parse_request(path, files, language));
}
CommandResult cmd_parse_syllabus_meta(const CommandArgs& a) {
  return parse(a, "/courses/syllabus-meta");
}
CommandResult cmd_parse_syllabus(const CommandArgs& a) { return parse(a, "/courses/syllabus"); }
CommandResult cmd_parse_course_list(const CommandArgs& a) { return parse(a, "/courses/parse"); }

}  // namespace

// The strings are the names the UI calls by, so renaming one breaks its callers even though the
// code still compiles. The handlers are private to this file and can be reached only through these
// bindings.
void bind_course_mirror_commands(CommandBinder& b) {
  b.bind("upsert_courses_local", &cmd_upsert_courses_local);
  b.bind("set_course_credits", &cmd_set_course_credits);
  b.bind("set_course_grade", &cmd_set_course_grade);
  b.bind("set_course_assessments", &cmd_set_course_assessments);
  b.bind("set_course_schedule", &cmd_set_course_schedule);
  b.bind("set_course_color", &cmd_set_course_color);
  b.bind("set_course_exam_date", &cmd_set_course_exam_date);
  b.bind("set_course_term", &cmd_set_course_term);
  b.bind("get_schedule_progress", &cmd_get_schedule_progress);
  b.bind("set_course_syllabus_meta", &cmd_set_course_syllabus_meta);
  b.bind("set_course_study_profile", &cmd_set_course_study_profile);
  b.bind("get_course_study_profile", &cmd_get_course_study_profile);
  b.bind("parse_syllabus_meta", &cmd_parse_syllabus_meta);
  b.bind("parse_syllabus", &cmd_parse_syllabus);
  b.bind("parse_course_list", &cmd_parse_course_list);
}

}  // namespace orvanta
