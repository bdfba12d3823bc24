#pragma once
// Course data that passes between the UI and the study service: single-field updates mirrored
// into the local courses table, study profiles, syllabus metadata, schedule progress, and the
// syllabus and course-list parsing requests.
#include <optional>
#include <string>
#include <vector>

#include "app/core/expected.h"
#include "app/core/json.h"
#include "app/courses/course_records.h"

namespace orvanta::courses {

// A one-member PUT of a course field, mirrored into `column` of the local row.
enum class CourseField { Credits, Grade, Assessments, Schedule, Color, ExamDate, Term };
// Credits: a number or null; grade, colour, exam date, term: a string or null; assessments and
// meetings: any value. Answers null, or the service's reply for the schedule.
Result<Json> set_course_field(CourseField field, const std::string& course_id, const Json& value);

Result<Json> get_schedule_progress();
Result<Json> set_course_syllabus_meta(const std::string& course_id, const Json& meta);
Result<Json> set_course_study_profile(const std::string& course_id, const std::string& profile);
Result<Json> get_course_study_profile(const std::string& course_id);

// The parse request body: {"files": [...], "language"?: text}.
Json parse_request_body(const std::vector<ParseFile>& files,
                        const std::optional<std::string>& language);
Result<Json> send_parse_request(const std::string& path, const std::vector<ParseFile>& files,
                                const std::optional<std::string>& language);

}  // namespace orvanta::courses
