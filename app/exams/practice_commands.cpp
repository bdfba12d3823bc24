// Problems with their solution checks, and writing practice.
#include <nlohmann/json.hpp>

#include "app/api/run_api_blocking.h"
#include "app/core/paths.h"
#include "app/core/strict_args.h"
#include "app/exams/exam_util.h"
#include "app/exams/exams_commands.h"

namespace orvanta::exams {
namespace {

// ---- problems ----

CommandResult problems_list(const CommandArgs& args) {
  OV_ARG(module, args.required<std::string>("moduleId"));
  return run_api_blocking(args.task(), HttpMethod::Get, "/modules/" + enc(module) + "/problems",
                          std::nullopt);
}

CommandResult problems_attempts(const CommandArgs& args) {
  // The item id is an integer, so it goes into the path through dec, while the string ids go
  // through enc.
  OV_ARG(id, required_i64(args, "itemId"));
  return run_api_blocking(args.task(), HttpMethod::Get,
                          "/question-items/" + dec(id) + "/problem-attempts", std::nullopt);
}

// Every step cut at its line feeds, each piece trimmed, empty pieces dropped.
Json solution_lines(const std::vector<std::string>& steps) {
  // For example, the steps "a\n\n b " and "c" give ["a","b","c"], so step borders and line feeds
  // count alike. Starting from an array makes an empty result [] and not null.
  Json lines = Json::array();
  for (const auto& step : steps) {
    std::size_t start = 0;
    while (true) {
      // On the last piece nl is npos and the piece runs to the end of the step. For a step ending
      // in a line feed, start then equals its size; substr allows that and yields an empty piece,
      // which is dropped.
      std::size_t nl = step.find('\n', start);
      std::string piece = trim_unicode_whitespace(std::string_view(step).substr(
          start, nl == std::string::npos ? std::string::npos : nl - start));
      if (!piece.empty()) lines.push_back(std::move(piece));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  return lines;
}

CommandResult problems_solve_check(const CommandArgs& args) {
  OV_ARG(id, required_i64(args, "itemId"));
  OV_ARG(steps, args.required<std::vector<std::string>>("steps"));
  OV_ARG(final_answer, args.required<std::string>("finalAnswer"));
  OV_ARG(deck, args.required<std::string>("deckName"));
  Json lines = solution_lines(steps);
  std::string final_text = trim_unicode_whitespace(final_answer);
  // Checked after trimming, so blank input counts as none: the step " \n" with the final answer "
  // " stops here without a request, while no steps with the final answer "4" is sent.
  if (lines.empty() && final_text.empty()) return CommandResult::error("empty_answer");
  Json body = {{"steps", std::move(lines)},
               {"final", std::move(final_text)},
               {"deckName", trim_unicode_whitespace(deck)}};
  return run_api_blocking(args.task(), HttpMethod::Post,
                          "/question-items/" + dec(id) + "/solve-check", std::move(body),
                          kProblemsLimitSeconds);
}

// ---- writing practice ----

CommandResult writing_prompts(const CommandArgs& args) {
  OV_ARG(module, args.required<std::string>("moduleId"));
  return run_api_blocking(args.task(), HttpMethod::Get,
                          "/modules/" + enc(module) + "/writing/prompts", std::nullopt);
}

CommandResult writing_prompts_generate(const CommandArgs& args) {
  OV_ARG(module, args.required<std::string>("moduleId"));
  OV_ARG(count, optional_u32(args, "count"));
  // A missing count means 5, and the result is kept within 1 to 10: 0 becomes 1 and 25 becomes 10.
  // An unsigned 32-bit count fits the signed 64-bit n without wrapping.
  std::int64_t n = count.value_or(5);
  if (n == 0) n = 1;
  if (n > 10) n = 10;
  return run_api_blocking(args.task(), HttpMethod::Post,
                          "/modules/" + enc(module) + "/writing/prompts", Json{{"count", n}},
                          kWritingLimitSeconds);
}

CommandResult writing_attempts(const CommandArgs& args) {
  OV_ARG(module, args.required<std::string>("moduleId"));
  return run_api_blocking(args.task(), HttpMethod::Get,
                          "/modules/" + enc(module) + "/writing/attempts", std::nullopt);
}

// Builds the body from a fixed set of keys, so other fields of the attempt are not sent.
// {"kind":"essay","score":9,"rubric":{"x":1}} becomes {"kind":"essay"}, and a value that is not an
// object becomes {}.
Json attempt_submission(Json attempt) {
  static constexpr std::string_view kKept[] = {"kind",   "pointId", "prompt",
                                               "answer", "docIds",  "promptSource"};
  Json out = Json::object();
  if (!attempt.is_object()) return out;
  for (auto& [k, v] : attempt.items()) {
    for (auto key : kKept) {
      // The value is moved out of attempt, which this function owns. The keys in kKept all differ,
      // so this happens at most once per entry.
      if (k == key) out[k] = std::move(v);
    }
    // "rubric" is not in kKept, so v still holds its value here. A rubric that is not an object,
    // or has neither text nor docIds, is left out altogether.
    if (k == "rubric" && v.is_object()) {
      static constexpr std::string_view kRubricKeys[] = {"text", "docIds"};
      Json rubric = pick_allowed_keys(std::move(v), kRubricKeys);
      if (!rubric.empty()) out["rubric"] = std::move(rubric);
    }
  }
  return out;
}

CommandResult writing_attempt_create(const CommandArgs& args) {
  OV_ARG(module, args.required<std::string>("moduleId"));
  OV_ARG(attempt, args.required<Json>("attempt"));
  return run_api_blocking(args.task(), HttpMethod::Post,
                          "/modules/" + enc(module) + "/writing/attempts",
                          attempt_submission(std::move(attempt)), kWritingLimitSeconds);
}

CommandResult writing_attempt_get(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("attemptId"));
  return run_api_blocking(args.task(), HttpMethod::Get, "/writing/attempts/" + enc(id),
                          std::nullopt);
}

CommandResult writing_attempt_delete(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("attemptId"));
  // The service's answer to a delete is not passed on: the caller gets null or the error.
  return null_unless_error(run_api_blocking(args.task(), HttpMethod::Delete,
                                            "/writing/attempts/" + enc(id), std::nullopt));
}

}  // namespace

// Called by bind_exams_commands; a handler above has to be listed here to be callable as a
// command.
void bind_practice_commands(CommandBinder& b) {
  b.bind("problems_list", &problems_list);
  b.bind("problems_attempts", &problems_attempts);
  b.bind("problems_solve_check", &problems_solve_check);
  b.bind("writing_prompts", &writing_prompts);
  b.bind("writing_prompts_generate", &writing_prompts_generate);
  b.bind("writing_attempts", &writing_attempts);
  b.bind("writing_attempt_create", &writing_attempt_create);
  b.bind("writing_attempt_get", &writing_attempt_get);
  b.bind("writing_attempt_delete", &writing_attempt_delete);
}

}  // namespace orvanta::exams
