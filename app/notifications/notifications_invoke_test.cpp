// The notification commands through ov-invoke against the fake service, with the tokens in a
// real keyring, the cursor in the real database file and desktop notifications going to a fake
// org.freedesktop.Notifications on the tool's session bus.
#include <gtest/gtest.h>

#include <sstream>

#include "testing/invoke/invoke_cases.h"
#include "testing/notify_bus/fake_notifications.h"

namespace orvanta::notifications {
namespace {

using nlohmann::json;
using testing::CommandCase;
using testing::kPlainError;
using testing::RefusedCase;
using testing::Reply;

// Adds a fake notification server to the invoke environment. home_ and bus_ are static and so
// shared by the tests of the suite; a test that counts requests or shown notifications clears them
// first.
class NotificationsInvoke : public testing::InvokeTest {
 protected:
  static void SetUpTestSuite() {
    // This function hides the base's static one of the same name, so the base setup must be called
    // by hand. It has to come first, because home_ supplies the bus address below.
    InvokeTest::SetUpTestSuite();
    // When the base has already found a reason to skip, the fake is not created and bus_ stays
    // null.
    if (!skip_.empty()) return;
    bus_ = new testing::FakeNotifications();
    std::string why;
    // A fake that cannot start becomes a reason to skip, not a test failure.
    if (!bus_->start(home_->bus_address(), why)) skip_ = why;
  }
  static inline testing::FakeNotifications* bus_ = nullptr;
};

// The payloads of one event, in the order the tool printed them.
std::vector<json> events(const testing::InvokeRun& run, const std::string& name) {
  std::vector<json> out;
  std::istringstream lines(run.stderr_text);
  std::string line;
  // The closing space makes the name match whole: "notification:new" does not pick up an event
  // whose name merely starts that way.
  const std::string prefix = "event " + name + " ";
  while (std::getline(lines, line))
    if (line.rfind(prefix, 0) == 0) out.push_back(json::parse(line.substr(prefix.size())));
  return out;
}

// Builds a well-formed pending message whose title comes from its id, so 12 gives "T12" and the
// tests can tell which messages were shown.
json message(std::int64_t id, json data = nullptr) {
  json m = {{"id", id}, {"title", "T" + std::to_string(id)}, {"body", "B"}};
  // A null data leaves the key out altogether, so these messages also cover the case of absent
  // data.
  if (!data.is_null()) m["data"] = data;
  return m;
}

// Each row gives a command, its arguments and the request expected from it: method, path and,
// where there is one, the exact body text.
TEST_F(NotificationsInvoke, EveryCommandSendsItsOneRequest) {
  const json none = json::object();
  auto plain = [](CommandCase c) {
    c.error = kPlainError;
    return c;
  };
  // For the switches, whose answer is null whatever the service's success body holds. The getters
  // use plain alone.
  auto null_plain = [&](CommandCase c) {
    c.answer = "null";
    return plain(std::move(c));
  };
  std::string fifty = "[";
  json fifty_one = json::array();
  // The input gets 51 events, 0 to 50, but the expected text stops at 49, because the command
  // sends only the first 50.
  for (int i = 0; i < 51; ++i) {
    fifty_one.push_back(i);
    if (i < 50) fifty += (i ? "," : "") + std::to_string(i);
  }
  fifty += "]";
  // Many rows pin down what must pass through untouched: repeated ids, empty strings, empty lists,
  // a negative delay. The expected bodies list their keys alphabetically, as nlohmann::json sorts
  // object keys, so "title" comes last in a reminder although the command sets it first.
  const std::vector<CommandCase> cases = {
      // inbox
      plain({"notifications_inbox", none, "GET", "/notifications/inbox"}),
      null_plain({"notifications_mark_read",
                  {{"ids", {3, -1, 3}}},
                  "POST",
                  "/notifications/read",
                  R"({"ids":[3,-1,3]})"}),
      null_plain({"notifications_mark_read",
                  {{"ids", json::array()}},
                  "POST",
                  "/notifications/read",
                  R"({"ids":[]})"}),
      null_plain({"notifications_mark_all_read",
                  {{"ids", {1}}},
                  "POST",
                  "/notifications/read",
                  R"({"all":true})"}),
      null_plain({"notifications_delete",
                  {{"ids", {9223372036854775807}}},
                  "POST",
                  "/notifications/delete",
                  R"({"ids":[9223372036854775807]})"}),
      null_plain(
          {"notifications_delete_all", none, "POST", "/notifications/delete", R"({"all":true})"}),
      // topics and reminders
      plain({"notifications_topics", none, "GET", "/notifications/topics"}),
      null_plain({"notifications_subscribe",
                  {{"topics", {"a", "", "a"}}},
                  "POST",
                  "/notifications/topics",
                  R"({"topics":["a","","a"]})"}),
      null_plain({"notifications_unsubscribe",
                  {{"topics", {"a", "b c"}}},
                  "DELETE",
                  "/notifications/topics?topics=a%2Cb%20c"}),
      null_plain({"notifications_unsubscribe",
                  {{"topics", {"x,y"}}},
                  "DELETE",
                  "/notifications/topics?topics=x%2Cy"}),
      null_plain({"notifications_unsubscribe",
                  {{"topics", json::array()}},
                  "DELETE",
                  "/notifications/topics?topics="}),
      null_plain({"notifications_schedule_reminder",
                  {{"title", ""}, {"body", "b"}, {"dedupKey", "k"}, {"deliverInSeconds", -5}},
                  "POST",
                  "/notifications/schedule",
                  R"({"body":"b","data":null,"dedupKey":"k","deliverInSeconds":-5,"title":""})"}),
      null_plain(
          {"notifications_schedule_reminder",
           {{"title", "t"},
            {"body", "b"},
            {"data", {{"x", {1}}}},
            {"dedupKey", ""},
            {"deliverInSeconds", 0}},
           "POST",
           "/notifications/schedule",
           R"({"body":"b","data":{"x":[1]},"dedupKey":"","deliverInSeconds":0,"title":"t"})"}),
      null_plain({"notifications_cancel_reminder",
                  {{"dedupKey", "k 1"}},
                  "POST",
                  "/notifications/schedule/cancel",
                  R"({"dedupKey":"k 1"})"}),
      // preferences and tracking
      null_plain({"notifications_set_enabled",
                  {{"enabled", false}},
                  "PUT",
                  "/notifications/preferences",
                  R"({"enabled":false})"}),
      plain({"notifications_categories_get", none, "GET", "/notifications/categories"}),
      null_plain({"notifications_category_set",
                  {{"key", ""}, {"enabled", true}},
                  "PUT",
                  "/notifications/categories",
                  R"({"enabled":true,"key":""})"}),
      plain({"notifications_email_categories_get", none, "GET", "/notifications/email-categories"}),
      null_plain({"notifications_email_category_set",
                  {{"key", "news"}, {"enabled", false}},
                  "PUT",
                  "/notifications/email-categories",
                  R"({"enabled":false,"key":"news"})"}),
      null_plain({"notifications_track",
                  {{"events", fifty_one}},
                  "POST",
                  "/notifications/track",
                  R"({"events":)" + fifty + "}"}),
      null_plain({"notifications_track",
                  {{"events", {{{"a", 1}}, "s", 2, nullptr}}},
                  "POST",
                  "/notifications/track",
                  R"({"events":[{"a":1},"s",2,null]})"}),
      // daily question
      plain({"daily_question_today", none, "GET", "/daily-question/today"}),
      plain({"daily_question_get",
             {{"id", "a/b c\u00e9"}},
             "GET",
             "/daily-question/a%2Fb%20c%C3%A9"}),
      plain({"daily_question_get", {{"id", ""}}, "GET", "/daily-question/"}),
      plain({"daily_question_answer",
             {{"id", "q"}, {"choice", 0}},
             "POST",
             "/daily-question/q/answer",
             R"({"choice":0})"}),
      plain({"daily_question_answer",
             {{"id", "q"}, {"choice", 2}},
             "POST",
             "/daily-question/q/answer",
             R"({"choice":2})"}),
  };
  for (const auto& c : cases) testing::expect_case(*home_, *svc_, c);

  // Success bodies: getters answer null for white space; switches drop a body that is not JSON.
  svc_->on("GET", "/notifications/inbox", Reply::text(200, " \n", "application/json"));
  EXPECT_EQ(home_->run("notifications_inbox", none).output, "null");
  svc_->on("PUT", "/notifications/preferences", Reply::text(200, "<ok>", "text/plain"));
  EXPECT_EQ(home_->run("notifications_set_enabled", {{"enabled", true}}).output, "null");
  // An empty tracking list sends nothing.
  svc_->clear_requests();
  auto run = home_->run("notifications_track", {{"events", json::array()}});
  EXPECT_EQ(run.status, 0) << run.stderr_text;
  EXPECT_EQ(run.output, "null");
  // The log was cleared just before the run; otherwise requests from the rows above would still be
  // in it and this check would fail.
  EXPECT_TRUE(svc_->requests().empty());
}

// Covers both kinds of refusal: the "invalid args" text, which names the key and the command, and
// the command's own message for a choice of 3 to 255.
TEST_F(NotificationsInvoke, BadArgumentsAreRefusedBeforeAnyRequest) {
  auto refusal = [](const std::string& key, const std::string& cmd) {
    // The closing star leaves the reason open. The rows for a missing key spell out the whole text
    // instead.
    return "invalid args `" + key + "` for command `" + cmd + "`: *";
  };
  // Numbers are held to their JSON type as well as their range: 60.0 is refused although it equals
  // 60, and 9223372036854775808 is one above the largest signed 64-bit value. With no arguments at
  // all, the category row names "key" and not "enabled", because arguments are read in order and
  // the first failure ends the command.
  const std::vector<RefusedCase> cases = {
      {"notifications_mark_read", {{"ids", {1.5}}}, refusal("ids", "notifications_mark_read")},
      {"notifications_mark_read", {{"ids", {"1"}}}, refusal("ids", "notifications_mark_read")},
      {"notifications_delete",
       {{"ids", {9223372036854775808ull}}},
       refusal("ids", "notifications_delete")},
      {"notifications_subscribe",
       {{"topics", {"a", 1}}},
       refusal("topics", "notifications_subscribe")},
      {"notifications_schedule_reminder",
       {{"title", "t"}, {"body", "b"}, {"dedupKey", "k"}, {"deliverInSeconds", 60.0}},
       refusal("deliverInSeconds", "notifications_schedule_reminder")},
      {"notifications_schedule_reminder",
       {{"title", "t"}, {"body", "b"}, {"dedupKey", "k"}, {"deliverInSeconds", "60"}},
       refusal("deliverInSeconds", "notifications_schedule_reminder")},
      {"notifications_set_enabled",
       {{"enabled", "true"}},
       refusal("enabled", "notifications_set_enabled")},
      {"notifications_email_category_set", json::object(),
       "invalid args `key` for command `notifications_email_category_set`: command "
       "notifications_email_category_set missing required key key"},
      {"notifications_track",
       {{"events", json::object()}},
       refusal("events", "notifications_track")},
      {"notifications_track", {{"events", nullptr}}, refusal("events", "notifications_track")},
      {"daily_question_answer", {{"id", "q"}, {"choice", 3}}, "choice must be 0, 1 or 2"},
      {"daily_question_answer", {{"id", "q"}, {"choice", 255}}, "choice must be 0, 1 or 2"},
      {"daily_question_answer",
       {{"id", "q"}, {"choice", 256}},
       refusal("choice", "daily_question_answer")},
      {"daily_question_answer",
       {{"id", "q"}, {"choice", -1}},
       refusal("choice", "daily_question_answer")},
      {"daily_question_answer",
       {{"id", "q"}, {"choice", 1.5}},
       refusal("choice", "daily_question_answer")},
      {"daily_question_answer",
       {{"id", "q"}, {"choice", "1"}},
       refusal("choice", "daily_question_answer")},
      {"daily_question_answer",
       {{"choice", 1}},
       "invalid args `id` for command `daily_question_answer`: command daily_question_answer "
       "missing required key id"},
  };
  for (const auto& c : cases) testing::expect_refused(*home_, *svc_, c);
}

// The steps build on one another: the cursor in each answer is the "since" of the next request,
// running 0, 41, 43, 44, 45. Adding, removing or moving a poll changes what the later checks must
// expect.
TEST_F(NotificationsInvoke, PollsShowWhatIsNewAndKeepTheCursorInTheDatabase) {
  constexpr const char* kPending = "/notifications/pending";
  // Runs one poll against the given answer. The request log and the shown notifications are
  // cleared first, so the checks that follow concern this run alone.
  auto poll = [&](const json& answer) {
    svc_->clear_requests();
    bus_->clear();
    svc_->on("GET", kPending, Reply::json(200, answer));
    auto run = home_->run("notifications_poll_now", json::object());
    EXPECT_EQ(run.status, 0) << run.stderr_text;
    return run;
  };
  auto since = [&] {
    auto reqs = svc_->requests();
    // The placeholder gives a readable mismatch when no request was made, where back() on an empty
    // list would be undefined behaviour.
    return reqs.empty() ? std::string("(none)") : reqs.back().param("since");
  };
  // First poll of the scope: nothing shown, the cursor stored.
  auto run = poll({{"messages", {message(11)}}, {"cursor", 41}});
  // Message 11 is valid yet not counted: with no cursor stored, the poll marks it as seen instead
  // of showing it.
  EXPECT_EQ(run.output, "0");
  // A missing cursor is sent as 0, not left out of the query.
  EXPECT_EQ(since(), "0");
  EXPECT_TRUE(bus_->shown().empty());
  EXPECT_TRUE(events(run, "notification:new").empty());

  // A cursor is now stored, so this is no longer a first poll and both messages are shown and
  // counted.
  run =
      poll({{"messages", {message(12, {{"kind", "weekly_recap"}}), message(13)}}, {"cursor", 43}});
  EXPECT_EQ(run.output, "2");
  EXPECT_EQ(since(), "41");
  auto shown = bus_->shown();
  // ASSERT, not EXPECT: the lines below index into the list and must not run when it is shorter.
  ASSERT_EQ(shown.size(), 2u) << run.stderr_text;
  EXPECT_EQ(shown[0], json({{"app", "Orvanta"}, {"summary", "T12"}, {"body", "B"}}));
  EXPECT_EQ(shown[1]["summary"], "T13");
  auto news = events(run, "notification:new");
  ASSERT_EQ(news.size(), 2u);
  // The kind in the message's data leads to the route "/stats". The notificationId, which the
  // message does not carry, still appears as null.
  EXPECT_EQ(news[0], json({{"id", 12},
                           {"route", "/stats"},
                           {"kind", "weekly_recap"},
                           {"notificationId", nullptr}}));

  // One malformed message among three: the other two shown, the cursor advanced.
  run =
      poll({{"messages", {message(14), {{"id", "15"}, {"title", "x"}, {"body", "y"}}, message(16)}},
            {"cursor", 44}});
  // The middle message has the string "15" where a number is needed, so decoding it fails and it
  // is passed over without being counted.
  EXPECT_EQ(run.output, "2");
  // This is the cursor from the poll before; the 44 in the present answer is for the next request.
  EXPECT_EQ(since(), "43");
  ASSERT_EQ(bus_->shown().size(), 2u);
  EXPECT_EQ(bus_->shown()[1]["summary"], "T16");
  EXPECT_EQ(events(run, "notification:new").size(), 2u);

  // A grant polls before it answers.
  run = poll({{"messages", {message(17)}}, {"cursor", 45}});
  svc_->clear_requests();
  bus_->clear();
  // Set up by hand and not through poll(), since the permission request is the command that has to
  // fetch this answer.
  svc_->on("GET", kPending, Reply::json(200, {{"messages", {message(18)}}, {"cursor", 46}}));
  // Asking for the state alone must not poll, which the empty request log confirms. The quotes
  // belong to the output, because the answer is printed as JSON.
  EXPECT_EQ(home_->run("notifications_permission", json::object()).output, "\"granted\"");
  EXPECT_TRUE(svc_->requests().empty());
  run = home_->run("notifications_request_permission", json::object());
  EXPECT_EQ(run.output, "\"granted\"") << run.stderr_text;
  // Shows that the poll ran within the permission request and picked up the stored cursor.
  EXPECT_EQ(since(), "45");
  ASSERT_EQ(bus_->shown().size(), 1u);
  EXPECT_EQ(bus_->shown()[0]["summary"], "T18");
  EXPECT_EQ(events(run, "notification:new").size(), 1u);

  // Signed out: no request.
  ASSERT_TRUE(home_->set_tokens("", ""));
  svc_->clear_requests();
  run = home_->run("notifications_poll_now", json::object());
  // Being signed out is a plain 0 and not an error: the poll returns before it reads the cursor or
  // contacts the service.
  EXPECT_EQ(run.output, "0");
  EXPECT_TRUE(svc_->requests().empty());
  // home_ is shared by the suite, so the tokens are put back for any test that runs afterwards.
  ASSERT_TRUE(home_->set_tokens("tok-1", "ref-1"));
}

// What the notification server is handed: a title on one line of at most 256 bytes and a body
// of at most 4,096, each cut at a character with an ellipsis.
TEST_F(NotificationsInvoke, LongTitlesAndBodiesAreCutForTheServer) {
  constexpr const char* kPending = "/notifications/pending";
  // Three bytes long, so the room left for text is 256 - 3 = 253 bytes in a title and 4,096 - 3 =
  // 4,093 in a body.
  const std::string e = "\xE2\x80\xA6";
  std::string accents;  // two bytes a character: 4,093 bytes end inside one
  // Makes 100,000 bytes, far beyond the body limit, with each character starting at an even
  // offset.
  for (int i = 0; i < 50000; ++i) accents += "\xC3\xA9";
  svc_->on("GET", kPending, Reply::json(200, {{"messages", json::array()}, {"cursor", 100}}));
  // This poll makes sure a cursor is stored, whether or not another test ran before. Without one,
  // the next poll would only mark its messages as seen and show nothing.
  ASSERT_EQ(home_->run("notifications_poll_now", json::object()).status, 0);
  bus_->clear();
  svc_->on("GET", kPending,
           Reply::json(200, {{"messages",
                              {{{"id", 101}, {"title", std::string(5000, 'T')}, {"body", accents}},
                               {{"id", 102}, {"title", "two\nlines"}, {"body", "a\nb"}}}},
                             {"cursor", 102}}));
  auto run = home_->run("notifications_poll_now", json::object());
  EXPECT_EQ(run.output, "2") << run.stderr_text;
  auto shown = bus_->shown();
  ASSERT_EQ(shown.size(), 2u) << run.stderr_text;
  // 253 letters and the three-byte ellipsis fill the 256 bytes exactly.
  EXPECT_EQ(shown[0]["summary"], std::string(253, 'T') + e);
  // 4,093 bytes would split a two-byte character, so the cut moves back to 4,092, which is 2,046
  // whole characters. With the ellipsis the body has 4,095 bytes, one under the limit.
  EXPECT_EQ(shown[0]["body"], accents.substr(0, 4092) + e);
  // Only the title is forced onto one line, its line break becoming a space; the body below keeps
  // its own.
  EXPECT_EQ(shown[1]["summary"], "two lines");
  EXPECT_EQ(shown[1]["body"], "a\nb");
}

}  // namespace
}  // namespace orvanta::notifications
