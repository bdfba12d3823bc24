#pragma once
// The stream runner: one streamed POST to the study service whose reply of server-sent events
// reaches the UI as events, one at a time, while it is being read. Every streamed feature
// (generation streams, chat, circle chat, writer) runs on it; a feature only binds its kind.
//
// Use:
//
//   // Once per kind: the handler turns one server event into at most one UI event and sets
//   // `finished` on the events that end a reply ("done", "error").
//   const SseStreamKind& quiz_kind() {
//     static const SseStreamKind kind = bound_stream_kind("quiz-error", &quiz_stream_event);
//     return kind;
//   }
//   // In the command (returns at once; the run owns one blocking-pool thread):
//   start_sse_stream(args.task(), quiz_kind(), args.app(), stream_id,
//                    "/modules/" + enc(id) + "/quizzes/stream", std::move(body));
//
// A run: API base + path; the access token if there is one; send_stream_request; on 401 one
// refresh_session and, when it succeeds, one resend with the new token (the refresh's own text
// is never shown). A status outside 2xx becomes the failure text through `refused_text`;
// a 2xx reply is read with read_sse_events and every event goes to `handler` before the next
// line is read. At the end the kind reports, once: the failure text through `fail`, or, when no
// handler call set `finished`, the cut-off through `cut_off`; nothing otherwise.
//
// The defaults of bound_stream_kind emit {"error": text, "streamId": id} under the kind's error
// event, word a refused answer as check_api_response does, and report the cut-off as
// kStreamCutOffText; a kind with other texts or payloads replaces the three functions.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/api/http_client.h"
#include "app/api/request_helpers.h"
#include "app/core/app_handle.h"
#include "app/core/expected.h"
#include "app/core/json.h"
#include "app/core/task_context.h"

namespace orvanta {

inline constexpr std::string_view kStreamCutOffText =
    "[internal] The reply was cut off before it finished.";

// What one run shares with its kind's handler; touched only by the run's thread.
struct StreamContext {
  std::shared_ptr<AppHandle> app;  // null: the process-wide handle
  std::string stream_id;
  bool finished = false;
  // An event to every window of the app; a failed emit is ignored.
  void emit(std::string_view event, const Json& payload) const;
};

struct SseStreamKind {
  std::function<void(StreamContext&, const SseEvent&)> handler;
  std::function<void(StreamContext&, const std::string& failure)> fail;
  std::function<void(StreamContext&)> cut_off;
  std::function<std::string(std::uint16_t status, std::string body)> refused_text;
};

// A kind with the common closing events under `error_event` (see above).
SseStreamKind bound_stream_kind(std::string error_event,
                                std::function<void(StreamContext&, const SseEvent&)> handler);

// Sends the request and, on 401, refreshes once and resends once. A 2xx answer gives the open
// stream; anything else the failure text (api_base's, network_error_text's or refused_text's).
Result<std::unique_ptr<HttpStream>> open_sse_stream(
    const std::string& path, const Json& body,
    const std::function<std::string(std::uint16_t, std::string)>& refused_text);

// The whole run on the calling thread.
void run_sse_stream(const SseStreamKind& kind, std::shared_ptr<AppHandle> app,
                    std::string stream_id, const std::string& path, const Json& body);

// The run as a detached blocking-pool task in the flow of `parent`, the task that starts it;
// returns at once. `kind` must outlive the run.
void start_sse_stream(const TaskContext& parent, const SseStreamKind& kind,
                      std::shared_ptr<AppHandle> app, std::string stream_id, std::string path,
                      Json body);

// The same with a kind made for this one run (its handler carries the run's own data); the
// run keeps it alive.
void start_sse_stream(const TaskContext& parent, std::shared_ptr<const SseStreamKind> kind,
                      std::shared_ptr<AppHandle> app, std::string stream_id, std::string path,
                      Json body);

// Blocks until no run started by start_sse_stream is left (tools that exit after a command).
void wait_for_sse_streams();

}  // namespace orvanta
