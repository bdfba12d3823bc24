// The call websocket in the process: a replaced socket closes on its own without an event, and
// the live one keeps the call.
#include <gtest/gtest.h>

#include "testing/app/command_fixture.h"
#include "testing/process/process.h"
#include "testing/ws_peer/ws_peer.h"

namespace orvanta::calls {
namespace {

using cmdtest::answer_text;
using cmdtest::call;
using cmdtest::EventLog;
using testing::WsConnection;
using testing::WsPeer;
using testing::WsTurn;
using Conns = std::vector<WsConnection>;

class CallSocketTest : public cmdtest::ServiceTest {
 protected:
  void TearDown() override {
    (void)call("call_end", Json::object());
    ServiceTest::TearDown();
  }
};

TEST_F(CallSocketTest, AReplacedSocketClosesWithoutTearingDownTheLiveOne) {
  WsPeer peer("/ws/c", {WsTurn{{}, std::nullopt}});
  set_api_base("http://127.0.0.1:" + std::to_string(peer.port()));
  auto log = std::make_shared<EventLog>();
  const Json open = {{"wsPath", "/ws/c"}, {"docs", Json::array()}};
  ASSERT_EQ(answer_text(call("call_ws_open", open, log)), "null");
  ASSERT_EQ(answer_text(call("call_ws_open", open, log)), "null");
  // The first goes through its closing on its own, the second stays open and carries the call.
  ASSERT_TRUE(peer.wait([](const Conns& c) { return c.size() == 2 && c[0].closed; }));
  EXPECT_TRUE(peer.connections()[0].closed_by_client);
  EXPECT_EQ(answer_text(call("call_ws_send", {{"text", "x"}})), "null");
  ASSERT_TRUE(peer.wait([](const Conns& c) { return c[1].texts.size() == 1; }));
  peer.send_text("to the live one");
  peer.close(4001);
  ASSERT_TRUE(testing::wait_until([&] { return !log->payloads("call-ws-closed").empty(); },
                                  std::chrono::seconds(20)));
  EXPECT_EQ(log->payloads("call-ws-closed"), std::vector<Json>{Json(4001)});
  EXPECT_EQ(log->payloads("call-ws-message"), std::vector<Json>{Json("to the live one")});
  EXPECT_TRUE(peer.connections()[0].texts.empty());

  // The peer has gone: one more text is still taken, its send fails, then the socket is shut.
  EXPECT_EQ(answer_text(call("call_ws_send", {{"text", "after"}})), "null");
  EXPECT_TRUE(testing::wait_until(
      [&] {
        return answer_text(call("call_ws_send", {{"text", "y"}})) == "error: ws closed";
      },
      std::chrono::seconds(20)));
}

TEST_F(CallSocketTest, ARefusedHandshakeLeavesTheSlotAsItWas) {
  WsPeer peer("/ws/c", {WsTurn{{}, std::nullopt}});
  set_api_base("http://127.0.0.1:" + std::to_string(peer.port()));
  auto log = std::make_shared<EventLog>();
  ASSERT_EQ(answer_text(call("call_ws_open", {{"wsPath", "/ws/c"}, {"docs", Json::array()}}, log)),
            "null");
  // Another path is not a websocket there: the open fails with the client's text.
  auto r = call("call_ws_open", {{"wsPath", "/other"}, {"docs", Json::array()}}, log);
  ASSERT_TRUE(r.is_error());
  EXPECT_FALSE(r.error_text().empty());
  EXPECT_EQ(answer_text(call("call_ws_send", {{"text", "still"}})), "null");
  EXPECT_TRUE(peer.wait([](const Conns& c) { return c.size() == 1 && c[0].texts.size() == 1; }));
  EXPECT_FALSE(peer.connections()[0].closed);
}

}  // namespace
}  // namespace orvanta::calls
