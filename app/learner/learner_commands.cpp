/*
 * Answers the learner commands by sending requests to the service. Concept replies are decoded
 * into records and written out again, while rebuild and answer-check replies pass through as they
 * came. Module concepts also keep a stored copy for when the request fails, and mistake cards go
 * to the library's deck functions.
 */
#include "app/learner/learner_commands.h"

#include <nlohmann/json.hpp>

#include "app/api/request_helpers.h"
#include "app/core/paths.h"
#include "app/core/record_args.h"
#include "app/core/record_reader.h"
#include "app/core/strict_args.h"
#include "app/db/kv.h"
#include "app/learner/learner_records.h"
#include "app/library/mistakes_deck.h"

namespace orvanta::learner {
namespace {

// Keeps an id within one path segment: "a/b" becomes "a%2Fb".
std::string enc(const std::string& id) { return percent_encode_component(id); }

// Reads the answer of a request as the record and answers the record written out again.
template <class T>
CommandResult answer_record(Result<Json> reply, bool (*read)(RecordReader&, T&),
                            OrderedJson (*write)(const T&)) {
  if (!reply) return CommandResult::error(reply.take_error());
  // Decoding drops unknown fields and fills in absent ones, so a review reply of {"ok":1} answers
  // {"items":[]}.
  auto rec = decode_value(*reply, read);
  if (!rec) return CommandResult::error(rec.take_error());
  return CommandResult::ordered(write(*rec));
}

CommandResult concept_review(const CommandArgs& args) {
  OV_ARG(limit_arg, optional_u32(args, "limit"));
  OV_ARG(course, args.optional<std::string>("courseId"));
  // Out-of-range limits are clamped, not refused: none gives 5, 0 gives 1 and 4294967295 gives 50.
  std::int64_t limit = limit_arg.value_or(5);
  if (limit < 1) limit = 1;
  if (limit > 50) limit = 50;
  std::string path = "/concepts/review?limit=" + std::to_string(limit);
  if (course) {
    // A blank course id means no filter. Unlike the ids in the path commands below, this one is
    // sent trimmed: " C 1 " goes out as "C%201".
    std::string trimmed = trim_unicode_whitespace(*course);
    if (!trimmed.empty()) path += "&courseId=" + enc(trimmed);
  }
  return answer_record(api_call_json(HttpMethod::Get, path, std::nullopt, true),
                       &read_concept_review, &concept_review_json);
}

CommandResult course_concepts(const CommandArgs& args) {
  OV_ARG(course, args.required<std::string>("courseId"));
  return answer_record(
      api_call_json(HttpMethod::Get, "/courses/" + enc(course) + "/concepts", std::nullopt, true),
      &read_course_concepts, &course_concepts_json);
}

CommandResult module_concepts(const CommandArgs& args) {
  OV_ARG(module, args.required<std::string>("moduleId"));
  // Uses the raw id; the write and the fallback read must share this key.
  const std::string key = "concepts_module_" + module;
  auto reply =
      api_call_json(HttpMethod::Get, "/modules/" + enc(module) + "/concepts", std::nullopt, true);
  if (reply) {
    // A reply that does not decode fails as it is; the stored copy is only for a failed request.
    auto rec = decode_value(*reply, &read_module_concepts);
    if (!rec) return CommandResult::error(rec.take_error());
    // The completed record is stored, not the raw reply. A failed write is ignored because the
    // answer is already in hand.
    OrderedJson written = module_concepts_json(*rec);
    (void)kv_put(key, written.dump());
    return CommandResult::ordered(std::move(written));
  }
  auto stored = kv_get(key);
  if (!stored) return CommandResult::error(stored.take_error());
  // With nothing stored, the caller gets the request's own error.
  if (!*stored) return CommandResult::error(reply.take_error());
  // The copy is decoded again rather than passed on as text, so one that no longer fits the record
  // becomes an error.
  auto rec = decode_text(**stored, &read_module_concepts);
  if (!rec) return CommandResult::error(rec.take_error());
  return CommandResult::ordered(module_concepts_json(*rec));
}

CommandResult rebuild_module_concepts(const CommandArgs& args) {
  OV_ARG(module, args.required<std::string>("moduleId"));
  auto reply = api_call_json(HttpMethod::Post, "/modules/" + enc(module) + "/concepts/rebuild",
                             Json::object(), true);
  if (!reply) return CommandResult::error(reply.take_error());
  return CommandResult::value(std::move(*reply));
}

CommandResult check_answer(const CommandArgs& args) {
  OV_ARG(student, args.required<std::string>("student"));
  OV_ARG(reference, args.required<std::string>("reference"));
  // Both texts go out untrimmed, and an empty reference is allowed.
  auto reply = api_call_json(
      HttpMethod::Post, "/answers/check",
      Json{{"student", std::move(student)}, {"reference", std::move(reference)}}, true);
  if (!reply) return CommandResult::error(reply.take_error());
  return CommandResult::value(std::move(*reply));
}

CommandResult mistakes_append(const CommandArgs& args) {
  OV_ARG(module, args.required<std::string>("moduleId"));
  OV_ARG(name, args.required<std::string>("name"));
  OV_ARG(cards, record_arg(args, "cards", &library::read_mistake_cards));
  // Comes after the cards are read, so a malformed card is refused even with a blank id. Trimming
  // serves only this test; the id is used with its spaces.
  if (trim_unicode_whitespace(module).empty()) return CommandResult::value(0);
  // Runs before the cards are filtered, so it happens even when none is usable.
  library::migrate_local_mistakes_deck(module);
  std::vector<library::MistakeCard> usable;
  for (auto& c : cards)
    if (library::is_usable_card(c)) usable.push_back(std::move(c));
  if (usable.empty()) return CommandResult::value(0);
  auto added = library::push_mistake_cards(module, library::mistakes_deck_name(name), usable);
  if (!added) return CommandResult::error(added.take_error());
  // The count comes from the push, not from the number of cards given.
  return CommandResult::value(*added);
}

}  // namespace

void bind_learner_commands(CommandBinder& b) {
  b.bind("concept_review", &concept_review);
  b.bind("course_concepts", &course_concepts);
  b.bind("module_concepts", &module_concepts);
  b.bind("rebuild_module_concepts", &rebuild_module_concepts);
  b.bind("check_answer", &check_answer);
  b.bind("mistakes_append", &mistakes_append);
}

}  // namespace orvanta::learner
