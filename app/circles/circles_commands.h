#pragma once
#include "app/api/request_helpers.h"
#include "app/core/command_args.h"

namespace orvanta {
struct SseStreamKind;
struct StreamContext;
}  // namespace orvanta

namespace orvanta::circles {

void bind_circles_commands(CommandBinder& binder);

// The circle chat's stream: one server event to at most one UI event ("circle-chat-token",
// "circle-chat-done", "circle-chat-error"); "done" and "error" finish the reply.
void circle_chat_stream_event(StreamContext& ctx, const SseEvent& event);
const SseStreamKind& circle_chat_kind();
CommandResult circles_chat_stream(const CommandArgs& args);

}  // namespace orvanta::circles
