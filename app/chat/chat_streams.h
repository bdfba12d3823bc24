#pragma once
// The streamed replies of the chat, the writing assistant and the assignment assistant: each
// command starts one run of the shared stream runner and answers null at once; the reply and
// every failure reach the UI as events under the stream id the UI chose.
#include <string>

#include "app/core/command_args.h"
#include "app/core/json.h"

namespace orvanta::chat {

// The error event's object for a failure text: the service's message, code, status and
// details for an "api_error:" text; otherwise the text itself with an empty code and status 0.
Json stream_error_text(const std::string& failure);

void bind_stream_commands(CommandBinder& binder);

}  // namespace orvanta::chat
