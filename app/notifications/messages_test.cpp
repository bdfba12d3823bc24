/*
 * Checks routing, id text, dismiss payloads, decoding and the show routine through the public
 * functions. The first groups are pure input-and-result checks driven by JSON text. The ShowTest
 * group installs a recording notifier and handle, calls notifications_show and reads back what
 * each recorded. The seen list outlives each test, so tests that touch it draw their ids from
 * fresh_id.
 */
#include "app/notifications/messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/app/api_fixture.h"
#include "testing/app/notifier.h"

namespace orvanta::notifications {
namespace {

using orvanta::testutil::RecordingHandle;
using testutil::fresh_id;
using testutil::RecordingNotifier;

struct RouteCase {
  const char* data;   // JSON text, or "" for no data
  const char* route;  // nullptr for none
};

// Pairs of cases pin down small differences: "m/1" stays raw for quiz but becomes "m%2F1" for
// concept_review, and a circle's session appears only with a screen other than home. Kinds that
// are unknown or differ in case give no route even with a moduleId.
TEST(NotificationRoute, FollowsTheRulesForEveryKindOfData) {
  const RouteCase cases[] = {
      {"", nullptr},
      {"[1,2]", nullptr},
      {R"({"kind":"circle","circleId":"a b","sessionId":"s1","screen":"live"})",
       "/circles/a%20b/s/s1"},
      {R"({"kind":"circle","circleId":"a b","sessionId":"s1"})", "/circles/a%20b"},
      {R"({"kind":"circle","screen":"followups"})", "/circles/review"},
      {R"({"kind":"circle","screen":"live"})", nullptr},
      {R"({"kind":"circle","circleId":"c","sessionId":"","screen":"live"})", "/circles/c"},
      {R"({"kind":"daily_question","questionId":"q1","notificationId":42})",
       "/daily-question/q1?n=42"},
      {R"({"kind":"winback_d3","questionId":"q1","notificationId":42})",
       "/daily-question/q1?n=42&kind=winback_d3"},
      {R"({"kind":"winback_d3","questionId":"q1"})", "/daily-question/q1?kind=winback_d3"},
      {R"({"kind":"daily_question","questionId":"q1"})", "/daily-question/q1"},
      {R"({"kind":"daily_question","questionId":"q/1","notificationId":"n 1"})",
       "/daily-question/q%2F1?n=n%201"},
      {R"({"kind":"daily_question"})", "/home"},
      {R"({"kind":"winback_d7"})", "/home"},
      {R"({"kind":"encouragement","moduleId":"m1"})", "/home"},
      {R"({"kind":"plan_today","date":"2024-05-01"})", "/plans?date=2024-05-01"},
      {R"({"kind":"plan_suggestion","date":""})", "/plans"},
      {R"({"kind":"weekly_recap"})", "/stats"},
      {R"({"kind":"exam_countdown","stage":"after","courseId":"c1"})", "/grades"},
      {R"({"kind":"exam_countdown","courseId":"c1"})", "/courses/c1"},
      {R"({"kind":"exam_countdown","stage":"before"})", "/home"},
      {R"({"kind":"quiz","moduleId":"m/1"})", "/modules/m/1/quiz"},
      {R"({"kind":"concept_review","moduleId":"m/1"})", "/modules/m%2F1/quiz"},
      {R"({"kind":"concept_review","moduleId":"m1","conceptId":"c 1"})",
       "/modules/m1/quiz?concept=c%201"},
      {R"({"kind":"concept_review"})", "/home"},
      {R"({"kind":"flashcard_review","moduleId":"m1","setId":"s1","cardId":"c 1"})",
       "/modules/m1/flashcards?set=s1&card=c%201"},
      {R"({"kind":"flashcard_review","moduleId":"m1","setId":"s1"})",
       "/modules/m1/flashcards?set=s1"},
      {R"({"kind":"flashcard_review","moduleId":"m1"})", nullptr},
      {R"({"kind":"study_plan_slot","planId":17})", "/plans/17"},
      {R"({"kind":"study_plan_slot","planId":"p 2"})", "/plans/p%202"},
      {R"({"kind":"study_plan_slot","planId":""})", "/plans"},
      {R"({"kind":"files_pending"})", "/auto-import/found"},
      {R"({"kind":"summary","moduleId":"m1"})", "/modules/m1/general-summary"},
      {R"({"kind":"material","moduleId":"m1"})", "/modules/m1/resources"},
      {R"({"kind":"files_found","moduleId":"m1"})", "/modules/m1/resources"},
      {R"({"kind":"Quiz","moduleId":"m1"})", nullptr},
      {R"({"kind":"quiz","moduleId":""})", nullptr},
      {R"({"moduleId":"m1"})", nullptr},
      {R"({"kind":"brand_new","moduleId":"m1"})", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<Json> data;
    // An empty text leaves data without a value, which is different from data holding JSON null;
    // parsing "" would throw.
    if (*c.data) data = Json::parse(c.data);
    auto route = notifications_route(data);
    if (c.route) {
      // Comparing optionals makes a missing route an ordinary mismatch, with no dereference of an
      // empty result.
      EXPECT_EQ(route, std::optional<std::string>(c.route)) << c.data;
    } else {
      EXPECT_FALSE(route) << c.data << " gave " << route.value_or("");
    }
  }
}

// The last case is a bare JSON string, which gives nothing even though its text looks like an id:
// only members of an object count.
TEST(NotificationIdText, NumbersAndNonEmptyTextsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"notificationId":7})", "7"},
      {R"({"notificationId":-3})", "-3"},
      {R"({"notificationId":"n-1"})", "n-1"},
      {R"({"notificationId":""})", nullptr},
      {R"({"notificationId":null})", nullptr},
      {R"({"notificationId":true})", nullptr},
      {R"({"notificationId":[1]})", nullptr},
      {R"({})", nullptr},
      {R"("7")", nullptr},
  };
  for (const auto& [data, want] : cases) {
    auto got = notification_id_text(Json::parse(data));
    if (want) {
      EXPECT_EQ(got, std::optional<std::string>(want)) << data;
    } else {
      EXPECT_FALSE(got) << data;
    }
  }
}

// questionId 5 must stay a number, as the payload copies values without turning them into text.
// "Dismiss" with a capital, an array and a numeric kind are all no dismissal.
TEST(NotificationDismiss, PayloadCopiesMembersAndFillsDefaults) {
  EXPECT_EQ(*notifications_parse_dismiss(
                Json::parse(R"({"kind":"dismiss","questionId":5,"notificationIds":["a"]})")),
            Json::parse(R"({"questionId":5,"notificationIds":["a"]})"));
  EXPECT_EQ(*notifications_parse_dismiss(Json::parse(R"({"kind":"dismiss"})")),
            Json::parse(R"({"questionId":null,"notificationIds":[]})"));
  EXPECT_FALSE(notifications_parse_dismiss(Json::parse(R"({"kind":"Dismiss"})")));
  EXPECT_FALSE(notifications_parse_dismiss(Json::parse(R"(["dismiss"])")));
  EXPECT_FALSE(notifications_parse_dismiss(Json::parse(R"({"kind":1})")));
}

TEST(PushMessageDecode, ObjectArrayAndFaults) {
  // The unknown member "extra" sits before "data" to show that it is skipped and that reading goes
  // on after it.
  auto m = decode_text<PushMessage>(R"({"id":3,"title":"T","body":"B","extra":1,"data":{"k":1}})",
                                    &read_push_message);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->id, 3);
  EXPECT_EQ(m->title, "T");
  EXPECT_EQ(*m->data, Json::parse(R"({"k":1})"));
  auto null_data = decode_text<PushMessage>(R"({"id":3,"title":"T","body":"B","data":null})",
                                            &read_push_message);
  ASSERT_TRUE(null_data);
  // An explicit null decodes to no value rather than to a Json holding null.
  EXPECT_FALSE(null_data->data);
  // In array form the position picks the field: 4 is the id, then title and body. The trailing
  // data may be absent.
  auto arr = decode_text<PushMessage>(R"([4,"T","B"])", &read_push_message);
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->id, 4);

  // In order: an id given as text, a fractional id, one beyond the 64-bit range (about 9.2e18), a
  // missing title, and a repeated id.
  const char* bad[] = {
      R"({"id":"3","title":"T","body":"B"})",
      R"({"id":1.5,"title":"T","body":"B"})",
      R"({"id":99999999999999999999,"title":"T","body":"B"})",
      R"({"id":3,"body":"B"})",
      R"({"id":3,"id":4,"title":"T","body":"B"})",
  };
  for (const char* text : bad) {
    auto r = decode_text<PushMessage>(text, &read_push_message);
    EXPECT_FALSE(r) << text;
    // error() is read only after a failed decode; a wrongly accepted text is already reported by
    // the line above.
    if (!r) {
      EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
    }
  }
  auto missing = decode_text<PushMessage>(R"({"id":3,"body":"B"})", &read_push_message);
  EXPECT_NE(missing.error().find("title"), std::string::npos) << missing.error();
}

// The notifier is process-wide, so each test installs its own before the first call to
// notifications_show.
class ShowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    notifier = std::make_shared<RecordingNotifier>();
    set_desktop_notifier(notifier);
    handle = std::make_shared<RecordingHandle>();
  }
  // Leaves the slot null rather than restoring the default, so later code in this process shows
  // nothing on the desktop until a notifier is set.
  void TearDown() override { set_desktop_notifier(nullptr); }
  std::shared_ptr<RecordingNotifier> notifier;
  std::shared_ptr<RecordingHandle> handle;
};

TEST_F(ShowTest, OrdinaryMessageShowsOnceAndEmitsItsRoute) {
  // Ids seen by earlier tests are still remembered, so a fixed number shared by two tests could
  // make the second one's message vanish.
  auto id = fresh_id();
  Json data = Json::parse(R"({"kind":"quiz","moduleId":"m1","notificationId":9})");
  notifications_show(handle, id, "Quiz ready", "Try it", data);
  // Same id again: this call must return before both the display and the event, hence the counts
  // of one below.
  notifications_show(handle, id, "Quiz ready", "Try it", data);
  ASSERT_EQ(notifier->shown().size(), 1u);
  EXPECT_EQ(notifier->shown()[0], std::make_pair(std::string("Quiz ready"), std::string("Try it")));
  ASSERT_EQ(handle->events.size(), 1u);
  EXPECT_EQ(handle->events[0].first, "notification:new");
  // The numeric notificationId 9 is expected as the text "9", while id stays a number.
  EXPECT_EQ(
      handle->events[0].second,
      Json({{"id", id}, {"route", "/modules/m1/quiz"}, {"kind", "quiz"}, {"notificationId", "9"}}));
}

// Covers no data, data that is a plain string, and an object of unknown kind. A missing route must
// not hold back the notification.
TEST_F(ShowTest, MessageWithoutUsableDataStillShows) {
  for (const std::optional<Json>& data :
       {std::optional<Json>(), std::optional<Json>(Json("x")),
        std::optional<Json>(Json::parse(R"({"kind":"odd","moduleId":"m"})"))}) {
    // Clears the handle for each round, so one event is expected every time; the notifier is not
    // reset and adds up to three.
    handle->reset();
    auto id = fresh_id();
    notifications_show(handle, id, "t", "b", data);
    ASSERT_EQ(handle->events.size(), 1u);
    Json want = {{"id", id}, {"route", nullptr}, {"kind", nullptr}, {"notificationId", nullptr}};
    // Kind is reported even when it leads to no route; only the object case has one.
    if (data && data->is_object()) want["kind"] = "odd";
    EXPECT_EQ(handle->events[0].second, want);
  }
  EXPECT_EQ(notifier->shown().size(), 3u);
}

TEST_F(ShowTest, DismissEmitsOncePerIdAndNeverShows) {
  auto id = fresh_id();
  Json data = Json::parse(R"({"kind":"dismiss","notificationIds":[1,2]})");
  notifications_show(handle, id, "t", "b", data);
  // The second dismissal finds its id in the seen list and emits nothing.
  notifications_show(handle, id, "t", "b", data);
  EXPECT_TRUE(notifier->shown().empty());
  ASSERT_EQ(handle->events.size(), 1u);
  EXPECT_EQ(handle->events[0].first, "notification:dismiss");
  EXPECT_EQ(handle->events[0].second,
            Json::parse(R"({"questionId":null,"notificationIds":[1,2]})"));
}

// The id plus 511 others fill the list exactly; one more makes 513 and drops the oldest, which is
// the id itself.
TEST_F(ShowTest, AnIdIsShownAgainOnce512OthersFollowed) {
  auto id = fresh_id();
  EXPECT_TRUE(notifications_mark_seen(id));
  std::int64_t others = fresh_id();
  // Distinct ids counting down: with others at 1000 they run from -1000 to -1510, and the extra
  // one further down is -1511.
  for (int i = 0; i < 511; ++i) EXPECT_TRUE(notifications_mark_seen(-others - i));
  // This check leaves the id's place unchanged. Were a repeat to renew its age, the next insert
  // would drop another id and the message below would not show.
  EXPECT_FALSE(notifications_mark_seen(id));  // 512 held, the id still among them
  EXPECT_TRUE(notifications_mark_seen(-others - 511));
  notifications_show(handle, id, "again", "b", std::nullopt);
  EXPECT_EQ(notifier->shown().size(), 1u);
}

}  // namespace
}  // namespace orvanta::notifications
