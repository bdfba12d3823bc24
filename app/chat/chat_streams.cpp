/*
 * Turns three UI commands into streaming POST requests and translates the service's events into UI
 * events. Each command reads its arguments, builds a path and a JSON body, and hands them to
 * start_sse_stream with a stream kind, the set of callbacks that decides how events, failures and
 * cut-offs are reported; it then answers null without waiting for the reply. The chat kind is
 * built per call because it carries the user's text to the conversation cache, while the writer
 * and assignment kinds are shared statics. The handlers set ctx.finished on the events that end a
 * reply.
 */
#include "app/chat/chat_streams.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/api/api_error.h"
#include "app/api/request_helpers.h"
#include "app/api/sse_stream.h"
#include "app/chat/conversation_cache.h"
#include "app/core/log.h"

namespace orvanta::chat {
namespace {

// A failure text that begins with this holds the service's error as JSON in the rest;
// stream_error_text strips exactly this many characters before parsing.
constexpr std::string_view kApiErrorPrefix = "api_error:";

// The event's data as JSON; text that is not JSON counts as null.
Json parsed_data(const SseEvent& e) {
  // With exceptions off, bad input yields a discarded value instead of a throw. Turning it into
  // null lets the handlers go on with their fallbacks.
  Json v = Json::parse(e.data, nullptr, /*allow_exceptions=*/false);
  return v.is_discarded() ? Json(nullptr) : v;
}

// A payload that is no object, a missing key and a value of another type all give the fallback, so
// handlers can read data of any shape: {"delta": 5} yields an empty delta.
std::string string_member(const Json& v, const char* key, std::string fallback) {
  if (!v.is_object()) return fallback;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// Tells whether the message has an id that fits a signed 64-bit integer, the condition for caching
// it. 7.0 and "7" fail, being a float and a string.
bool integer_id(const Json& message) {
  if (!message.is_object()) return false;
  auto it = message.find("id");
  if (it == message.end() || !it->is_number_integer()) return false;
  // The parser stores non-negative integers as unsigned, so an ordinary id such as 7 takes the
  // range check; a negative id is signed and passes at once. Without the check, an id above
  // INT64_MAX would change its value when read as signed.
  return !it->is_number_unsigned() ||
         it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
}

// ---- chat ----

struct ChatExchange {
  std::string conversation_id;
  std::string message;
};

// Event names other than the four below are dropped without a trace. The two that end the reply
// set ctx.finished before they emit.
void chat_stream_event(const ChatExchange& exchange, StreamContext& ctx, const SseEvent& e) {
  Json data = parsed_data(e);
  if (e.event == "status") {
    ctx.emit("chat-status",
             {{"streamId", ctx.stream_id}, {"text", string_member(data, "text", "")}});
  } else if (e.event == "token") {
    ctx.emit("chat-token",
             {{"streamId", ctx.stream_id}, {"delta", string_member(data, "delta", "")}});
  } else if (e.event == "error") {
    ctx.finished = true;
    // An error event without a usable "error" string still shows the word "error". Unlike the
    // payload built by fail, this one has no status.
    ctx.emit("chat-error", {{"streamId", ctx.stream_id},
                            {"error", shown_service_text(string_member(data, "error", "error"))},
                            {"code", shown_service_text(string_member(data, "code", ""))}});
  } else if (e.event == "done") {
    ctx.finished = true;
    // The message stays null when the data is no object or has no "message"; chat-done goes out
    // all the same, so the UI learns that the reply ended.
    Json message = nullptr;
    if (data.is_object()) {
      auto it = data.find("message");
      if (it != data.end()) message = *it;
    }
    if (integer_id(message)) {
      // A failed cache write is only logged: the user already has the reply, and the local copy is
      // secondary. The call must come before the message is moved into the event below.
      if (auto s = cache_exchange(exchange.conversation_id, exchange.message, message); !s)
        logf("chat", "cache exchange failed: {}", s.error());
    }
    ctx.emit("chat-done", {{"streamId", ctx.stream_id}, {"message", std::move(message)}});
  }
}

// A kind per exchange: its handler carries the conversation and the user's text to the cache.
std::shared_ptr<const SseStreamKind> chat_kind(ChatExchange exchange) {
  auto kind = std::make_shared<SseStreamKind>();
  // The handler owns its copy of the exchange, because chat_send has returned by the time "done"
  // arrives.
  kind->handler = [exchange = std::move(exchange)](StreamContext& ctx, const SseEvent& e) {
    chat_stream_event(exchange, ctx, e);
  };
  kind->fail = [](StreamContext& ctx, const std::string& failure) {
    // The stream id is added to the object from stream_error_text, so the UI gets error, code and
    // status side by side, plus details for a service error.
    Json payload = stream_error_text(failure);
    payload["streamId"] = ctx.stream_id;
    ctx.emit("chat-error", payload);
  };
  kind->cut_off = [](StreamContext& ctx) {
    ctx.emit("chat-error",
             {{"streamId", ctx.stream_id}, {"error", std::string(kStreamCutOffText)}});
  };
  // Keeps a refusal in the form that stream_error_text can take apart, so that a 401 reaches the
  // UI with its code and status as separate members.
  kind->refused_text = &api_error_text;
  return kind;
}

CommandResult chat_send(const CommandArgs& args) {
  OV_ARG(stream_id, args.required<std::string>("streamId"));
  OV_ARG(conversation_id, args.required<std::string>("conversationId"));
  OV_ARG(message, args.required<std::string>("message"));
  OV_ARG(attachment_ids, args.optional<std::vector<std::int64_t>>("attachmentDocIds"));
  OV_ARG(attachments, args.optional<Json>("attachments"));
  OV_ARG(mention_ids, args.optional<std::vector<std::string>>("mentionDocIds"));
  OV_ARG(language, args.optional<std::string>("language"));
  Json body = Json::object();
  body["message"] = message;
  // Both attachment members are sent even when the UI gave none, as empty arrays; mentionDocIds
  // and language are left out when absent or empty.
  body["attachmentDocIds"] = attachment_ids ? Json(*attachment_ids) : Json::array();
  body["attachments"] = attachments ? std::move(*attachments) : Json::array();
  if (mention_ids && !mention_ids->empty()) body["mentionDocIds"] = *mention_ids;
  if (language && !language->empty()) body["language"] = *language;
  // Encoding keeps the id a single path segment: "a/b c" becomes "a%2Fb%20c".
  std::string path = "/conversations/" + percent_encode_component(conversation_id) + "/messages";
  // The message is moved only here, after the body has taken its copy; the conversation id is
  // copied, as the path was built from it above.
  start_sse_stream(args.task(), chat_kind({conversation_id, std::move(message)}), args.app(),
                   std::move(stream_id), std::move(path), std::move(body));
  return CommandResult::value(nullptr);
}

// ---- writer ----

void writer_stream_event(StreamContext& ctx, const SseEvent& e) {
  // Works like the chat handler but caches nothing, and its error event carries the text alone: a
  // code sent by the service is dropped.
  Json data = parsed_data(e);
  if (e.event == "token") {
    ctx.emit("writer-token",
             {{"streamId", ctx.stream_id}, {"delta", string_member(data, "delta", "")}});
  } else if (e.event == "done") {
    ctx.finished = true;
    ctx.emit("writer-done",
             {{"streamId", ctx.stream_id}, {"text", string_member(data, "text", "")}});
  } else if (e.event == "error") {
    ctx.finished = true;
    ctx.emit("writer-error",
             {{"streamId", ctx.stream_id},
              {"error", shown_service_text(string_member(data, "error", "error"))}});
  }
}

// No callback here depends on a single call, so one kind serves every run. A function-local static
// is built once, even when first calls race, and outlives the command that started the run.
const SseStreamKind& writer_kind() {
  static const SseStreamKind kind = bound_stream_kind("writer-error", &writer_stream_event);
  return kind;
}

CommandResult writer_stream(const CommandArgs& args) {
  OV_ARG(stream_id, args.required<std::string>("streamId"));
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  OV_ARG(action, args.required<std::string>("action"));
  OV_ARG(text, args.required<std::string>("text"));
  OV_ARG(selection, args.optional<std::string>("selection"));
  OV_ARG(instruction, args.optional<std::string>("instruction"));
  OV_ARG(target_words, args.optional<std::int64_t>("targetWords"));
  OV_ARG(language, args.optional<std::string>("language"));
  OV_ARG(attachment_ids, args.optional<std::vector<std::int64_t>>("attachmentDocIds"));
  OV_ARG(mention_ids, args.optional<std::vector<std::string>>("mentionDocIds"));
  Json body = Json::object();
  body["action"] = std::move(action);
  body["text"] = std::move(text);
  // Omitted selection, instruction and word count go out as "", "" and 0, so these keys are
  // present in each request.
  body["selection"] = selection.value_or("");
  body["instruction"] = instruction.value_or("");
  body["targetWords"] = target_words.value_or(0);
  body["attachmentDocIds"] = attachment_ids ? Json(*attachment_ids) : Json::array();
  if (mention_ids && !mention_ids->empty()) body["mentionDocIds"] = *mention_ids;
  if (language && !language->empty()) body["language"] = *language;
  start_sse_stream(args.task(), writer_kind(), args.app(), std::move(stream_id),
                   "/modules/" + percent_encode_component(module_id) + "/writer/stream",
                   std::move(body));
  return CommandResult::value(nullptr);
}

// ---- assignment ----

void assignment_stream_event(StreamContext& ctx, const SseEvent& e) {
  // Unlike the other two handlers, this one forwards every event under its own name, unknown ones
  // included; only "done" and "error" mark the end.
  if (e.event == "done" || e.event == "error") ctx.finished = true;
  Json data = parsed_data(e);
  // The service's error texts are shown as every other error text is, whatever else it sent.
  if (e.event == "error" && data.is_object())
    for (const char* key : {"error", "code"})
      if (auto it = data.find(key); it != data.end() && it->is_string())
        *it = shown_service_text(it->get<std::string>());
  ctx.emit("assignment-stream",
           {{"streamId", ctx.stream_id}, {"event", e.event}, {"data", std::move(data)}});
}

const SseStreamKind& assignment_kind() {
  // The lambda is called on the spot, so the kind is filled in once and is const from then on.
  static const SseStreamKind kind = [] {
    SseStreamKind k;
    k.handler = &assignment_stream_event;
    k.fail = [](StreamContext& ctx, const std::string& failure) {
      ctx.emit(
          "assignment-stream",
          {{"streamId", ctx.stream_id}, {"event", "error"}, {"data", stream_error_text(failure)}});
    };
    // This stream's UI shows the service's own words: no bracketed code in the text.
    k.cut_off = [](StreamContext& ctx) {
      ctx.emit("assignment-stream", {{"streamId", ctx.stream_id},
                                     {"event", "error"},
                                     {"data",
                                      {{"error", "The reply was cut off before it finished."},
                                       {"code", "internal"},
                                       {"status", 0}}}});
    };
    k.refused_text = &api_error_text;
    return k;
  }();
  return kind;
}

CommandResult assignment_stream(const CommandArgs& args) {
  OV_ARG(stream_id, args.required<std::string>("streamId"));
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  OV_ARG(assignment_ids, args.required<std::vector<std::int64_t>>("assignmentDocIds"));
  OV_ARG(rubric_ids, args.required<std::vector<std::int64_t>>("rubricDocIds"));
  OV_ARG(language, args.optional<std::string>("language"));
  Json body = Json::object();
  // Both lists are required arguments, but they may be empty and are then sent as [].
  body["assignmentDocIds"] = assignment_ids;
  body["rubricDocIds"] = rubric_ids;
  if (language && !language->empty()) body["language"] = *language;
  start_sse_stream(args.task(), assignment_kind(), args.app(), std::move(stream_id),
                   "/modules/" + percent_encode_component(module_id) + "/assignment/stream",
                   std::move(body));
  return CommandResult::value(nullptr);
}

}  // namespace

// For example, api_error:{"message":"Session expired","code":"expired","status":401} gives error
// "Session expired", code "expired", status 401 and details null.
Json stream_error_text(const std::string& failure) {
  if (failure.size() >= kApiErrorPrefix.size() &&
      failure.compare(0, kApiErrorPrefix.size(), kApiErrorPrefix) == 0) {
    Json v = Json::parse(failure.substr(kApiErrorPrefix.size()), nullptr, false);
    // If the rest after the prefix is not JSON, control falls to the last return and the whole
    // text is shown, prefix included.
    if (!v.is_discarded()) {
      Json out = Json::object();
      out["error"] = string_member(v, "message", "error");
      out["code"] = string_member(v, "code", "");
      std::int64_t status = 0;
      if (v.is_object()) {
        auto it = v.find("status");
        if (it != v.end() && it->is_number_integer()) {
          // Only a whole number from 0 to INT64_MAX is taken. A parsed 401 is unsigned and takes
          // the first branch; a negative, oversized or fractional status leaves 0.
          if (it->is_number_unsigned()) {
            if (it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
              status = it->get<std::int64_t>();
          } else if (it->get<std::int64_t>() >= 0) {
            status = it->get<std::int64_t>();
          }
        }
      }
      out["status"] = status;
      // Details are passed on in whatever JSON type they came; the key is present as null when
      // there were none.
      Json details = nullptr;
      if (v.is_object()) {
        auto it = v.find("details");
        if (it != v.end()) details = *it;
      }
      out["details"] = std::move(details);
      return out;
    }
  }
  return {{"error", failure}, {"code", ""}, {"status", 0}};
}

void bind_stream_commands(CommandBinder& b) {
  b.bind("chat_send", &chat_send);
  b.bind("writer_stream", &writer_stream);
  b.bind("assignment_stream", &assignment_stream);
}

}  // namespace orvanta::chat
