// Assessments, practice grading, practice challenges and assignments.
#include <functional>
#include <nlohmann/json.hpp>

#include "app/api/api_error.h"
#include "app/api/api_request.h"
#include "app/core/record_args.h"
#include "app/core/strict_args.h"
#include "app/db/kv.h"
#include "app/exams/exam_util.h"
#include "app/exams/exams_commands.h"
#include "app/library/document_download.h"

namespace orvanta::exams {
namespace {

// Ten minutes each, passed only to the calls made through api_call_json_timeout; the other
// commands here name no limit.
constexpr int kAssessmentLimitSeconds = 600;
constexpr int kAssignmentLimitSeconds = 600;

// ---- assessments ----

CommandResult generate_assessment(const CommandArgs& args) {
  OV_ARG(modules, args.required<std::vector<std::string>>("moduleIds"));
  OV_ARG(count, required_u32(args, "count"));
  OV_ARG(difficulty, args.required<std::string>("difficulty"));
  OV_ARG(mix, args.required<Json>("mix"));
  OV_ARG(type, args.required<std::string>("assessmentType"));
  OV_ARG(name, args.required<std::string>("name"));
  OV_ARG(focus, args.optional<std::string>("focus"));
  OV_ARG(language, args.optional<std::string>("language"));
  // The caller's assessmentType is sent as "type", and "source" is the constant "auto", which no
  // argument can change.
  Json body = {
      {"moduleIds", std::move(modules)}, {"count", count},   {"difficulty", std::move(difficulty)},
      {"mix", std::move(mix)},           {"source", "auto"}, {"type", std::move(type)},
      {"name", std::move(name)}};
  // Both optional values are sent as given, even when empty; add_language, which other commands
  // here use, leaves an empty language out.
  if (focus) body["focus"] = *focus;
  if (language) body["language"] = *language;
  return answer(api_call_json_timeout(HttpMethod::Post, "/assessments/generate", body,
                                      kAssessmentLimitSeconds));
}

// "language" only when given and not empty.
void add_language(Json& body, const std::optional<std::string>& language) {
  if (language && !language->empty()) body["language"] = *language;
}

CommandResult grade_assessment(const CommandArgs& args) {
  OV_ARG(items, args.required<Json>("items"));
  OV_ARG(language, args.optional<std::string>("language"));
  Json body = {{"items", std::move(items)}};
  add_language(body, language);
  return answer(api_call_json(HttpMethod::Post, "/assessments/grade", body, true));
}

CommandResult grade_practice(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("id"));
  OV_ARG(prompt, args.required<std::string>("prompt"));
  OV_ARG(response, args.required<std::string>("response"));
  OV_ARG(model_answer, args.required<std::string>("modelAnswer"));
  OV_ARG(key_points, args.required<std::string>("keyPoints"));
  Json item = {{"id", std::move(id)},
               {"prompt", std::move(prompt)},
               {"modelAnswer", std::move(model_answer)},
               {"keyPoints", std::move(key_points)},
               {"response", std::move(response)}};
  // Shares the route of grade_assessment, which takes a list, so the lone item is wrapped in a
  // one-element array: {"items":[{"id":...}]}. No language is sent.
  Json body = {{"items", Json::array({std::move(item)})}};
  return answer(api_call_json(HttpMethod::Post, "/assessments/grade", body, true));
}

CommandResult parse_past_paper(const CommandArgs& args) {
  OV_ARG(data, args.required<std::string>("data"));
  OV_ARG(mime, args.required<std::string>("mime"));
  OV_ARG(filename, args.required<std::string>("filename"));
  OV_ARG(language, args.optional<std::string>("language"));
  Json body = {
      {"data", std::move(data)}, {"mime", std::move(mime)}, {"filename", std::move(filename)}};
  add_language(body, language);
  return answer(api_call_json(HttpMethod::Post, "/courses/pastpaper", body, true));
}

// ---- practice challenges ----

CommandResult practice_feedback(const CommandArgs& args) {
  OV_ARG(set, args.required<std::string>("setId"));
  OV_ARG(vote, args.required<std::string>("vote"));
  // The content of a good answer is not handed on: a failed request or a status that
  // check_api_response refuses gives an error, and otherwise the command answers null.
  auto a = api_request(HttpMethod::Post, "/practice/" + enc(set) + "/feedback",
                       Json{{"vote", std::move(vote)}}, /*with_token=*/true);
  if (!a) return CommandResult::error(a.take_error());
  auto checked = check_api_response(a->status, std::move(a->body));
  if (!checked) return CommandResult::error(checked.take_error());
  return CommandResult::value(nullptr);
}

CommandResult challenge_attempts(const CommandArgs& args) {
  OV_ARG(set, args.required<std::string>("setId"));
  return answer(
      api_call_json(HttpMethod::Get, "/practice/" + enc(set) + "/attempts", std::nullopt, true));
}

CommandResult grade_challenge(const CommandArgs& args) {
  OV_ARG(set, args.required<std::string>("setId"));
  OV_ARG(index, required_u32(args, "index"));
  // Named answer_text because a local called answer would hide the answer() helper that the return
  // statement calls.
  OV_ARG(answer_text, args.required<std::string>("answer"));
  OV_ARG(docs, args.required<std::vector<std::string>>("docIds"));
  OV_ARG(language, args.optional<std::string>("language"));
  Json body = {{"index", index}, {"answer", std::move(answer_text)}, {"docIds", std::move(docs)}};
  add_language(body, language);
  return answer(api_call_json(HttpMethod::Post, "/practice/" + enc(set) + "/grade", body, true));
}

// ---- assignments ----

// A read that keeps every good answer and answers the kept one when the request fails.
CommandResult read_with_stored_copy(const std::string& path, const std::string& kind,
                                    const std::string& set_id,
                                    const std::function<std::string(const Json&)>& module_of) {
  // The request comes first and the cache second. A good answer is stored under kind and set_id;
  // the stored copy is looked up only after a failure, whatever its cause, and is returned in the
  // same form as a fresh answer.
  auto fresh = api_call_json(HttpMethod::Get, path, std::nullopt, true);
  if (fresh) {
    // Must run before the move in the return below, since module_of and the store both read
    // *fresh. The outcome of the store is not looked at, so it does not change the answer.
    library::artifact_cache_store(kind, set_id, module_of(*fresh), *fresh);
    return CommandResult::value(std::move(*fresh));
  }
  // Three outcomes: a failed lookup reports its own error and not the request's, no stored row
  // reports the request's error, and a row is decoded.
  auto stored = artifact_cache_get(kind, set_id);
  if (!stored) return CommandResult::error(stored.take_error());
  if (!*stored) return CommandResult::error(fresh.take_error());
  // The copy is kept as text and has to be parsed again; if that fails, the decoding error is
  // reported, not the request's.
  auto value = decode_json_body((*stored)->content);
  if (!value) return CommandResult::error(value.take_error());
  return CommandResult::value(std::move(*value));
}

// A null is not accepted as an empty list. Elements are appended without clearing out first, and
// one unreadable element fails the whole list: for [4, "x"] the 4 is already in out when false is
// returned.
bool read_i64_list(RecordReader& r, std::vector<std::int64_t>& out) {
  return read_list(r, /*null_is_empty=*/false, [&] {
    auto v = r.read_i64();
    if (!v) return false;
    out.push_back(*v);
    return true;
  });
}

CommandResult get_assignment_by_id(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("assignmentId"));
  // The cache key is the assignment id, so the module is taken from the answer:
  // {"assignment":{"moduleId":"m1"}} gives "m1". With another shape, or a moduleId that is not a
  // string, the module is empty and the answer is still returned.
  return read_with_stored_copy("/assignments/" + enc(id), "assignment", id, [](const Json& a) {
    if (a.is_object()) {
      auto it = a.find("assignment");
      if (it != a.end() && it->is_object()) {
        auto m = it->find("moduleId");
        if (m != it->end() && m->is_string()) return m->get<std::string>();
      }
    }
    // Written as std::string() so that both returns have one type, which a lambda without a
    // declared return type requires.
    return std::string();
  });
}

// The module id is both cache key and module. get_assignment uses the same key, so the differing
// kinds keep the two copies apart. The lambda may capture by reference because it runs before the
// helper returns.
CommandResult list_assignments(const CommandArgs& args) {
  OV_ARG(module, args.required<std::string>("moduleId"));
  return read_with_stored_copy("/modules/" + enc(module) + "/assignments", "assignment_list",
                               module, [&](const Json&) { return module; });
}

CommandResult get_assignment(const CommandArgs& args) {
  OV_ARG(module, args.required<std::string>("moduleId"));
  return read_with_stored_copy("/modules/" + enc(module) + "/assignment", "assignment_latest",
                               module, [&](const Json&) { return module; });
}

CommandResult answer_assignment(const CommandArgs& args) {
  OV_ARG(module, args.required<std::string>("moduleId"));
  OV_ARG(rubric, record_arg(args, "rubricDocIds", &read_i64_list));
  OV_ARG(docs, record_arg(args, "assignmentDocIds", &read_i64_list));
  OV_ARG(language, args.optional<std::string>("language"));
  Json body = {{"rubricDocIds", std::move(rubric)}, {"assignmentDocIds", std::move(docs)}};
  add_language(body, language);
  return answer(api_call_json_timeout(HttpMethod::Post, "/modules/" + enc(module) + "/assignment",
                                      body, kAssignmentLimitSeconds));
}

}  // namespace

// The strings are the names callers use, so changing one breaks them, while the functions have
// internal linkage and can be renamed freely.
void bind_grading_commands(CommandBinder& b) {
  b.bind("generate_assessment", &generate_assessment);
  b.bind("grade_assessment", &grade_assessment);
  b.bind("grade_practice", &grade_practice);
  b.bind("parse_past_paper", &parse_past_paper);
  b.bind("practice_feedback", &practice_feedback);
  b.bind("challenge_attempts", &challenge_attempts);
  b.bind("grade_challenge", &grade_challenge);
  b.bind("get_assignment_by_id", &get_assignment_by_id);
  b.bind("list_assignments", &list_assignments);
  b.bind("get_assignment", &get_assignment);
  b.bind("answer_assignment", &answer_assignment);
}

// Puts the command groups on one binder; a new group has to be added here to be bound with them.
void bind_exams_commands(CommandBinder& b) {
  bind_exam_practice_commands(b);
  bind_practice_commands(b);
  bind_document_commands(b);
  bind_grading_commands(b);
}

}  // namespace orvanta::exams
