// Practice exams, the question bank and its sources, study preferences and content reports.
#include <nlohmann/json.hpp>

#include "app/api/api_request.h"
#include "app/api/run_api_blocking.h"
#include "app/core/paths.h"
#include "app/core/strict_args.h"
#include "app/exams/exam_util.h"
#include "app/exams/exams_commands.h"
#include "app/exams/question_sources.h"

namespace orvanta::exams {
namespace {

// Handlers here turn named commands into requests to the service: OV_ARG takes the typed
// arguments, the handler builds path and body, and run_api_blocking or its record variant returns
// what the command answers. String ids pass through enc and numeric ones through dec before they
// enter a path. Objects supplied whole by the caller are cut down to the key lists below by
// pick_allowed_keys. exams_question_sources differs: it calls api_request and interprets status
// and body itself. No state is kept between calls.
constexpr std::string_view kExamConfigKeys[] = {
    "title",          "documentIds", "moduleIds", "count",  "timeLimitSec", "shuffleQuestions",
    "shuffleOptions", "mode",        "filter",    "preset", "includeOpen"};
constexpr std::string_view kExamAttemptKeys[] = {"startedAt", "durationSec", "answers"};
// Matching covers top-level keys alone: a note of {"a":[1]} passes whole, while RefKind is dropped
// for its capital.
constexpr std::string_view kContentReportKeys[] = {"refKind",  "refId",   "pointId",
                                                   "moduleId", "excerpt", "note"};

// ---- practice exams ----

CommandResult exams_list(const CommandArgs& args) {
  return run_api_blocking(args.task(), HttpMethod::Get, "/exams", std::nullopt);
}

CommandResult exams_get(const CommandArgs& args) {
  OV_ARG(id, required_i64(args, "examId"));
  return run_api_blocking(args.task(), HttpMethod::Get, "/exams/" + dec(id), std::nullopt);
}

CommandResult exams_create(const CommandArgs& args) {
  OV_ARG(config, args.required<Json>("config"));
  return run_api_blocking(args.task(), HttpMethod::Post, "/exams",
                          pick_allowed_keys(std::move(config), kExamConfigKeys));
}

CommandResult exams_submit_attempt(const CommandArgs& args) {
  OV_ARG(id, required_i64(args, "examId"));
  OV_ARG(attempt, args.required<Json>("attempt"));
  return run_api_blocking(args.task(), HttpMethod::Post, "/exams/" + dec(id) + "/attempts",
                          pick_allowed_keys(std::move(attempt), kExamAttemptKeys));
}

// ---- question bank ----

CommandResult exams_mark_answer(const CommandArgs& args) {
  OV_ARG(id, required_i64(args, "itemId"));
  OV_ARG(text, args.required<std::string>("text"));
  std::string trimmed = trim_unicode_whitespace(text);
  // The check follows the trimming, so text of nothing but whitespace, U+00A0 and U+3000 included,
  // is refused without a request; "  B \n" goes on as "B".
  if (trimmed.empty()) return CommandResult::error("empty_answer");
  return run_api_blocking(args.task(), HttpMethod::Post,
                          "/question-bank/items/" + dec(id) + "/mark",
                          Json{{"text", std::move(trimmed)}}, kExamsLimitSeconds);
}

CommandResult exams_explain(const CommandArgs& args) {
  OV_ARG(id, required_i64(args, "itemId"));
  return run_api_blocking(args.task(), HttpMethod::Post, "/question-items/" + dec(id) + "/explain",
                          Json::object(), kExamsLimitSeconds);
}

CommandResult exams_set_answer(const CommandArgs& args) {
  OV_ARG(id, required_i64(args, "itemId"));
  OV_ARG(index, required_i64(args, "correctIndex"));
  // The service's answer is dropped: a success such as {"ok":1} becomes null, and an error passes
  // through unchanged.
  return null_unless_error(run_api_blocking(
      args.task(), HttpMethod::Patch, "/question-items/" + dec(id), Json{{"correctIndex", index}}));
}

CommandResult exams_answer_question_source(const CommandArgs& args) {
  OV_ARG(doc, args.required<std::string>("documentId"));
  OV_ARG(action, args.required<std::string>("action"));
  // The comparison is exact, so "Accept" and " accept" end here with bad_action and no request.
  if (action != "accept" && action != "dismiss") return CommandResult::error("bad_action");
  return run_api_blocking(args.task(), HttpMethod::Post,
                          "/documents/" + enc(doc) + "/question-source",
                          Json{{"action", std::move(action)}});
}

CommandResult exams_question_sources(const CommandArgs&) {
  // The raw status and body are needed because a 501 and a blank body both have a meaning of their
  // own here.
  auto answer =
      api_request(HttpMethod::Get, "/question-sources", std::nullopt, /*with_token=*/true);
  if (!answer) return CommandResult::error(answer.take_error());
  // This must come before the range check below, which would turn a 501 into an error; the caller
  // gets an empty list instead.
  if (answer->status == 501) return CommandResult::value(Json::array());
  if (answer->status < 200 || answer->status > 299)
    return CommandResult::error("question-sources: HTTP " + std::to_string(answer->status));
  // A body such as " \n\t" counts as no sources and never reaches the reader, which expects JSON.
  if (trim_unicode_whitespace(answer->body).empty()) return CommandResult::value(Json::array());
  auto items = read_question_sources(answer->body);
  if (!items) return CommandResult::error(items.take_error());
  // Items are written in a fixed field order, documentId first, with absent fields filled in: an
  // item holding just a documentId comes out with an empty moduleId and a confidence of 0.0.
  return CommandResult::ordered(question_sources_json(*items));
}

// Joining comes first and encoding second, so the separators are encoded too: "d1" and "d,2" give
// d1%2Cd%2C2. An empty list gives an empty string, and its query parameter is still sent.
std::string joined_component(const std::vector<std::string>& ids) {
  std::string joined;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) joined += ',';
    joined += ids[i];
  }
  return enc(joined);
}

CommandResult exams_list_questions(const CommandArgs& args) {
  OV_ARG(docs, args.required<std::vector<std::string>>("documentIds"));
  OV_ARG(modules, args.required<std::vector<std::string>>("moduleIds"));
  return run_api_blocking(args.task(), HttpMethod::Get,
                          "/question-bank?documentIds=" + joined_component(docs) +
                              "&moduleIds=" + joined_component(modules),
                          std::nullopt);
}

CommandResult exams_question_bank_job(const CommandArgs& args) {
  OV_ARG(doc, args.required<std::string>("documentId"));
  return run_api_blocking(args.task(), HttpMethod::Get, "/documents/" + enc(doc) + "/question-bank",
                          std::nullopt);
}

CommandResult exams_start_question_bank(const CommandArgs& args) {
  OV_ARG(doc, args.required<std::string>("documentId"));
  return run_api_blocking(args.task(), HttpMethod::Post,
                          "/documents/" + enc(doc) + "/question-bank", std::nullopt);
}

// ---- study preferences and content reports ----

CommandResult study_prefs_get(const CommandArgs& args) {
  return run_api_blocking(args.task(), HttpMethod::Get, "/me/study-preferences", std::nullopt);
}

CommandResult study_prefs_save(const CommandArgs& args) {
  OV_ARG(preset, args.required<std::string>("preset"));
  OV_ARG(exam_name, args.required<std::string>("examName"));
  OV_ARG(instructions, args.required<std::string>("customInstructions"));
  // From here on an absent or null argument leaves the optional unset, but a wrong type is still
  // refused: "yes" for shortChunks is an error.
  OV_ARG(depth, args.optional<std::string>("guideDepth"));
  OV_ARG(emoji, args.optional<bool>("guideEmoji"));
  OV_ARG(tone, args.optional<std::string>("tone"));
  OV_ARG(calendar, args.optional<std::string>("calendar"));
  OV_ARG(week_start, args.optional<std::string>("weekStart"));
  OV_ARG(short_chunks, args.optional<bool>("shortChunks"));
  OV_ARG(readable_font, args.optional<bool>("readableFont"));
  OV_ARG(audio_first, args.optional<bool>("audioFirst"));
  // A record: its fields go out in their order.
  OrderedJson body = OrderedJson::object();
  body["preset"] = preset;
  body["examName"] = exam_name;
  body["customInstructions"] = instructions;
  // These tests ask whether a value was given, not whether it is true or non-empty: guideEmoji
  // false is sent as false, whereas a null tone leaves its key out.
  if (depth) body["guideDepth"] = *depth;
  if (emoji) body["guideEmoji"] = *emoji;
  if (tone) body["tone"] = *tone;
  if (calendar) body["calendar"] = *calendar;
  if (week_start) body["weekStart"] = *week_start;
  if (short_chunks) body["shortChunks"] = *short_chunks;
  if (readable_font) body["readableFont"] = *readable_font;
  if (audio_first) body["audioFirst"] = *audio_first;
  // The record variant takes the OrderedJson as built; a plain Json would sort the keys.
  return run_api_blocking_record(args.task(), HttpMethod::Put, "/me/study-preferences", body);
}

CommandResult content_report(const CommandArgs& args) {
  OV_ARG(report, args.required<Json>("report"));
  return run_api_blocking(args.task(), HttpMethod::Post, "/content-reports",
                          pick_allowed_keys(std::move(report), kContentReportKeys));
}

}  // namespace

Json pick_allowed_keys(Json value, std::span<const std::string_view> keys) {
  Json out = Json::object();
  // Anything but an object still yields a body to send: a report of "text" goes out as {}.
  if (!value.is_object()) return out;
  for (auto& [k, v] : value.items()) {
    for (auto key : keys) {
      if (k == key) {
        // The members belong to this function's own parameter, so they can be moved out. Without
        // the break, a key listed twice would move the same member again and store what the first
        // move left.
        out[k] = std::move(v);
        break;
      }
    }
  }
  return out;
}

// The handlers sit in the unnamed namespace, so this table is the way to them from outside the
// file.
void bind_exam_practice_commands(CommandBinder& b) {
  b.bind("exams_list", &exams_list);
  b.bind("exams_get", &exams_get);
  b.bind("exams_create", &exams_create);
  b.bind("exams_submit_attempt", &exams_submit_attempt);
  b.bind("exams_mark_answer", &exams_mark_answer);
  b.bind("exams_explain", &exams_explain);
  b.bind("exams_set_answer", &exams_set_answer);
  b.bind("exams_answer_question_source", &exams_answer_question_source);
  b.bind("exams_question_sources", &exams_question_sources);
  b.bind("exams_list_questions", &exams_list_questions);
  b.bind("exams_question_bank_job", &exams_question_bank_job);
  b.bind("exams_start_question_bank", &exams_start_question_bank);
  b.bind("study_prefs_get", &study_prefs_get);
  b.bind("study_prefs_save", &study_prefs_save);
  b.bind("content_report", &content_report);
}

}  // namespace orvanta::exams
