// The conversation cache against a real database file and the fake service over HTTP: what a
// good answer stores, what is served offline and in which order, the background backfill, and
// the actions that the cache follows.
#include "app/chat/conversation_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "testing/app/command_fixture.h"
#include "testing/process/process.h"

namespace orvanta::chat {
namespace {

using cmdtest::answer_text;
using cmdtest::call;
using testing::RecordedRequest;
using testing::Reply;
using testutil::exec_sql;
using testutil::query_text;

// The path must start with "/conversations/", or substr cuts the wrong part or throws. The id
// comes back still percent-encoded, as in "d%20d".
std::string id_of(const RecordedRequest& r) {
  return r.path.substr(std::string("/conversations/").size());
}

// The ids of the single-conversation GETs, in the order they came.
std::vector<std::string> fetched_ids(const testing::FakeService& svc) {
  std::vector<std::string> out;
  // The trailing slash in the prefix keeps the list request, "/conversations", out of the result.
  for (const auto& r : svc.requests())
    if (r.method == "GET" && r.path.rfind("/conversations/", 0) == 0) out.push_back(id_of(r));
  return out;
}

// Adds to the service fixture what these tests share: a way to make one path fail, and a wait for
// the background run.
class ConversationCache : public cmdtest::ServiceTest {
 protected:
  void TearDown() override {
    // A run still going would write into the next test's database.
    ASSERT_TRUE(testing::wait_until([] { return !conversation_backfill_running(); },
                                    std::chrono::seconds(30)));
    // The base teardown comes after the wait, because a run still going uses what the base fixture
    // set up.
    cmdtest::ServiceTest::TearDown();
  }
  void go_offline(const std::string& path) {
    // The connection itself stays up: a 503 is enough, since the cached copy is served after any
    // failed request.
    svc_.on("GET", path, Reply::json(503, {{"error", {{"message", "down"}}}}));
  }
  static bool backfill_done() {
    // A run raises its flag before its task is spawned, so a wait that begins after the start
    // cannot slip through before the run gets going.
    return testing::wait_until([] { return !conversation_backfill_running(); },
                               std::chrono::seconds(30));
  }
};

// Pinned rows come first, the latest pin on top. The others go by their update time, or by their
// creation time where there is no update: c-apr counts as April, while u-feb counts as February
// although it was created in June. The row with neither time comes last.
TEST_F(ConversationCache, OfflineListPutsPinsFirstThenTheNewestChange) {
  exec_sql(
      "INSERT INTO conversations (id, title, scope_kind, pinned_at, updated_at, created_at) VALUES "
      "('p-old', 'A', 'module', '2025-01-01T00:00:00.000Z', '2025-09-01', NULL),"
      "('p-new', NULL, NULL, '2025-02-01T00:00:00.000Z', NULL, NULL),"
      "('u-mar', 'B', 'general', NULL, '2025-03-01', '2025-01-01'),"
      "('c-apr', 'C', 'general', NULL, NULL, '2025-04-01'),"
      "('none', 'D', 'general', NULL, NULL, NULL),"
      "('u-feb', 'E', 'general', NULL, '2025-02-01', '2025-06-01'),"
      "('blob', X'41', 'general', NULL, '2025-12-01', NULL)");
  go_offline("/conversations");
  auto r = call("list_conversations", Json::object());
  ASSERT_FALSE(r.is_error()) << r.error_text();
  std::vector<std::string> order;
  for (const auto& c : r.json()["conversations"]) order.push_back(c["id"]);
  // The row whose title cannot be read as text is left out; the rest are served.
  EXPECT_EQ(order, (std::vector<std::string>{"p-new", "p-old", "c-apr", "u-mar", "u-feb", "none"}));
  // A row of NULLs shows the defaults: an empty title and the scope kind "general", with null for
  // the rest. The dump has its keys in alphabetical order, so comparing text is stable.
  EXPECT_EQ(
      r.json()["conversations"][0].dump(),
      R"({"createdAt":null,"id":"p-new","pinnedAt":"2025-02-01T00:00:00.000Z","preview":null,)"
      R"("scopeId":null,"scopeKind":"general","scopeTitle":null,"title":"","updatedAt":null})");
  // An answer from the cache comes with the flag false, and so the command starts no run.
  EXPECT_TRUE(fetched_ids(svc_).empty()) << "no backfill after a failed list";
}

TEST_F(ConversationCache, OfflineConversationHasItsMessagesInIdOrderWithoutEmptyMembers) {
  // The messages go in as 9, 2, 5 to show that the answer sorts them by id. Message 1 belongs to
  // another conversation and must not appear.
  exec_sql(
      "INSERT INTO conversations (id, title, scope_kind, scope_id, preview, pinned_at) VALUES "
      "('a/b c', 'T', 'module', 'm1', 'p', '2025-01-01');"
      "INSERT INTO chat_messages (id, conversation_id, role, content, created_at, vote, "
      "unverified, verified, confidence, confidence_reason) VALUES "
      "(9, 'a/b c', 'assistant', 'A', '2025-01-02', 'up', 1, 0, 'high', ''),"
      "(2, 'a/b c', 'user', 'Q', NULL, NULL, 0, 0, '', ''),"
      "(5, 'a/b c', 'assistant', 'B', NULL, NULL, 0, 1, '', 'why'),"
      "(1, 'other', 'user', 'X', NULL, NULL, 0, 0, '', '')");
  // The database holds the plain id while the request path holds the encoded one, so both forms
  // have to match their own side.
  go_offline("/conversations/a%2Fb%20c");
  auto r = call("get_conversation", {{"id", "a/b c"}});
  // Flags that are 0, empty strings and NULL votes leave no key behind, but createdAt stays as
  // null. Message 5 therefore has "verified" and "confidence_reason" and no "confidence".
  EXPECT_EQ(
      answer_text(r),
      R"({"createdAt":null,"id":"a/b c","messages":[)"
      R"({"content":"Q","createdAt":null,"id":2,"role":"user"},)"
      R"({"confidence_reason":"why","content":"B","createdAt":null,"id":5,"role":"assistant","verified":true},)"
      R"({"confidence":"high","content":"A","createdAt":"2025-01-02","id":9,"role":"assistant","unverified":true,"vote":"up"}],)"
      R"("scopeId":"m1","scopeKind":"module","scopeTitle":null,"title":"T","updatedAt":null})");
  // An id that is not stored gets the request's own error.
  go_offline("/conversations/zz");
  EXPECT_EQ(answer_text(call("get_conversation", {{"id", "zz"}})), "error: down (503)");
}

TEST_F(ConversationCache, AGoodAnswerReplacesTheStoredConversationByItsRules) {
  // The row starts with a preview and a pin, neither of which is in the answer below, to show that
  // the two are treated differently.
  exec_sql("INSERT INTO conversations (id, preview, pinned_at) VALUES ('c1', 'kept', 'pin')");
  const Json answer =
      Json::parse(R"({"id":"c1","title":"T","scopeKind":"module","extra":1,"messages":[
      {"id":1,"role":"user","content":"q","createdAt":"t1","vote":"none"},
      {"id":2,"content":"a","vote":"down","unverified":false,"verified":true,"confidence":"",
       "confidence_reason":"r"},
      {"id":7.0,"content":"float"},{"id":"8","content":"text"},{"content":"no id"},5,
      {"id":2,"role":"assistant","content":"later wins"}]})");
  svc_.on("GET", "/conversations/c1", Reply::json(200, answer));
  // The UI gets the answer as it came, with the unknown "extra" member and the odd messages that
  // the cache leaves out.
  EXPECT_EQ(call("get_conversation", {{"id", "c1"}}).json(), answer) << "handed on unchanged";
  // A preview missing from the answer is kept, while a missing pin clears the stored one.
  EXPECT_EQ(query_text("SELECT preview FROM conversations WHERE id = 'c1'"), "kept");
  EXPECT_EQ(query_text("SELECT pinned_at FROM conversations WHERE id = 'c1'"), "<null>");
  // Only entries with an integer id are stored, so 7.0, "8", the one without an id and the bare 5
  // are gone. The second entry with id 2 replaces the first entirely, its vote "down" included.
  // The vote "none" is stored as NULL, shown here as "-".
  EXPECT_EQ(query_text("SELECT group_concat(id || ':' || role || ':' || content || ':' || "
                       "coalesce(vote, '-'), ' ') FROM (SELECT * FROM chat_messages ORDER BY id)"),
            "1:user:q:- 2:assistant:later wins:-");

  // Without "messages" the stored messages stay; with an empty list they all go.
  svc_.on("GET", "/conversations/c1", Reply::json(200, {{"id", "c1"}, {"preview", "new"}}));
  (void)call("get_conversation", {{"id", "c1"}});
  EXPECT_EQ(query_text("SELECT count(*) FROM chat_messages"), "2");
  EXPECT_EQ(query_text("SELECT preview FROM conversations WHERE id = 'c1'"), "new");
  svc_.on("GET", "/conversations/c1",
          Reply::json(200, {{"id", "c1"}, {"messages", Json::array()}}));
  (void)call("get_conversation", {{"id", "c1"}});
  EXPECT_EQ(query_text("SELECT count(*) FROM chat_messages"), "0");

  // A list refresh replaces every row, previews included; messages are not touched.
  exec_sql(
      "INSERT INTO chat_messages (id, conversation_id, role, content) VALUES (1, 'gone', 'user', "
      "'x')");
  svc_.on("GET", "/conversations",
          Reply::json(200, {{"conversations", Json::parse(R"([{"id":"c2"},{"title":"no id"}])")}}));
  (void)call("list_conversations", Json::object());
  // The listed c2 has no preview and so is not fetched; the wait only makes sure that no run is
  // touching the tables while they are read.
  EXPECT_TRUE(backfill_done());
  // c1 is gone because the new list does not name it, and the entry without an id was skipped.
  EXPECT_EQ(
      query_text("SELECT group_concat(id || ':' || coalesce(preview, '-')) FROM conversations"),
      "c2:-");
  // The message of the unlisted conversation "gone" survives: a list refresh replaces
  // conversations, not messages.
  EXPECT_EQ(query_text("SELECT count(*) FROM chat_messages"), "1");
}

TEST_F(ConversationCache, CreatedConversationIsStoredAndItsBodyHasEveryScopeKey) {
  svc_.on("POST", "/conversations", Reply::json(200, {{"id", "n1"}, {"scopeKind", "module"}}));
  auto r = call("create_conversation", {{"scopeKind", "module"}});
  EXPECT_EQ(answer_text(r), R"({"id":"n1","scopeKind":"module"})");
  // The omitted scopeId and scopeTitle are sent as empty strings rather than left out.
  EXPECT_EQ(svc_.last("POST", "/conversations").body,
            R"({"scopeId":"","scopeKind":"module","scopeTitle":""})");
  EXPECT_EQ(query_text("SELECT scope_kind FROM conversations WHERE id = 'n1'"), "module");
  svc_.on("POST", "/conversations", Reply::json(500, {{"error", {{"message", "no"}}}}));
  EXPECT_EQ(answer_text(call("create_conversation", {{"scopeKind", "x"}, {"scopeId", "s"}})),
            "error: no (500)");
  // Still only n1: the refused creation has stored nothing.
  EXPECT_EQ(query_text("SELECT count(*) FROM conversations"), "1");
}

// Fifty listed conversations with previews, each changed a day after the one before (listed in
// another order), served one message each.
Json fifty_conversations() {
  Json list = Json::array();
  for (int i = 0; i < 50; ++i) {
    // 17 and 50 share no factor, so each day comes up once: i = 0, 1, 2, 3 gives 0, 17, 34, 1.
    int day = (i * 17) % 50;  // a permutation of 0..49
    char when[32];
    // Counting 28 days to a month keeps each date valid and the text in day order: day 27 is
    // 2025-01-28, day 28 is 2025-02-01 and day 49 is 2025-02-22.
    std::snprintf(when, sizeof when, "2025-%02d-%02dT00:00:00Z", 1 + day / 28, 1 + day % 28);
    Json c = {{"id", "c" + std::to_string(day)}, {"preview", "p"}};
    // Half carry only a creation time: the later of the two counts the same way.
    c[day % 2 ? "updatedAt" : "createdAt"] = when;
    list.push_back(c);
  }
  return {{"conversations", list}};
}

// Counts down from the given day: newest(49, 40) is c49 to c10, and newest(9, 10) is c9 to c0.
std::vector<std::string> newest(int from, int count) {
  std::vector<std::string> ids;
  for (int d = from; d > from - count; --d) ids.push_back("c" + std::to_string(d));
  return ids;
}

TEST_F(ConversationCache, BackfillFetchesTheFortyNewestOneAfterAnotherAndSkipsARefusal) {
  svc_.on("GET", "/conversations", Reply::json(200, fifty_conversations()));
  // These are atomic because the handler runs outside the test's thread.
  std::atomic<int> in_flight{0}, most{0};
  svc_.on("GET", "/conversations/*", [&](const RecordedRequest& r) {
    int now = ++in_flight;
    most = std::max(most.load(), now);
    // Holding each request open for a moment gives overlapping ones a chance to be counted
    // together.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --in_flight;
    std::string id = id_of(r);
    // c47 lies within the first forty, so the run meets the refusal early and has to carry on past
    // it.
    if (id == "c47") return Reply::json(404, {{"error", {{"message", "gone"}}}});
    return Reply::json(200, {{"id", id}, {"messages", {{{"id", 1}, {"content", "m"}}}}});
  });
  auto r = call("list_conversations", Json::object());
  ASSERT_FALSE(r.is_error()) << r.error_text();
  EXPECT_EQ(r.json(), fifty_conversations());
  ASSERT_TRUE(backfill_done());

  // The forty requests include the refused c47, and their order shows that the newest conversation
  // is asked for first.
  EXPECT_EQ(fetched_ids(svc_), newest(49, 40));
  EXPECT_EQ(most.load(), 1) << "one request at a time";
  // Forty fetched less the refused c47 leaves 39 conversations with a stored message.
  EXPECT_EQ(query_text("SELECT count(DISTINCT conversation_id) FROM chat_messages"), "39");

  // The next run takes what is left: the refused one and the ten oldest.
  svc_.clear_requests();
  (void)call("list_conversations", Json::object());
  ASSERT_TRUE(backfill_done());
  // Conversations that now have messages are no candidates any more, and refreshing the list did
  // not remove those messages. c47 is newer than the ten left over, so it comes first.
  std::vector<std::string> rest = {"c47"};
  for (auto id : newest(9, 10)) rest.push_back(id);
  EXPECT_EQ(fetched_ids(svc_), rest);
}

TEST_F(ConversationCache, ADroppedConnectionEndsTheRunAndAListDuringARunStartsNoOther) {
  svc_.on("GET", "/conversations", Reply::json(200, fifty_conversations()));
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m: the handler waits on it and the test sets it.
  bool release = false;
  svc_.on("GET", "/conversations/*", [&](const RecordedRequest& r) {
    std::string id = id_of(r);
    if (id == "c49") {  // the first of the run waits until the test lets it go
      std::unique_lock<std::mutex> l(m);
      // The predicate covers the case where the test has released the run before this wait begins.
      cv.wait(l, [&] { return release; });
    }
    // The body breaks off in the middle, which counts as a transport failure and ends the run,
    // unlike the 404 of the test above.
    if (id == "c47") return Reply::json(200, {{"id", id}, {"messages", Json::array()}}).truncated();
    return Reply::json(200, {{"id", id}, {"messages", {{{"id", 1}, {"content", "m"}}}}});
  });
  (void)call("list_conversations", Json::object());
  // Once c49 has been asked for, the run is known to be going and held at its first request, so
  // the second list call surely falls within it.
  ASSERT_TRUE(svc_.wait_for("GET", "/conversations/c49", 1));
  EXPECT_TRUE(conversation_backfill_running());
  (void)call("list_conversations", Json::object());  // while the first run waits
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(backfill_done());
  // A second run would have asked for c49 again, and a run that went on after the broken answer
  // would have asked for c46.
  EXPECT_EQ(fetched_ids(svc_), (std::vector<std::string>{"c49", "c48", "c47"}));
  EXPECT_EQ(query_text("SELECT group_concat(c) FROM (SELECT DISTINCT conversation_id c FROM "
                       "chat_messages ORDER BY c)"),
            "c48,c49");
}

TEST_F(ConversationCache, ConversationsWithoutPreviewOrWithMessagesAreNotFetched) {
  // Each of the first three is left out for its own reason: "a" has an empty preview, "b" has
  // none, and "c" already has a message. Only "d d" remains.
  svc_.on(
      "GET", "/conversations",
      Reply::json(200, Json::parse(R"({"conversations":[{"id":"a","preview":""},{"id":"b"},)"
                                   R"({"id":"c","preview":"p"},{"id":"d d","preview":"p"}]})")));
  exec_sql(
      "INSERT INTO chat_messages (id, conversation_id, role, content) VALUES (1, 'c', 'user', "
      "'x')");
  svc_.on("GET", "/conversations/*", Reply::json(200, {{"id", "d d"}}));
  (void)call("list_conversations", Json::object());
  ASSERT_TRUE(backfill_done());
  EXPECT_EQ(fetched_ids(svc_), (std::vector<std::string>{"d%20d"}));
}

TEST_F(ConversationCache, AListAnswerOfAnotherShapeStoresNothingButStillStartsTheBackfill) {
  exec_sql("INSERT INTO conversations (id, preview) VALUES ('x', 'p')");
  svc_.on("GET", "/conversations/x", Reply::json(200, {{"id", "x"}}));
  // The three shapes are an array, an empty body and an object where the list should be. None of
  // them may wipe the stored row.
  for (const char* body : {"[1]", "", R"({"conversations":{"x":1}})"}) {
    SCOPED_TRACE(body);
    // Each pass is checked against its own requests only.
    svc_.clear_requests();
    svc_.on("GET", "/conversations", Reply::text(200, body, "application/json"));
    auto r = call("list_conversations", Json::object());
    // An empty body reaches the UI as null; the other two come back as they were sent.
    EXPECT_EQ(answer_text(r), std::string(body).empty() ? "null" : body);
    ASSERT_TRUE(backfill_done());
    EXPECT_EQ(query_text("SELECT group_concat(id) FROM conversations"), "x");
    // x is fetched in each pass, because the answer for it has no messages and keeps its preview,
    // which leaves it a candidate.
    EXPECT_EQ(fetched_ids(svc_), (std::vector<std::string>{"x"}));
  }
}

TEST_F(ConversationCache, ActionsChangeTheCacheOnlyAfterTheServiceAccepted) {
  exec_sql(
      "INSERT INTO conversations (id) VALUES ('a/b c'), ('k');"
      "INSERT INTO chat_messages (id, conversation_id, role, content, vote) VALUES "
      "(7, 'a/b c', 'assistant', 'x', 'up'), (1, 'k', 'user', 'y', NULL)");
  svc_.on("POST", "/conversations/a%2Fb%20c/messages/7/feedback", Reply::empty(204));
  EXPECT_EQ(answer_text(call("chat_feedback",
                             {{"conversationId", "a/b c"}, {"messageId", 7}, {"vote", "none"}})),
            "null");
  // The service is told "none" in words, while the cache stores the missing vote as NULL.
  EXPECT_EQ(svc_.last("POST", "/conversations/a%2Fb%20c/messages/7/feedback").body,
            R"({"vote":"none"})");
  EXPECT_EQ(query_text("SELECT vote FROM chat_messages WHERE id = 7"), "<null>");
  (void)call("chat_feedback", {{"conversationId", "a/b c"}, {"messageId", 7}, {"vote", "down"}});
  EXPECT_EQ(query_text("SELECT vote FROM chat_messages WHERE id = 7"), "down");

  svc_.on("POST", "/conversations/k/pin", Reply::empty(204));
  svc_.on("DELETE", "/conversations/k/pin", Reply::empty(204));
  EXPECT_EQ(answer_text(call("set_conversation_pinned", {{"id", "k"}, {"pinned", true}})), "null");
  std::string pinned = query_text("SELECT pinned_at FROM conversations WHERE id = 'k'");
  // Ten characters of date, the T, twelve of time with milliseconds and the Z make 24.
  EXPECT_EQ(pinned.size(), 24u) << pinned;  // 2025-03-01T09:05:07.250Z
  EXPECT_EQ(pinned.back(), 'Z');
  // The pause makes a newly written time differ in its milliseconds, so the comparison below would
  // notice it.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  (void)call("set_conversation_pinned", {{"id", "k"}, {"pinned", true}});
  // Pinning a pinned conversation again keeps its first time, and with it its place among the
  // pins.
  EXPECT_EQ(query_text("SELECT pinned_at FROM conversations WHERE id = 'k'"), pinned) << "kept";
  (void)call("set_conversation_pinned", {{"id", "k"}, {"pinned", false}});
  EXPECT_EQ(query_text("SELECT pinned_at FROM conversations WHERE id = 'k'"), "<null>");

  // A refused delete leaves the copy; an accepted one takes the messages with it.
  svc_.on("DELETE", "/conversations/k", Reply::json(404, {{"error", {{"message", "nope"}}}}));
  EXPECT_EQ(answer_text(call("delete_conversation", {{"id", "k"}})), "error: nope (404)");
  EXPECT_EQ(query_text("SELECT count(*) FROM chat_messages WHERE conversation_id = 'k'"), "1");
  svc_.on("DELETE", "/conversations/k", Reply::empty(204));
  EXPECT_EQ(answer_text(call("delete_conversation", {{"id", "k"}})), "null");
  EXPECT_EQ(query_text("SELECT count(*) FROM chat_messages WHERE conversation_id = 'k'"), "0");
  EXPECT_EQ(query_text("SELECT count(*) FROM conversations WHERE id = 'k'"), "0");
  // The row left is "a/b c": deleting k has not touched the other conversation.
  EXPECT_EQ(query_text("SELECT count(*) FROM conversations"), "1");
}

}  // namespace
}  // namespace orvanta::chat
