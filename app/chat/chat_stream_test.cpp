// The streams' failures before any reply is read, in process: no API base, and a 401 whose
// renewal fails. Each must reach the UI as the stream's error event.
#include <gtest/gtest.h>

#include "app/api/api_base.h"
#include "app/api/api_control.h"
#include "app/api/sse_stream.h"
#include "testing/app/command_fixture.h"

namespace orvanta::chat {
namespace {

using cmdtest::call;
using cmdtest::EventLog;
using testing::Reply;

// The tests need the fixture's fake service, svc_, for its scripted answers and for its record of
// the requests that came in.
class StreamFailure : public cmdtest::ServiceTest {};

// Whole payloads are compared in both halves, so a member that is added, lost or renamed fails the
// test.
TEST_F(StreamFailure, NoApiBaseAndAFailedRenewalArriveAsErrorEvents) {
  const Json chat = {{"streamId", "s"}, {"conversationId", "c"}, {"message", "m"}};
  const Json writer = {{"streamId", "w"}, {"moduleId", "m"}, {"action", "a"}, {"text", "t"}};
  const Json assignment = {{"streamId", "a"},
                           {"moduleId", "m"},
                           {"assignmentDocIds", Json::array()},
                           {"rubricDocIds", Json::array()}};
  const std::string no_base = "API base URL not initialised";
  {
    control::reset_api_base();
    auto log = std::make_shared<EventLog>();
    for (const auto* cmd : {"chat_send", "writer_stream", "assignment_stream"}) {
      const Json& args = std::string(cmd) == "chat_send"       ? chat
                         : std::string(cmd) == "writer_stream" ? writer
                                                               : assignment;
      // The command itself answers null although its stream is bound to fail: the failure shows up
      // only in the event log.
      EXPECT_EQ(cmdtest::answer_text(call(cmd, args, log)), "null") << cmd;
    }
    // The commands return before their runs have ended, so the log can be read only after this
    // wait.
    wait_for_sse_streams();
    // The failure text has no "api_error:" prefix, so stream_error_text passes it on whole, with
    // an empty code, status 0 and no "details" member.
    EXPECT_EQ(
        log->payloads("chat-error"),
        (std::vector<Json>{{{"streamId", "s"}, {"error", no_base}, {"code", ""}, {"status", 0}}}));
    EXPECT_EQ(log->payloads("writer-error"),
              (std::vector<Json>{{{"streamId", "w"}, {"error", no_base}}}));
    // The assignment stream uses one event name for everything, so the failure sits under "data"
    // with "event" set to "error".
    EXPECT_EQ(log->payloads("assignment-stream"),
              (std::vector<Json>{{{"streamId", "a"},
                                  {"event", "error"},
                                  {"data", {{"error", no_base}, {"code", ""}, {"status", 0}}}}}));
    EXPECT_TRUE(svc_.requests().empty());
  }
  // The keyring holds no refresh token: the renewal fails, and the 401 answer is what shows.
  set_api_base(svc_.base_url());
  const Json expired = {{"error", {{"code", "expired"}, {"message", "Session expired"}}}};
  svc_.on("POST", "/conversations/c/messages", Reply::json(401, expired));
  svc_.on("POST", "/modules/m/writer/stream", Reply::json(401, expired));
  // A fresh log keeps the events of the first half out of the comparisons below.
  auto log = std::make_shared<EventLog>();
  (void)call("chat_send", chat, log);
  (void)call("writer_stream", writer, log);
  wait_for_sse_streams();
  // Here "details" is null rather than absent, because this failure carried the service's own
  // JSON; code and status come out as separate members.
  EXPECT_EQ(log->payloads("chat-error"), (std::vector<Json>{{{"streamId", "s"},
                                                             {"error", "Session expired"},
                                                             {"code", "expired"},
                                                             {"status", 401},
                                                             {"details", nullptr}}}));
  // The writer stream folds the same answer into one line: the code in brackets, the message, then
  // the status.
  EXPECT_EQ(log->payloads("writer-error"),
            (std::vector<Json>{{{"streamId", "w"}, {"error", "[expired] Session expired (401)"}}}));
  EXPECT_EQ(svc_.count("POST", "/conversations/c/messages"), 1u) << "no resend without a renewal";
}

}  // namespace
}  // namespace orvanta::chat
