// The streamed circle chat: the command starts the stream on the shared runner and answers null
// at once; the reply reaches the UI only as circle-chat events carrying the UI's stream id.
#include <nlohmann/json.hpp>

#include "app/api/api_error.h"
#include "app/api/request_helpers.h"
#include "app/api/sse_stream.h"
#include "app/circles/circles_commands.h"
#include "app/core/paths.h"

namespace orvanta::circles {
namespace {

// Gives null for a missing key and for anything that is not an object, so lookups can be chained
// on unchecked data. The pointer points into `v` and is valid only while `v` lives.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

void circle_chat_stream_event(StreamContext& ctx, const SseEvent& e) {
  Json data = Json::parse(e.data, nullptr, false);
  // Data that does not parse becomes null, so every `member` lookup below finds nothing and the
  // fallbacks apply: an empty delta, a null message or the text "error".
  if (data.is_discarded()) data = nullptr;
  if (e.event == "token") {
    const Json* d = member(data, "delta");
    ctx.emit("circle-chat-token",
             Json{{"streamId", ctx.stream_id}, {"delta", d && d->is_string() ? *d : Json("")}});
  } else if (e.event == "done") {
    // Marks the reply as complete; a stream that ends with neither done nor error gets a cut-off
    // error instead.
    ctx.finished = true;
    const Json* m = member(data, "message");
    ctx.emit("circle-chat-done", Json{{"streamId", ctx.stream_id}, {"message", m ? *m : Json()}});
  } else if (e.event == "error") {
    ctx.finished = true;
    std::string text = "error";
    if (const Json* err = member(data, "error")) {
      // Both shapes are read: {"error":"quota"} and {"error":{"message":"quota"}} give "quota".
      if (err->is_string()) {
        text = err->get<std::string>();
      } else if (const Json* msg = member(*err, "message"); msg && msg->is_string()) {
        text = msg->get<std::string>();
      }
    }
    ctx.emit("circle-chat-error",
             Json{{"streamId", ctx.stream_id}, {"error", shown_service_text(std::move(text))}});
  }
}

const SseStreamKind& circle_chat_kind() {
  // Built once, on the first call; being static, the returned reference stays valid for later
  // streams.
  static const SseStreamKind kind = [] {
    SseStreamKind k = bound_stream_kind("circle-chat-error", &circle_chat_stream_event);
    // Circle failures carry the service's error object.
    k.refused_text = [](std::uint16_t status, std::string body) {
      return api_error_text(status, std::move(body));
    };
    return k;
  }();
  return kind;
}

CommandResult circles_chat_stream(const CommandArgs& args) {
  OV_ARG(circle_id, args.required<std::string>("circleId"));
  OV_ARG(stream_id, args.required<std::string>("streamId"));
  OV_ARG(body, args.required<std::string>("body"));
  OV_ARG(client_id, args.required<std::string>("clientId"));
  // Encoding keeps the id one path segment: "a/b" becomes "a%2Fb".
  start_sse_stream(args.task(), circle_chat_kind(), args.app(), std::move(stream_id),
                   "/circles/" + percent_encode_component(circle_id) + "/chat/stream",
                   Json{{"clientId", client_id}, {"body", trim_unicode_whitespace(body)}});
  // Null says only that the arguments were read; failures of the stream itself arrive as
  // circle-chat-error events.
  return CommandResult::value(nullptr);
}

}  // namespace orvanta::circles
