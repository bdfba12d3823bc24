/*
 * Sends course data to the study service and keeps single course fields in step with the local
 * table. set_course_field looks up a field's names with info, builds the request path and a
 * one-member body, and then orders the request and the local write by field. The other functions
 * make one service call each and touch no local data.
 */
#include "app/courses/course_service.h"

#include <nlohmann/json.hpp>

#include "app/api/api_error.h"
#include "app/api/api_request.h"
#include "app/api/request_helpers.h"
#include "app/core/record_reader.h"
#include "app/db/db_queries.h"

namespace orvanta::courses {
namespace {

// The three names of one field: the last piece of the URL path, the member of the request body,
// and the local column. They can differ: ExamDate uses exam-date, examDate and exam_date.
struct FieldInfo {
  const char* segment;
  const char* member;
  const char* column;
};

FieldInfo info(CourseField f) {
  switch (f) {
    case CourseField::Credits:
      return {"credits", "credits", "credits"};
    case CourseField::Grade:
      return {"grade", "grade", "grade"};
    case CourseField::Assessments:
      return {"assessments", "assessments", "assessments"};
    case CourseField::Schedule:
      return {"schedule", "meetings", "meetings"};
    case CourseField::Color:
      return {"color", "color", "color"};
    case CourseField::ExamDate:
      return {"exam-date", "examDate", "exam_date"};
    default:
      return {"term", "termId", "term_id"};
  }
}

// The local mirror of one field; its failures are not the command's (the service has the value).
void update_local(const char* column, const std::string& course_id, const Json& value,
                  bool as_json_text) {
  (void)db_set_course_column(column, course_id, value, as_json_text);
}

// Fails in two steps: when no answer arrives, and when one arrives that check_api_response
// rejects. The body of a good answer is dropped.
Status put_checked(const std::string& path, const Json& body) {
  auto answer = api_request(HttpMethod::Put, path, body, true);
  if (!answer) return Err(answer.take_error());
  auto checked = check_api_response(answer->status, answer->body);
  if (!checked) return Err(checked.take_error());
  return {};
}

// The id is encoded as one path component, while tail is added as it stands and so must already be
// fit for a path.
std::string course_path(const std::string& course_id, const char* tail) {
  return "/courses/" + percent_encode_component(course_id) + "/" + tail;
}

}  // namespace

Result<Json> set_course_field(CourseField field, const std::string& course_id, const Json& value) {
  FieldInfo fi = info(field);
  const std::string path = course_path(course_id, fi.segment);
  Json body = Json::object();
  // Credits go out as a double whatever way the number was stored, so 4 is sent as 4.0; null
  // passes unchanged.
  body[fi.member] =
      field == CourseField::Credits && value.is_number() ? Json(value.get<double>()) : value;
  const bool json_column = field == CourseField::Assessments || field == CourseField::Schedule;
  // Colour is the one field written locally before the request, so the new colour stays in the
  // local row even when the service call fails and the command answers with an error.
  if (field == CourseField::Color) {
    update_local(fi.column, course_id, value, false);
    OV_TRY(put_checked(path, body));
    return Json(nullptr);
  }
  // The local row takes the meetings of the service's reply, not those that were sent. A reply
  // without that member leaves the row as it was, and the caller gets the whole reply either way.
  if (field == CourseField::Schedule) {
    auto reply = api_call_json(HttpMethod::Put, path, body, true);
    if (!reply) return Err(reply.take_error());
    if (reply->is_object() && reply->contains("meetings"))
      update_local(fi.column, course_id, (*reply)["meetings"], true);
    return std::move(*reply);
  }
  // For the remaining fields the service comes first: a refused PUT returns here, and the local
  // row keeps its old value.
  OV_TRY(put_checked(path, body));
  update_local(fi.column, course_id, value, json_column);
  return Json(nullptr);
}

Result<Json> get_schedule_progress() {
  return api_call_json(HttpMethod::Get, "/courses/schedule-progress", std::nullopt, true);
}

// The metadata is the request body itself, unlike the study profile below, which is wrapped in an
// object with the member profile.
Result<Json> set_course_syllabus_meta(const std::string& course_id, const Json& meta) {
  return api_call_json(HttpMethod::Put, course_path(course_id, "syllabus-meta"), meta, true);
}

Result<Json> set_course_study_profile(const std::string& course_id, const std::string& profile) {
  return api_call_json(HttpMethod::Put, course_path(course_id, "study-profile"),
                       Json{{"profile", profile}}, true);
}

Result<Json> get_course_study_profile(const std::string& course_id) {
  return api_get_blocking(course_path(course_id, "study-profile"));
}

Json parse_request_body(const std::vector<ParseFile>& files,
                        const std::optional<std::string>& language) {
  // Created as an array explicitly, so that an empty file list is sent as [] and not as null.
  Json list = Json::array();
  for (const auto& f : files)
    list.push_back({{"data", f.data}, {"mime", f.mime}, {"filename", f.filename}});
  Json body = {{"files", std::move(list)}};
  // An empty language counts as not given, and the member is left out rather than sent empty.
  if (language && !language->empty()) body["language"] = *language;
  return body;
}

Result<Json> send_parse_request(const std::string& path, const std::vector<ParseFile>& files,
                                const std::optional<std::string>& language) {
  return api_call_json(HttpMethod::Post, path, parse_request_body(files, language), true);
}

}  // namespace orvanta::courses
