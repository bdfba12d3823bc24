/*
 * Runs one streamed POST from the request to its closing event. start_sse_stream counts the run
 * and hands it to the blocking pool, where run_sse_stream opens the reply through open_sse_stream,
 * passes the parsed events to the kind's handler, and then picks a closing callback from the
 * outcome and the context's finished flag. Runs share the counter behind run_count, which
 * wait_for_sse_streams waits on.
 */
#include "app/api/sse_stream.h"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/api/api_base.h"
#include "app/api/api_error.h"
#include "app/api/api_request.h"
#include "app/api/session_refresh.h"
#include "app/api/token_store.h"
#include "app/core/runtime.h"
#include "app/core/utf8.h"

namespace orvanta {
namespace {

// running is guarded by m. It goes up before the task is spawned and down at the task's end, so it
// also covers runs still waiting for a pool thread.
struct RunCount {
  std::mutex m;
  std::condition_variable idle;
  size_t running = 0;
};
RunCount& run_count() {
  static RunCount c;
  return c;
}

std::string default_refused_text(std::uint16_t status, std::string body) {
  auto checked = check_api_response(status, std::move(body));
  return checked ? std::string() : checked.take_error();
}

}  // namespace

void StreamContext::emit(std::string_view event, const Json& payload) const {
  try {
    if (app) {
      app->emit(event, payload);
    } else {
      emit_event(event, payload);
    }
  } catch (...) {
    // The UI may be gone; the stream goes on regardless.
  }
}

SseStreamKind bound_stream_kind(std::string error_event,
                                std::function<void(StreamContext&, const SseEvent&)> handler) {
  SseStreamKind k;
  k.handler = std::move(handler);
  // Both closures hold their own copy of error_event, so the kind stays usable after this
  // function's parameter is gone.
  k.fail = [error_event](StreamContext& ctx, const std::string& failure) {
    ctx.emit(error_event, Json{{"error", failure}, {"streamId", ctx.stream_id}});
  };
  k.cut_off = [error_event](StreamContext& ctx) {
    ctx.emit(error_event,
             Json{{"error", std::string(kStreamCutOffText)}, {"streamId", ctx.stream_id}});
  };
  k.refused_text = &default_refused_text;
  return k;
}

Result<std::unique_ptr<HttpStream>> open_sse_stream(
    const std::string& path, const Json& body,
    const std::function<std::string(std::uint16_t, std::string)>& refused_text) {
  OV_DB_ASSIGN(url, api_url(path));
  auto sent = send_stream_request(url, body, access_token());
  if (!sent) return Err(network_error_text(sent.error()));
  std::unique_ptr<HttpStream> answer = std::move(*sent);
  // The order of the condition matters: a refresh is tried just for a 401, and when it fails the
  // first answer is kept, so its own status and body word the error below.
  if (answer->status() == 401 && refresh_session()) {
    answer.reset();  // the first answer's connection goes before the resend
    // The token is fetched again so that the resend carries the one the refresh stored. A second
    // 401 falls through to the status check; there is no loop.
    auto again = send_stream_request(url, body, access_token());
    if (!again) return Err(network_error_text(again.error()));
    answer = std::move(*again);
  }
  if (answer->status() < 200 || answer->status() > 299) {
    // A body that cannot be read still gives a refusal, worded from the status and an empty body.
    auto text = answer->read_all();
    std::uint16_t status = answer->status();
    return Err(refused_text(status, text ? utf8_lossy(*text) : std::string()));
  }
  return answer;
}

void run_sse_stream(const SseStreamKind& kind, std::shared_ptr<AppHandle> app,
                    std::string stream_id, const std::string& path, const Json& body) {
  StreamContext ctx{std::move(app), std::move(stream_id), false};
  // The lambda gives OV_DB_ASSIGN a function to return from, so a failed open and a failed read
  // both end up in outcome.
  Status outcome = [&]() -> Status {
    OV_DB_ASSIGN(stream, open_sse_stream(path, body, kind.refused_text));
    return read_sse_events(*stream, [&](const SseEvent& e) { kind.handler(ctx, e); });
  }();
  // A failure wins over finished: a read error after "done" still reaches fail.
  if (!outcome) {
    kind.fail(ctx, outcome.error());
  } else if (!ctx.finished) {
    kind.cut_off(ctx);
  }
}

void start_sse_stream(const TaskContext& parent, const SseStreamKind& kind,
                      std::shared_ptr<AppHandle> app, std::string stream_id, std::string path,
                      Json body) {
  // A kind that outlives the run needs no owner.
  start_sse_stream(parent, std::shared_ptr<const SseStreamKind>(std::shared_ptr<void>(), &kind),
                   std::move(app), std::move(stream_id), std::move(path), std::move(body));
}

void start_sse_stream(const TaskContext& parent, std::shared_ptr<const SseStreamKind> kind,
                      std::shared_ptr<AppHandle> app, std::string stream_id, std::string path,
                      Json body) {
  {
    // Counted before the spawn, so a wait that starts right after this call cannot see zero while
    // the run is still queued.
    std::lock_guard l(run_count().m);
    ++run_count().running;
  }
  TaskRuntime::global().spawn_blocking_detached(
      parent, [kind = std::move(kind), app = std::move(app), id = std::move(stream_id),
               path = std::move(path), body = std::move(body)](const TaskContext&) mutable {
        try {
          run_sse_stream(*kind, std::move(app), std::move(id), path, body);
        } catch (...) {
          // Nothing waits for the run; a failure that escapes ends only this stream.
        }
        // Reached after the catch as well, so a run that throws is still counted down; otherwise
        // wait_for_sse_streams would block for good.
        std::lock_guard l(run_count().m);
        if (--run_count().running == 0) run_count().idle.notify_all();
      });
}

void wait_for_sse_streams() {
  std::unique_lock l(run_count().m);
  run_count().idle.wait(l, [] { return run_count().running == 0; });
}

}  // namespace orvanta
