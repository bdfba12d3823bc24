/*
 * Checks the small helpers of the push channel directly and the loop against a local websocket
 * peer that plays scripted frames. The loop tests replace the hooks: most record the sleeps
 * instead of sleeping and end the loop after a set number, so back-offs of minutes are checked at
 * once. The peer's address is made the API base, and its record of authorization headers tells
 * which session each connection used. The last test joins both channels to show that they share
 * the memory of shown ids.
 */
#include "app/notifications/push_channel.h"

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/api/token_store.h"
#include "app/db/kv.h"
#include "app/notifications/poller.h"
#include "testing/app/notifier.h"
#include "testing/app/service_fixture.h"
#include "testing/process/process.h"
#include "testing/ws_peer/ws_peer.h"

namespace orvanta::notifications {
namespace {

using testutil::fresh_id;
using testutil::RecordingNotifier;

using orvanta::testing::WsFrame;
using orvanta::testing::WsPeer;
using orvanta::testing::WsTurn;

constexpr const char* kPushPath = "/notifications/ws";

TEST(PushChannelUrl, SchemesAndFinalSlashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/notifications/ws"},
      {"https://api.example.com/v1/", "wss://api.example.com/v1/notifications/ws"},
      {"https://api.example.com///", "wss://api.example.com/notifications/ws"},
      {"HTTPS://api.example.com", "HTTPS://api.example.com/notifications/ws"},
      {"api.example.com", "api.example.com/notifications/ws"},
  };
  for (const auto& [base, url] : cases) EXPECT_EQ(push_channel_url(base), url) << base;
}

TEST(PushChannelDelay, DoublesToTheCapAndResetsAfterALongAttempt) {
  struct Case {
    std::uint32_t delay;
    std::int64_t elapsed;
    std::uint32_t next;
  };
  // The pairs sit on both sides of each limit: 149 doubles to 298 while 150 goes to the cap of
  // 300, and 29 s still doubles while 30 s goes back to 5.
  const Case cases[] = {{5, 0, 10},    {10, 29, 20},  {80, 3, 160}, {149, 0, 298},
                        {150, 0, 300}, {300, 0, 300}, {300, 30, 5}, {40, 45, 5}};
  for (const auto& c : cases)
    EXPECT_EQ(next_push_delay(c.delay, c.elapsed), c.next) << c.delay << " after " << c.elapsed;
}

TEST(PushChannelHeader, ControlCharactersOtherThanTabAreRefused) {
  EXPECT_TRUE(valid_header_value("abc.def\tghi"));
  EXPECT_FALSE(valid_header_value("abc\ndef"));
  // The length is given because the string would otherwise stop at the zero byte and be just "a",
  // which is allowed.
  EXPECT_FALSE(valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(valid_header_value("a\x7f"));
}

TEST(PushFrame, DismissFramesRepeatButDismissMessagesCountOncePerId) {
  auto handle = std::make_shared<orvanta::testutil::RecordingHandle>();
  auto notifier = std::make_shared<RecordingNotifier>();
  set_desktop_notifier(notifier);
  auto id = fresh_id();
  Json message = {{"id", id},
                  {"title", "t"},
                  {"body", "b"},
                  {"data", {{"kind", "dismiss"}, {"questionId", "q9"}}}};
  for (int i = 0; i < 2; ++i) {
    handle_push_frame(handle, R"({"kind":"dismiss","notificationIds":[3]})");
    handle_push_frame(handle, message.dump());
    handle_push_frame(handle, R"([)" + std::to_string(fresh_id()) + R"(,"t"])");  // too short
  }
  // Two rounds: the dismiss frame has no id and counts both times, the dismiss message has one and
  // counts once, so 2 + 1 = 3.
  EXPECT_EQ(handle->count("notification:dismiss"), 3u);
  EXPECT_EQ(handle->count("notification:new"), 0u);
  EXPECT_TRUE(notifier->shown().empty());
  // The second event comes from the message; its data names no notification ids, so the list is
  // there but empty.
  EXPECT_EQ(handle->events[1].second, Json::parse(R"({"questionId":"q9","notificationIds":[]})"));
  set_desktop_notifier(nullptr);
}

class PushLoopTest : public orvanta::testutil::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    notifier = std::make_shared<RecordingNotifier>();
    set_desktop_notifier(notifier);
  }
  void TearDown() override {
    set_desktop_notifier(nullptr);
    ApiTest::TearDown();
  }
  // Real clock; sleeps are recorded, not slept, and the loop ends after `limit` of them.
  PushLoopHooks hooks(std::size_t limit) {
    PushLoopHooks h;
    h.now = [] { return std::chrono::steady_clock::now(); };
    h.sleep = [this, limit](std::chrono::seconds d) {
      sleeps.push_back(static_cast<int>(d.count()));
      // With a limit of 2 the first sleep answers true and the second false, which makes two
      // attempts for a signed-in loop.
      return sleeps.size() < limit;
    };
    return h;
  }
  std::shared_ptr<RecordingNotifier> notifier;
  std::vector<int> sleeps;
};

TEST_F(PushLoopTest, FramesBecomeEventsAndAClosedConnectionIsRetried) {
  stored_session("tok-1", "r1");
  auto id = fresh_id();
  Json msg = {{"id", id},
              {"title", "New quiz"},
              {"body", "Ready"},
              {"data", {{"kind", "quiz"}, {"moduleId", "m1"}}}};
  // Six frames: broken text, a binary one, a message with text after it, a dismiss, and the same
  // good message twice, once with blanks around it. The script holds one turn, and both
  // connections play it.
  WsPeer peer(kPushPath, {WsTurn{{
                             {"not json"},
                             {"binary", true},
                             {msg.dump() + " x"},
                             {R"({"kind":"dismiss","questionId":"q1"})"},
                             {" " + msg.dump() + "\n"},
                             {msg.dump()},
                         }}});
  set_api_base(peer.base_url());
  run_push_loop(handle, hooks(2));

  ASSERT_EQ(peer.authorizations().size(), 2u);
  EXPECT_EQ(peer.authorizations()[0], "Bearer tok-1");
  // Both attempts were short, so the delay goes from 5 to 10 and then to 20.
  EXPECT_EQ(sleeps, (std::vector<int>{10, 20}));
  // The good message arrives twice on each of the two connections, four times in all, and is shown
  // once.
  ASSERT_EQ(notifier->shown().size(), 1u);
  EXPECT_EQ(notifier->shown()[0].first, "New quiz");
  // Both connections carry the dismiss frame; it has no id, so it reaches the UI every time.
  EXPECT_EQ(handle->count("notification:dismiss"), 2u);
  ASSERT_EQ(handle->count("notification:new"), 1u);
  ASSERT_GE(handle->events.size(), 2u);
  EXPECT_EQ(handle->events[0].first, "notification:dismiss");
  EXPECT_EQ(handle->events[0].second, Json::parse(R"({"questionId":"q1","notificationIds":[]})"));
  // The route is built from the kind and the module id; "notificationId" is present as null
  // because the data has none.
  EXPECT_EQ(handle->events[1].second, Json({{"id", id},
                                            {"route", "/modules/m1/quiz"},
                                            {"kind", "quiz"},
                                            {"notificationId", nullptr}}));
}

TEST_F(PushLoopTest, RefusedConnectionsBackOffToTheCap) {
  stored_session("tok-1", "r1");
  int closed_port;
  {
    WsPeer gone(kPushPath, {});
    closed_port = std::stoi(gone.base_url().substr(17));
  }
  set_api_base("http://127.0.0.1:" + std::to_string(closed_port));
  run_push_loop(handle, hooks(8));
  // After 160 comes 300 and not 320, because 160 is already past half the cap.
  EXPECT_EQ(sleeps, (std::vector<int>{10, 20, 40, 80, 160, 300, 300, 300}));
}

TEST_F(PushLoopTest, AnAttemptLasting30SecondsOrMoreResetsTheDelay) {
  stored_session("tok-1", "r1");
  set_api_base("http://127.0.0.1:1");
  auto h = hooks(3);
  auto t = std::make_shared<std::chrono::steady_clock::time_point>();
  // The loop reads the clock twice per attempt and each reading moves it by 45 s, so every attempt
  // seems to last 45 s. The time sits behind a shared_ptr so that copies of the hook move the same
  // clock.
  h.now = [t] { return *t += std::chrono::seconds(45); };
  run_push_loop(handle, h);
  EXPECT_EQ(sleeps, (std::vector<int>{5, 5, 5}));
}

TEST_F(PushLoopTest, SignedOutWaitsWithoutConnecting) {
  WsPeer peer(kPushPath, {});
  set_api_base(peer.base_url());
  run_push_loop(handle, hooks(3));
  // The fixed wait for a stored session, which does not grow as the back-off does.
  EXPECT_EQ(sleeps, (std::vector<int>{15, 15, 15}));
  EXPECT_TRUE(peer.authorizations().empty());
  // Signed in at the next check: it connects.
  sleeps.clear();
  stored_session("tok-2", "r2");
  run_push_loop(handle, hooks(1));
  ASSERT_EQ(peer.authorizations().size(), 1u);
  EXPECT_EQ(peer.authorizations()[0], "Bearer tok-2");
}

TEST_F(PushLoopTest, SigningOutClosesTheSocketAndTheNextAccountConnectsWithItsToken) {
  stored_session("tok-1", "r1");
  WsPeer peer(kPushPath, {WsTurn{{}, std::nullopt}});  // connections stay open
  set_api_base(peer.base_url());
  // Atomic because the hook reads it on the loop's thread while the test sets it.
  std::atomic<bool> stop{false};
  PushLoopHooks h;
  h.now = [] { return std::chrono::steady_clock::now(); };
  h.sleep = [&](std::chrono::seconds) {
    // A short real sleep, so the loop soon notices the new session without spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !stop.load();
  };
  std::thread loop([&] { run_push_loop(handle, h); });
  using Conns = std::vector<orvanta::testing::WsConnection>;
  ASSERT_TRUE(peer.wait([](const Conns& c) { return c.size() == 1; }));
  EXPECT_EQ(peer.authorizations()[0], "Bearer tok-1");

  // Called from the test's thread; the loop finds out through its session timer and closes the
  // socket itself.
  ASSERT_TRUE(clear_tokens());
  EXPECT_TRUE(peer.wait([](const Conns& c) { return c[0].closed; }));
  EXPECT_TRUE(peer.connections()[0].closed_by_client);

  ASSERT_TRUE(store_session_tokens("tok-2", "r2"));
  EXPECT_TRUE(peer.wait([](const Conns& c) { return c.size() == 2; }));
  // A message for the new account is shown; the old account's socket carried nothing more.
  auto id = fresh_id();
  peer.send_text(Json({{"id", id}, {"title", "For two"}, {"body", "b"}}).dump());
  EXPECT_TRUE(orvanta::testing::wait_until([&] { return notifier->shown().size() == 1; },
                                           std::chrono::seconds(20)));
  // Set before the tokens are cleared. It would not end the loop alone, since the hook is only
  // asked once the open socket has closed.
  stop = true;
  ASSERT_TRUE(clear_tokens());  // closes the open socket, then the loop ends
  loop.join();
  auto conns = peer.connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[1].authorization, "Bearer tok-2");
  EXPECT_TRUE(conns[1].closed);
}

TEST_F(PushLoopTest, AMessageByPushAndByPollIsShownOnce) {
  stored_session("tok-1", "r1");
  auto id = fresh_id();
  Json msg = {{"id", id}, {"title", "Once"}, {"body", "b"}};
  {
    WsPeer peer(kPushPath, {WsTurn{{{msg.dump()}}}});
    set_api_base(peer.base_url());
    run_push_loop(handle, hooks(1));
  }
  // The base still points at the websocket peer, so it goes back to the HTTP service before the
  // poll.
  set_api_base(svc.base_url());
  // Without a stored cursor the poll would be a first one, which shows nothing in any case, and
  // the test would prove nothing.
  ASSERT_TRUE(kv_put(kCursorKey, "1"));
  svc.on("GET", "/notifications/pending",
         orvanta::testutil::Reply::json(200, {{"messages", {msg}}, {"cursor", 2}}));
  auto n = notifications_poll_once(handle);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(notifier->shown().size(), 1u);
  EXPECT_EQ(handle->count("notification:new"), 1u);
}

}  // namespace
}  // namespace orvanta::notifications
