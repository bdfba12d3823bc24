/*
 * Starts the streamed generation requests and turns the service's events into UI events. A command
 * reads its arguments, builds a JSON body and an escaped path, passes them with a stream kind to
 * start_sse_stream and answers null, so the generated content arrives only through events. The
 * kind ties the stream to its error event name and to one of the public handlers. Each handler
 * keeps a fixed table of rules and leaves the work to handle_event, which emits at most one UI
 * event per server event and marks the stream finished on done or error.
 */
#include "app/generation/generation_streams.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "app/api/api_error.h"
#include "app/api/request_helpers.h"
#include "app/core/strict_args.h"

namespace orvanta::generation {
namespace {

// Decides the payload and whether the stream ends: Item carries an index and a value and leaves it
// open, Done carries one value, Error a text, and both of these finish it.
enum class Role { Item, Done, Error };

// One server event name of a kind and what it becomes.
struct EventRule {
  // The views point at string literals, which live as long as the static tables; a view of a
  // temporary string would dangle.
  std::string_view server;
  std::string_view ui;
  Role role;
  // Not read for an Error rule, whose payload keys are fixed in handle_event.
  std::string_view key;  // the item key, or the done event's key
};

// `value` under `key` when `data` is an object holding it; null otherwise.
Json member(const Json& data, std::string_view key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  // A missing key and a key holding null look the same to the caller.
  return it == data.end() ? Json(nullptr) : *it;
}

// The fallback also replaces a value of another type: {"error":5} gives the text "error".
std::string string_member_or(const Json& data, std::string_view key, std::string_view fallback) {
  Json v = member(data, key);
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

// Looks for the first rule whose server name equals the event's name exactly, so "Card" does not
// match "card", and an event without a rule is dropped silently. With error_code set, error
// payloads carry a code as well.
void handle_event(StreamContext& ctx, const SseEvent& e, const std::vector<EventRule>& rules,
                  bool error_code) {
  // With exceptions off, data that is not JSON gives a discarded value instead of a throw.
  const Json data = Json::parse(e.data, nullptr, /*allow_exceptions=*/false);
  // Bad data still leads to an event: a card with the data "not json" reaches the UI with index
  // and card both null.
  const Json parsed = data.is_discarded() ? Json(nullptr) : data;
  for (const auto& rule : rules) {
    if (e.event != rule.server) continue;
    Json payload = {{"streamId", ctx.stream_id}};
    switch (rule.role) {
      case Role::Item:
        // Copied without a type check, so an index sent as "3" stays a string.
        payload["index"] = member(parsed, "index");
        payload[std::string(rule.key)] = member(parsed, rule.key);
        break;
      case Role::Done:
        // Set even when the value turns out null. It does not stop this function: a card that
        // comes after done is still emitted.
        ctx.finished = true;
        payload[std::string(rule.key)] = member(parsed, rule.key);
        break;
      case Role::Error:
        ctx.finished = true;
        payload["error"] = shown_service_text(string_member_or(parsed, "error", "error"));
        // The key is there even when the service sent no code or one that is not a string; the UI
        // then gets an empty text.
        if (error_code) payload["code"] = shown_service_text(string_member_or(parsed, "code", ""));
        break;
    }
    ctx.emit(rule.ui, payload);
    return;
  }
}

// Built on first use and kept until the program ends, so the reference stays valid for running
// streams. The name given here must equal the UI name in the handler's Error rule; otherwise a
// broken stream and an error sent by the service would reach the UI as different events. The same
// holds for the kinds below.
const SseStreamKind& flashcards_kind() {
  static const SseStreamKind k = bound_stream_kind("flashcards-error", &flashcards_stream_event);
  return k;
}
const SseStreamKind& quiz_kind() {
  static const SseStreamKind k = bound_stream_kind("quiz-error", &quiz_stream_event);
  return k;
}
const SseStreamKind& practice_kind() {
  static const SseStreamKind k = bound_stream_kind("practice-error", &practice_stream_event);
  return k;
}
// The UI events begin with "game-", without the s of the command and the path.
const SseStreamKind& games_kind() {
  static const SseStreamKind k = bound_stream_kind("game-error", &games_stream_event);
  return k;
}
// Shared by the general summary and the material notes; their events differ only by stream id.
const SseStreamKind& notes_kind() {
  static const SseStreamKind k = bound_stream_kind("notes-error", &notes_stream_event);
  return k;
}

// Keeps an id within one path segment: "m/1 x" becomes "m%2F1%20x", where a bare slash would
// change the route.
std::string enc(std::string_view id) { return percent_encode_component(id); }

// Leaves the key out when there is no value; an empty string is a value and is sent.
void put_optional(Json& body, const char* key, const std::optional<std::string>& v) {
  if (v) body[key] = *v;
}

// Null says only that the stream was started; a later failure arrives as an error event.
CommandResult started() { return CommandResult::value(nullptr); }

// A missing or wrong argument fails the command before any request is sent. The other stream
// commands follow the same order: read, build, start.
CommandResult flashcards_stream(const CommandArgs& args) {
  OV_ARG(stream_id, args.required<std::string>("streamId"));
  OV_ARG(module, args.required<std::string>("moduleId"));
  OV_ARG(name, args.required<std::string>("name"));
  OV_ARG(docs, args.required<std::vector<std::string>>("resourceDocumentIds"));
  // Accepts whole numbers from 0 to 4294967295.
  OV_ARG(count, required_u32(args, "count"));
  // Taken as raw JSON and passed on unread: null is allowed, a missing key is not.
  OV_ARG(mix, args.required<Json>("mix"));
  OV_ARG(focus, args.optional<std::string>("focus"));
  OV_ARG(language, args.optional<std::string>("language"));
  Json body = {{"name", name},
               {"resourceDocumentIds", docs},
               {"count", count},
               {"mix", mix},
               {"source", "summaries"}};
  put_optional(body, "focus", focus);
  put_optional(body, "language", language);
  // stream_id and body are moved away here, so the optional keys have to be in the body before
  // this call.
  start_sse_stream(args.task(), flashcards_kind(), args.app(), std::move(stream_id),
                   "/modules/" + enc(module) + "/flashcards/stream", std::move(body));
  return started();
}

// Takes the flashcards arguments plus a required difficulty, which is passed on without a check
// against known values.
CommandResult quiz_stream(const CommandArgs& args) {
  OV_ARG(stream_id, args.required<std::string>("streamId"));
  OV_ARG(module, args.required<std::string>("moduleId"));
  OV_ARG(name, args.required<std::string>("name"));
  OV_ARG(docs, args.required<std::vector<std::string>>("resourceDocumentIds"));
  OV_ARG(count, required_u32(args, "count"));
  OV_ARG(difficulty, args.required<std::string>("difficulty"));
  OV_ARG(mix, args.required<Json>("mix"));
  OV_ARG(focus, args.optional<std::string>("focus"));
  OV_ARG(language, args.optional<std::string>("language"));
  Json body = {{"name", name},   {"resourceDocumentIds", docs},
               {"count", count}, {"difficulty", difficulty},
               {"mix", mix},     {"source", "summaries"}};
  put_optional(body, "focus", focus);
  put_optional(body, "language", language);
  start_sse_stream(args.task(), quiz_kind(), args.app(), std::move(stream_id),
                   "/modules/" + enc(module) + "/quizzes/stream", std::move(body));
  return started();
}

// Sends no name, mix or focus; unlike the games command it requires a count.
CommandResult practice_stream(const CommandArgs& args) {
  OV_ARG(stream_id, args.required<std::string>("streamId"));
  OV_ARG(module, args.required<std::string>("moduleId"));
  OV_ARG(docs, args.required<std::vector<std::string>>("resourceDocumentIds"));
  OV_ARG(count, required_u32(args, "count"));
  OV_ARG(language, args.optional<std::string>("language"));
  Json body = {{"resourceDocumentIds", docs}, {"source", "summaries"}, {"count", count}};
  put_optional(body, "language", language);
  start_sse_stream(args.task(), practice_kind(), args.app(), std::move(stream_id),
                   "/modules/" + enc(module) + "/practice/stream", std::move(body));
  return started();
}

// The source is fixed to summaries here too, and the caller gives no count.
CommandResult games_stream(const CommandArgs& args) {
  OV_ARG(stream_id, args.required<std::string>("streamId"));
  OV_ARG(module, args.required<std::string>("moduleId"));
  OV_ARG(docs, args.required<std::vector<std::string>>("resourceDocumentIds"));
  OV_ARG(language, args.optional<std::string>("language"));
  Json body = {{"resourceDocumentIds", docs}, {"source", "summaries"}};
  put_optional(body, "language", language);
  start_sse_stream(args.task(), games_kind(), args.app(), std::move(stream_id),
                   "/modules/" + enc(module) + "/games/stream", std::move(body));
  return started();
}

CommandResult general_summary_stream(const CommandArgs& args) {
  OV_ARG(stream_id, args.required<std::string>("streamId"));
  OV_ARG(module, args.required<std::string>("moduleId"));
  OV_ARG(language, args.optional<std::string>("language"));
  // Starts as an object because a default Json is null: without a language the body must be {} and
  // not null.
  Json body = Json::object();
  put_optional(body, "language", language);
  spawn_notes_stream(args.task(), args.app(), std::move(stream_id),
                     "/modules/" + enc(module) + "/general-summary/stream", std::move(body));
  return started();
}

// Addressed by material instead of module, and the only command here that sends a mode. Its body
// has no source key.
CommandResult material_notes_stream(const CommandArgs& args) {
  OV_ARG(stream_id, args.required<std::string>("streamId"));
  OV_ARG(material, args.required<std::string>("materialId"));
  OV_ARG(docs, args.required<std::vector<std::string>>("resourceDocumentIds"));
  OV_ARG(mode, args.required<std::string>("mode"));
  OV_ARG(language, args.optional<std::string>("language"));
  Json body = {{"resourceDocumentIds", docs}, {"mode", mode}};
  put_optional(body, "language", language);
  spawn_notes_stream(args.task(), args.app(), std::move(stream_id),
                     "/materials/" + enc(material) + "/notes/stream", std::move(body));
  return started();
}

}  // namespace

// Images come as events of their own with their own index, apart from the cards.
void flashcards_stream_event(StreamContext& ctx, const SseEvent& e) {
  static const std::vector<EventRule> rules = {
      {"card-image", "flashcards-image", Role::Item, "image"},
      {"card", "flashcards-card", Role::Item, "card"},
      {"done", "flashcards-done", Role::Done, "set"},
      {"error", "flashcards-error", Role::Error, ""}};
  handle_event(ctx, e, rules, false);
}

// The service uses the name "question" for quiz and practice alike; only the handler chosen by the
// stream kind decides which UI event it becomes.
void quiz_stream_event(StreamContext& ctx, const SseEvent& e) {
  static const std::vector<EventRule> rules = {
      {"question", "quiz-question", Role::Item, "question"},
      {"done", "quiz-done", Role::Done, "set"},
      {"error", "quiz-error", Role::Error, ""}};
  handle_event(ctx, e, rules, false);
}

void practice_stream_event(StreamContext& ctx, const SseEvent& e) {
  static const std::vector<EventRule> rules = {
      {"question", "practice-question", Role::Item, "question"},
      {"done", "practice-done", Role::Done, "set"},
      {"error", "practice-error", Role::Error, ""}};
  handle_event(ctx, e, rules, false);
}

// Two sorts of item can come in one stream, each under its own key with the index the service gave
// it.
void games_stream_event(StreamContext& ctx, const SseEvent& e) {
  static const std::vector<EventRule> rules = {
      {"statement", "game-statement", Role::Item, "statement"},
      {"pair", "game-pair", Role::Item, "pair"},
      {"done", "game-done", Role::Done, "set"},
      {"error", "game-error", Role::Error, ""}};
  handle_event(ctx, e, rules, false);
}

// The result of done is read from "notes", not "set" as in the other kinds, and this is the one
// handler that asks for the error code.
void notes_stream_event(StreamContext& ctx, const SseEvent& e) {
  static const std::vector<EventRule> rules = {{"point", "notes-point", Role::Item, "point"},
                                               {"done", "notes-done", Role::Done, "notes"},
                                               {"error", "notes-error", Role::Error, ""}};
  handle_event(ctx, e, rules, true);
}

// The path is used as given, so the caller must have escaped the ids in it.
void spawn_notes_stream(const TaskContext& parent, std::shared_ptr<AppHandle> app,
                        std::string stream_id, std::string path, Json body) {
  start_sse_stream(parent, notes_kind(), std::move(app), std::move(stream_id), std::move(path),
                   std::move(body));
}

void bind_generation_stream_commands(CommandBinder& b) {
  b.bind("generate_flashcards_stream", &flashcards_stream);
  b.bind("generate_quiz_stream", &quiz_stream);
  b.bind("generate_practice_stream", &practice_stream);
  b.bind("generate_games_stream", &games_stream);
  b.bind("generate_general_summary_stream", &general_summary_stream);
  b.bind("generate_material_notes_stream", &material_notes_stream);
}

}  // namespace orvanta::generation
