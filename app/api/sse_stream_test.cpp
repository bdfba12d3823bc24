/*
 * Drives the stream runner against a scripted HTTP service and compares the UI events collected by
 * the fixture's handle with expected lists. A table of replies goes through run_sse_stream on the
 * test's own thread, a second test covers runs that fail before the service is reached, and a
 * third uses start_sse_stream with a gated reply to show that events are passed on as they arrive.
 * The fixture's service, handle and stored session are shared by the table's cases, so the loop
 * resets them each time.
 */
#include "app/api/sse_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/api/api_base.h"
#include "app/api/api_control.h"
#include "app/api/api_request.h"
#include "testing/app/api_fixture.h"

namespace orvanta {
namespace {

using testing::StreamPiece;
using testutil::ClientTest;
using testutil::Reply;

using SseStream = ClientTest;

// A kind as the features bind theirs: every event becomes "t-item" {name, data}; "done" and
// "error" end the reply.
const SseStreamKind& test_kind() {
  static const SseStreamKind kind =
      bound_stream_kind("t-error", [](StreamContext& ctx, const SseEvent& e) {
        if (e.event == "done" || e.event == "error") ctx.finished = true;
        ctx.emit("t-item", Json{{"data", e.data}, {"name", e.event}, {"streamId", ctx.stream_id}});
      });
  return kind;
}

// The id is fixed because the runs in these tests are all started as "s-1", and both the handler
// and the closing events copy it into their payload.
Json err(const std::string& text) { return Json{{"error", text}, {"streamId", "s-1"}}; }
Json item(const std::string& name, const std::string& data) {
  return Json{{"data", data}, {"name", name}, {"streamId", "s-1"}};
}

TEST_F(SseStream, RepliesBecomeEventsThenAtMostOneClosingEvent) {
  // One byte over the line cap and without a newline, so the reader has to refuse it while the
  // line is still open.
  const std::string big_line(kSseMaxLineBytes + 1, 'a');
  std::string big_data;
  // Nine data lines of 1 MiB each and no blank line, so no event is completed. The expected text
  // is the one for data, not for lines: each line passes by itself and their sum, 9 MiB, goes over
  // the cap.
  for (int i = 0; i < 9; ++i) big_data += "data: " + std::string(1 << 20, 'b') + "\n";
  struct Case {
    std::string name;
    std::vector<Reply> replies;    // of the stream path, in order
    std::optional<Reply> refresh;  // none: the refresh is refused
    std::vector<std::pair<std::string, Json>> events;
    std::vector<std::string> bearers;  // of the stream requests
  };
  // The expected text "[unauthorized] Sign in (401)" is built from this reply: the code in
  // brackets, the message, then the status.
  const Reply refused_401 =
      Reply::json(401, {{"error", {{"code", "unauthorized"}, {"message", "Sign in"}}}});
  // Some expectations show rules of the reader. Two data lines are joined with nothing between
  // them, the space after a colon is optional, and an event still open when the reply ends is
  // dispatched if it has data. An event without data makes no handler call, so its "done" leaves
  // finished false and the cut-off follows. In the invalid UTF-8 case, \xC3 needs a continuation
  // byte and gets "(". Where a 401 is listed once but two requests are expected, that one reply
  // answers both.
  const std::vector<Case> cases = {
      {"crlf lines and a card over two data lines",
       {Reply::sse({{"event: card\r\ndata: {\"index\":0,\r\n", 0},
                    {"data: \"card\":1}\r\n\r\n: keep-alive\r\nid: 4\r\n", 0},
                    {"event:done\r\ndata:{}", 0}})},
       std::nullopt,
       {{"t-item", item("card", R"({"index":0,"card":1})")}, {"t-item", item("done", "{}")}},
       {"Bearer tok"}},
      {"done without data is never dispatched",
       {Reply::sse({{"data: x\n\nevent: done\n\n", 0}})},
       std::nullopt,
       {{"t-item", item("message", "x")}, {"t-error", err(std::string(kStreamCutOffText))}},
       {"Bearer tok"}},
      {"invalid UTF-8 after a good event",
       {Reply::sse({{"event: card\ndata: 1\n\nevent: card\ndata: \xC3(\n\n", 0}})},
       std::nullopt,
       {{"t-item", item("card", "1")}, {"t-error", err("stream did not contain valid UTF-8")}},
       {"Bearer tok"}},
      {"a read failure after done is still reported",
       {Reply::sse({{"event: done\ndata: {}\n\n", 0}, {"data: \xFF\n", 0}})},
       std::nullopt,
       {{"t-item", item("done", "{}")}, {"t-error", err("stream did not contain valid UTF-8")}},
       {"Bearer tok"}},
      {"a refusal is worded from its status and body",
       {Reply::json(500, {{"error", {{"code", "boom"}, {"message", " Broke "}}}})},
       std::nullopt,
       {{"t-error", err("[boom] Broke (500)")}},
       {"Bearer tok"}},
      {"401: one refresh and one resend with the new token",
       {refused_401, Reply::sse({{"event: done\ndata: {}\n\n", 0}})},
       Reply::json(200, {{"accessToken", "tok-2"}, {"refreshToken", "ref-2"}}),
       {{"t-item", item("done", "{}")}},
       {"Bearer tok", "Bearer tok-2"}},
      {"401 again after the resend: no second refresh",
       {refused_401},
       Reply::json(200, {{"accessToken", "tok-2"}, {"refreshToken", "ref-2"}}),
       {{"t-error", err("[unauthorized] Sign in (401)")}},
       {"Bearer tok", "Bearer tok-2"}},
      {"401 and the refresh fails: the first answer's text",
       {refused_401},
       std::nullopt,
       {{"t-error", err("[unauthorized] Sign in (401)")}},
       {"Bearer tok"}},
      {"a line without end is refused past its cap",
       {Reply::sse({{"event: card\ndata: 1\n\n", 0}, {big_line, 0}})},
       std::nullopt,
       {{"t-item", item("card", "1")}, {"t-error", err(std::string(kSseLineTooLongText))}},
       {"Bearer tok"}},
      {"an event whose data grows past its cap",
       {Reply::sse({{big_data, 0}})},
       std::nullopt,
       {{"t-error", err(std::string(kSseDataTooLongText))}},
       {"Bearer tok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Routes, recorded requests and collected events would otherwise carry over from the case
    // before, and stored_session puts back "tok" where a refresh replaced it with "tok-2".
    svc.clear_routes();
    svc.clear_requests();
    handle->reset();
    stored_session("tok", "ref");
    svc.on("POST", "/gen/stream", c.replies);
    if (c.refresh) {
      svc.on("POST", "/auth/refresh", *c.refresh);
    } else {
      // A refresh that fails without ending the session (no "session-ended" notice).
      svc.on("POST", "/auth/refresh", Reply::json(503, {{"error", {{"code", "down"}}}}));
    }
    // Runs on this thread, so the events are complete when it returns and no wait is needed.
    run_sse_stream(test_kind(), handle, "s-1", "/gen/stream", Json{{"n", 1}});
    EXPECT_EQ(handle->events, c.events);
    auto sent = svc.requests("POST", "/gen/stream");
    // Has to stop the test on a mismatch, because the loop below indexes c.bearers by the number
    // of requests sent. The count also shows whether a resend took place.
    ASSERT_EQ(sent.size(), c.bearers.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].header("Authorization"), c.bearers[i]);
      EXPECT_EQ(sent[i].header("Accept"), "text/event-stream");
      EXPECT_EQ(sent[i].header("Content-Type"), "application/json");
      EXPECT_FALSE(sent[i].has_header("X-App-Channel"));
      EXPECT_EQ(sent[i].body, R"({"n":1})");
    }
  }
}

TEST_F(SseStream, FailuresBeforeAnyRequest) {
  // Without a base, api_url fails before a token is looked up or a request is sent, and its text
  // reaches "t-error" unchanged.
  control::reset_api_base();
  run_sse_stream(test_kind(), handle, "s-1", "/gen/stream", Json::object());
  EXPECT_EQ(handle->events, (std::vector<std::pair<std::string, Json>>{
                                {"t-error", err("API base URL not initialised")}}));

  handle->reset();
  // Nothing is expected to listen on port 1, so the connection fails and the error takes the
  // wording of network_error_text.
  set_api_base("http://127.0.0.1:1");
  run_sse_stream(test_kind(), handle, "s-1", "/gen/stream", Json::object());
  EXPECT_EQ(handle->events, (std::vector<std::pair<std::string, Json>>{
                                {"t-error", err(std::string(kNetworkErrorText))}}));
}

TEST_F(SseStream, EachEventIsEmittedBeforeTheNextPieceIsSent) {
  // The second piece waits until the first event has reached the UI; a reader that held the
  // event back for more bytes would let the gate give up first and the order would show it.
  std::atomic<bool> first_seen{false};
  // Atomic because the handler runs on a pool thread while the gate and the test body look at the
  // same flags.
  std::atomic<bool> seen_before_second{false};
  // Polls up to 1000 times with 10 ms between, about ten seconds, then records what first_seen
  // holds. A reader that buffers therefore makes the test fail instead of hang.
  auto gate = [&] {
    for (int i = 0; i < 1000 && !first_seen; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    seen_before_second = first_seen.load();
  };
  // Passed by reference to a detached run, so it has to outlive that run, as do the flags its
  // handler captures.
  const SseStreamKind kind =
      bound_stream_kind("t-error", [&](StreamContext& ctx, const SseEvent& e) {
        if (e.event == "done") ctx.finished = true;
        first_seen = true;
        ctx.emit("t-item", Json{{"data", e.data}, {"name", e.event}, {"streamId", ctx.stream_id}});
      });
  svc.on("POST", "/gen/stream",
         Reply::sse({StreamPiece{"event: card\ndata: 1\n\n", 0},
                     StreamPiece{"event: done\ndata: {}\n\n", 0, gate}}));
  start_sse_stream(kOutsideTasks, kind, handle, "s-1", "/gen/stream", Json::object());
  // Keeps the locals above alive until the run has ended, and makes the list of events complete
  // before it is compared.
  wait_for_sse_streams();
  EXPECT_TRUE(seen_before_second);
  EXPECT_EQ(handle->events, (std::vector<std::pair<std::string, Json>>{
                                {"t-item", item("card", "1")}, {"t-item", item("done", "{}")}}));
}

}  // namespace
}  // namespace orvanta
