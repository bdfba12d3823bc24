/*
 * Runs the poll, its loop and the notification commands against a scripted HTTP service, with a
 * recording notifier in place of the desktop's. A typical test stores a session, puts a cursor in
 * the kv table, scripts the answer to the pending request and then checks four things: the query
 * sent, the count returned, what was shown and the cursor left behind. Whether a cursor is stored
 * decides much, since without one a poll only learns the ids it receives. A message id shown or
 * learnt once is not shown again, so the tests take new ids from fresh_id.
 */
#include "app/notifications/poller.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "app/db/kv.h"
#include "app/notifications/notifications_commands.h"
#include "testing/app/notifier.h"
#include "testing/app/service_fixture.h"
#include "testing/process/process.h"

namespace orvanta::notifications {
namespace {

using orvanta::testutil::Reply;
using testutil::fresh_id;
using testutil::RecordingNotifier;

// Replies are scripted for the path alone; the "since" parameter is read back from the recorded
// request.
constexpr const char* kPending = "/notifications/pending";

class PollTest : public orvanta::testutil::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    notifier = std::make_shared<RecordingNotifier>();
    // The notifier is set through a free function and outlives the fixture, so TearDown has to
    // take it out again before the next test.
    set_desktop_notifier(notifier);
  }
  void TearDown() override {
    set_desktop_notifier(nullptr);
    ApiTest::TearDown();
  }
  // Access token "a1" and refresh token "r1"; without a stored session a poll sends nothing.
  void signed_in() { stored_session("a1", "r1"); }
  // Leaves the "data" key out when none is given: message(7) is id 7, title "T7", body "B" and
  // nothing else.
  static Json message(std::int64_t id, Json data = nullptr) {
    Json m = {{"id", id}, {"title", "T" + std::to_string(id)}, {"body", "B"}};
    if (!data.is_null()) m["data"] = data;
    return m;
  }
  // A failed read and a missing key both come out as nullopt here.
  std::optional<std::string> cursor() { return kv_get(kCursorKey).value_or(std::nullopt); }
  std::shared_ptr<RecordingNotifier> notifier;
};

TEST_F(PollTest, SignedOutMakesNoRequest) {
  auto n = notifications_poll_once(handle);
  ASSERT_TRUE(n) << n.error();
  // Being signed out is a success with count 0, not an error, and it leaves no cursor that would
  // turn the next poll into a later one.
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(svc.requests().size(), 0u);
  EXPECT_FALSE(cursor());
}

TEST_F(PollTest, FirstPollOfAScopeRemembersWithoutShowing) {
  signed_in();
  auto id = fresh_id();
  svc.on("GET", kPending, Reply::json(200, {{"messages", {message(id)}}, {"cursor", 0}}));
  auto n = notifications_poll_once(handle);
  ASSERT_TRUE(n) << n.error();
  // One message came but the count is 0, because without a stored cursor the poll only remembers
  // the ids. This keeps a backlog from popping up at once.
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(svc.last("GET", kPending).query, "since=0");
  EXPECT_EQ(svc.last("GET", kPending).header("authorization"), "Bearer a1");
  EXPECT_TRUE(notifier->shown().empty());
  EXPECT_TRUE(handle->events.empty());
  // The cursor is stored even when it is 0, so the next poll of this scope is no longer a first
  // one.
  EXPECT_EQ(cursor(), "0");
  // The remembered id does not come back from the other channel either.
  notifications_show(handle, id, "t", "b", std::nullopt);
  EXPECT_TRUE(notifier->shown().empty());
}

TEST_F(PollTest, LaterPollShowsEveryMessageAndAdvancesTheCursor) {
  signed_in();
  // With a cursor stored this is not a first poll, so its messages are shown.
  ASSERT_TRUE(kv_put(kCursorKey, "41"));
  auto a = fresh_id(), b = fresh_id();
  svc.on("GET", kPending,
         Reply::json(200, {{"messages", {message(a, {{"kind", "weekly_recap"}}), message(b)}},
                           {"cursor", 43}}));
  auto n = notifications_poll_once(handle);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(svc.last("GET", kPending).param("since"), "41");
  EXPECT_EQ(cursor(), "43");
  ASSERT_EQ(notifier->shown().size(), 2u);
  ASSERT_EQ(handle->count("notification:new"), 2u);
  // The kind "weekly_recap" leads to the route "/stats"; the events keep the order of the messages
  // in the reply.
  EXPECT_EQ(handle->events[0].second["route"], "/stats");
  EXPECT_EQ(handle->events[1].second["id"], b);

  // The same answer again: counted, but shown no second time.
  ASSERT_TRUE(kv_put(kCursorKey, "41"));
  n = notifications_poll_once(handle);
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(notifier->shown().size(), 2u);
}

TEST_F(PollTest, StoredCursorTextsAndWhatIsSent) {
  signed_in();
  // Each pair is the stored text and the "since" value it leads to. The number is sent, not the
  // text, so "+7" goes out as "7". Text that is not a whole signed 64-bit decimal counts as 0:
  // "12a" has a letter, "+-7" two signs, and the value of twenty nines is above
  // 9223372036854775807. The last case is the smallest value that still fits.
  const std::pair<const char*, const char*> cases[] = {
      {"-5", "-5"},
      {"12a", "0"},
      {"", "0"},
      {"+7", "7"},
      {"+-7", "0"},
      {"99999999999999999999", "0"},
      {"-9223372036854775808", "-9223372036854775808"}};
  for (const auto& [stored, sent] : cases) {
    // Has to be written in each round, as the poll of the round before stored "3".
    ASSERT_TRUE(kv_put(kCursorKey, stored));
    svc.on("GET", kPending, Reply::json(200, {{"messages", Json::array()}, {"cursor", 3}}));
    auto n = notifications_poll_once(handle);
    ASSERT_TRUE(n) << stored << ": " << n.error();
    EXPECT_EQ(svc.last("GET", kPending).param("since"), sent) << stored;
    EXPECT_EQ(cursor(), "3") << stored;
  }
  // A smaller cursor from the service is stored as it is.
  ASSERT_TRUE(kv_put(kCursorKey, "41"));
  svc.on("GET", kPending, Reply::json(200, {{"messages", Json::array()}, {"cursor", -2}}));
  ASSERT_TRUE(notifications_poll_once(handle));
  EXPECT_EQ(cursor(), "-2");
}

TEST_F(PollTest, FailuresLeaveTheCursorAndShowNothing) {
  signed_in();
  auto id = fresh_id();
  struct Case {
    Reply reply;
    const char* error_part;
  };
  // A blank body with status 200 is read as null. The second case holds a good message but no
  // cursor: the reply is refused as a whole, so that message must not be shown either.
  const Case cases[] = {
      {Reply::text(200, " \n"), "invalid type: null, expected struct PendingResult"},
      {Reply::json(200, {{"messages", {message(id)}}}), "missing field `cursor`"},
      {Reply::json(200, {{"messages", "m"}, {"cursor", 50}}), "invalid type"},
      {Reply::text(500, "oops"), "request failed (500)"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(kv_put(kCursorKey, "41"));
    svc.on("GET", kPending, c.reply);
    auto n = notifications_poll_once(handle);
    ASSERT_FALSE(n) << c.error_part;
    EXPECT_NE(n.error().find(c.error_part), std::string::npos) << n.error();
    // The old cursor stays, so the next poll asks from 41 again and nothing is lost by the
    // failure.
    EXPECT_EQ(cursor(), "41");
  }
  EXPECT_TRUE(notifier->shown().empty());
  EXPECT_TRUE(handle->events.empty());
}

TEST_F(PollTest, AMalformedMessageIsSkippedAndTheOthersShown) {
  signed_in();
  ASSERT_TRUE(kv_put(kCursorKey, "41"));
  auto a = fresh_id(), b = fresh_id();
  svc.on("GET", kPending,
         Reply::json(200, {{"messages",
                            {message(a), {{"id", "x"}, {"title", "t"}, {"body", "b"}}, message(b)}},
                           {"cursor", 50}}));
  auto n = notifications_poll_once(handle);
  ASSERT_TRUE(n) << n.error();
  // Three messages came and the one with the text id "x" is left out of the count. The cursor
  // still moves to 50, so one bad message does not hold up the ones after it.
  EXPECT_EQ(*n, 2u);
  ASSERT_EQ(notifier->shown().size(), 2u);
  EXPECT_EQ(notifier->shown()[1].first, "T" + std::to_string(b));
  EXPECT_EQ(cursor(), "50");
  // A scope's first poll skips it the same way and still learns the others.
  ASSERT_TRUE(db_kv_delete(kCursorKey));
  auto c = fresh_id();
  svc.on("GET", kPending,
         Reply::json(200, {{"messages", {Json::array({1}), message(c)}}, {"cursor", 51}}));
  ASSERT_TRUE(notifications_poll_once(handle));
  EXPECT_EQ(cursor(), "51");
  notifications_show(handle, c, "t", "b", std::nullopt);
  // Still the two from before: the id was learnt silently by the first poll, so showing it now
  // does nothing.
  EXPECT_EQ(notifier->shown().size(), 2u);
}

TEST_F(PollTest, OverlappingPollsRunOneAtATime) {
  signed_in();
  ASSERT_TRUE(kv_put(kCursorKey, "1"));
  // The first poll's answer is slow; the second, started meanwhile, must wait for it and send
  // the cursor the first one stored.
  svc.on("GET", kPending,
         {Reply::json(200, {{"messages", Json::array()}, {"cursor", 7}}).after_ms(300),
          Reply::json(200, {{"messages", Json::array()}, {"cursor", 8}})});
  // Runs on a thread of its own, so that the second poll can start while this one waits 300 ms for
  // its answer.
  auto first = std::async(std::launch::async, [&] { return notifications_poll_once(handle); });
  // Only when the first request has arrived is it certain that the first poll is the one under
  // way.
  ASSERT_TRUE(orvanta::testing::wait_until([&] { return svc.requests().size() == 1; },
                                           std::chrono::seconds(10)));
  auto second = notifications_poll_once(handle);
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second);
  ASSERT_EQ(svc.requests().size(), 2u);
  // If both polls ran side by side, the second would have read the old cursor and sent 1.
  EXPECT_EQ(svc.requests()[1].param("since"), "7");
  EXPECT_EQ(cursor(), "8");
}

TEST_F(PollTest, LoopPollsAtOnceThenEveryInterval) {
  signed_in();
  ASSERT_TRUE(kv_put(kCursorKey, "1"));
  svc.on("GET", kPending, Reply::json(200, {{"messages", Json::array()}, {"cursor", 1}}));
  std::vector<std::chrono::seconds> waits;
  run_poll_loop(handle, [&](std::chrono::seconds d) {
    waits.push_back(d);
    // False at the third wait ends the loop. Poll, wait, poll, wait, poll, wait gives three polls;
    // if the loop waited first, three waits would give only two.
    return waits.size() < 3;
  });
  EXPECT_EQ(svc.count("GET", kPending), 3u);
  EXPECT_EQ(waits, std::vector<std::chrono::seconds>(3, std::chrono::seconds(600)));
}

TEST_F(PollTest, PollNowCommandAnswersTheCountOrTheError) {
  orvanta::testutil::CommandCaller caller;
  bind_notifications_commands(caller);

  auto out = caller.call("notifications_poll_now");
  ASSERT_FALSE(out.is_error()) << out.error_text();
  EXPECT_EQ(out.json(), Json(0));
  EXPECT_EQ(svc.requests().size(), 0u);

  signed_in();
  ASSERT_TRUE(kv_put(kCursorKey, "5"));
  svc.on(
      "GET", kPending,
      Reply::json(200, {{"messages", {message(fresh_id()), message(fresh_id())}}, {"cursor", 6}}));
  out = caller.call("notifications_poll_now");
  ASSERT_FALSE(out.is_error()) << out.error_text();
  EXPECT_EQ(out.json(), Json(2));
  EXPECT_EQ(handle->count("notification:new"), 2u);

  svc.on("GET", kPending, Reply::text(503, "busy"));
  out = caller.call("notifications_poll_now");
  ASSERT_TRUE(out.is_error());
  // The command passes on the text of the failed poll as its error.
  EXPECT_EQ(out.error_text(), "request failed (503)");
}

TEST_F(PollTest, PermissionAnswersItsStateAndOnlyAGrantPolls) {
  orvanta::testutil::CommandCaller caller;
  bind_notifications_commands(caller);
  signed_in();
  ASSERT_TRUE(kv_put(kCursorKey, "1"));
  svc.on("GET", kPending, Reply::json(200, {{"messages", Json::array()}, {"cursor", 1}}));
  struct Case {
    PermissionState state;
    const char* text;
    std::size_t polls;
  };
  // Both prompt states are reported as "prompt", and the last column is the number of polls that
  // the request command sets off.
  const Case cases[] = {{PermissionState::Denied, "denied", 0},
                        {PermissionState::Prompt, "prompt", 0},
                        {PermissionState::PromptWithRationale, "prompt", 0},
                        {PermissionState::Granted, "granted", 1}};
  for (const auto& c : cases) {
    // Cleared for each case, so that the counts below belong to this state alone.
    svc.clear_requests();
    notifier->answer = c.state;
    EXPECT_EQ(caller.call("notifications_permission").json(), Json(c.text));
    EXPECT_EQ(svc.requests().size(), 0u) << "the query never polls";
    EXPECT_EQ(caller.call("notifications_request_permission").json(), Json(c.text));
    EXPECT_EQ(svc.count("GET", kPending), c.polls) << c.text;
  }
  // A failed poll after the grant does not change the answer.
  svc.on("GET", kPending, Reply::text(500, ""));
  EXPECT_EQ(caller.call("notifications_request_permission").json(), Json("granted"));
}

}  // namespace
}  // namespace orvanta::notifications
