/*
 * Runs the sync against a scripted service and a real local database, then checks the requests
 * sent, the rows stored and the saved ETag and cursor. The cases cover a full run, an expired
 * cursor, a failed store, bad answers, skipped records and a grade made during a push. Several
 * tests replace a route's reply halfway and sync again, so the order of their steps matters: later
 * runs build on the state that earlier ones left.
 */
#include "app/library/library_sync.h"

#include <gtest/gtest.h>

#include "app/db/kv.h"
#include "app/library/card_push.h"
#include "app/library/library_control.h"
#include "testing/app/service_fixture.h"

namespace orvanta::library {
namespace {

using testutil::exec_sql;
using testutil::query_text;
using testutil::RecordedRequest;
using testutil::Reply;

// Each test begins as a fresh process with a signed-in session.
class SyncTest : public testutil::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The flag outlives a single test, so without this reset the outcome would depend on which
    // test ran before.
    control::reset_sync_started();
    stored_session("acc-1", "ref-1");
    // A default answer for the quiz push that every sync makes.
    svc.on("POST", "/quiz-scores", Reply::json(200, nlohmann::json::object()));
  }
};

TEST_F(SyncTest, SnapshotWithEtagPushesThenDeltaInOneTransaction) {
  // An older ETag is stored on purpose, to show that the first run does not send it.
  ASSERT_TRUE(kv_put("etag./onboarding/sync", "\"old\""));
  svc.on("GET", "/onboarding/sync",
         Reply::text(200, R"({"courses":[{"id":"1","title":"Algebra"}],"terms":[]})",
                     "application/json")
             .with_header("ETag", "\"e1\""));
  svc.on("GET", "/sync/delta",
         Reply::text(200, R"({"cursor":"c1","modules":[{"id":"m","courseId":"1","title":"M"}]})"));
  // Two pending cards. The first has a slash and a space in its id, which must be escaped in the
  // path. The second has an ease factor that overflows to infinity and an fsrs value that is an
  // array.
  exec_sql(
      "INSERT INTO card_progress (card_id, set_id, mastered, pending, ease_factor, interval_days, "
      "repetitions, due_at, fsrs) VALUES ('a/b c','s1',1,1,2.5,3,4,99,'{\"s\":1}'),"
      "('bad','s1',0,1,1e999,0,0,0,'[1]')");
  svc.on("POST", "/flashcards/cards/a%2Fb%20c/grade", Reply::json(200, nlohmann::json::object()));
  // The refused grade must neither fail the sync nor clear the card's pending mark.
  svc.on("POST", "/flashcards/cards/bad/grade", Reply::json(500, {{"message", "no"}}));

  auto r = sync_library_blocking();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  auto snap = svc.last("GET", "/onboarding/sync");
  EXPECT_FALSE(snap.has_header("if-none-match"));  // first run of the process
  EXPECT_EQ(snap.header("authorization"), "Bearer acc-1");
  EXPECT_FALSE(snap.has_header("x-app-channel"));
  // No cursor is stored yet, so the delta starts from 0.
  EXPECT_EQ(svc.last("GET", "/sync/delta").query, "since=0");
  EXPECT_EQ(query_text("SELECT title FROM courses"), "Algebra");
  EXPECT_EQ(query_text("SELECT title FROM modules"), "M");
  EXPECT_EQ(*kv_get("etag./onboarding/sync"), std::optional<std::string>("\"e1\""));
  EXPECT_EQ(*kv_get("sync.cursor"), std::optional<std::string>("c1"));
  // The empty terms list was present in the snapshot, so it is stored as "[]".
  EXPECT_EQ(*kv_get("terms.list"), std::optional<std::string>("[]"));

  auto sent = svc.last("POST", "/flashcards/cards/a%2Fb%20c/grade").json();
  // The stored fsrs text is sent as a JSON object, not as a string, and mastered goes out as a
  // boolean although the row holds 1.
  EXPECT_EQ(sent, nlohmann::json::parse(R"({"setId":"s1","mastered":true,"easeFactor":2.5,
      "intervalDays":3,"repetitions":4,"dueAt":99,"v":2,"fsrs":{"s":1}})"));
  auto bad = svc.last("POST", "/flashcards/cards/bad/grade").json();
  // JSON has no infinity, so the overflowing factor is sent as null, and the fsrs value that is
  // not an object is left out.
  EXPECT_TRUE(bad["easeFactor"].is_null());
  EXPECT_FALSE(bad.contains("fsrs"));
  // The accepted card was cleared; the one answered with 500 is still pending.
  EXPECT_EQ(query_text("SELECT group_concat(card_id) FROM card_progress WHERE pending = 1"), "bad");

  // Second run of the process: the stored ETag goes out; nothing new gives false.
  svc.on("GET", "/onboarding/sync", Reply::empty(304));
  svc.on("GET", "/sync/delta", Reply::empty(304));
  auto again = sync_library_blocking();
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);
  EXPECT_EQ(svc.last("GET", "/onboarding/sync").header("if-none-match"), "\"e1\"");
  // The cursor comes from the delta stored by the first run.
  EXPECT_EQ(svc.last("GET", "/sync/delta").query, "since=c1");
  EXPECT_EQ(svc.count("POST", "/flashcards/cards/bad/grade"), 2u);  // still pending, sent again
}

TEST_F(SyncTest, GoneRestartsFromZeroOnceAndAFailedApplyKeepsTheOldEtag) {
  ASSERT_TRUE(kv_put("sync.cursor", "x&y=z"));
  svc.on("GET", "/onboarding/sync", Reply::empty(304));
  // The reply depends on the query: the stored cursor is answered with 410 and the restart from 0
  // with a full delta.
  svc.on("GET", "/sync/delta", [](const RecordedRequest& r) {
    if (r.query == "since=0") return Reply::text(200, R"({"cursor":"fresh","full":true})");
    return Reply::empty(410);
  });
  auto r = sync_library_blocking();
  ASSERT_TRUE(r) << r.error();
  // The snapshot was unchanged, so this true comes from the delta alone.
  EXPECT_TRUE(*r);
  auto reqs = svc.requests("GET", "/sync/delta");
  // One request with the old cursor and one from 0, in that order.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].query, "since=x&y=z");
  EXPECT_EQ(reqs[1].query, "since=0");
  EXPECT_EQ(*kv_get("sync.cursor"), std::optional<std::string>("fresh"));

  // Twice gone: no delta; with a 304 snapshot the run answers false.
  svc.on("GET", "/sync/delta", Reply::empty(410));
  auto none = sync_library_blocking();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A snapshot whose apply fails: the ETag of that answer is not kept, so the next run asks
  // for the whole snapshot again.
  ASSERT_TRUE(kv_put("etag./onboarding/sync", "\"old\""));
  svc.on(
      "GET", "/onboarding/sync",
      Reply::text(200, R"({"courses":[{"id":"1","title":"A"}]})").with_header("ETag", "\"new\""));
  svc.on("GET", "/sync/delta", Reply::empty(304));
  // The trigger makes each insert of a course fail, which stands for a write error in the middle
  // of the transaction.
  exec_sql(
      "CREATE TRIGGER no_courses BEFORE INSERT ON courses BEGIN SELECT RAISE(ABORT, 'disk full'); "
      "END");
  auto failed = sync_library_blocking();
  ASSERT_FALSE(failed);
  // The database's own message reaches the caller unchanged.
  EXPECT_EQ(failed.error(), "disk full");
  EXPECT_EQ(*kv_get("etag./onboarding/sync"), std::optional<std::string>("\"old\""));
  EXPECT_EQ(query_text("SELECT count(*) FROM courses"), "0");
}

// Each row pairs a snapshot answer with a delta answer. The first two fail on the snapshot, so
// their delta reply plays no part; the last two pass it with a 304 and fail on the delta.
TEST_F(SyncTest, FaultsOfTheAnswers) {
  struct Case {
    Reply snapshot;
    Reply delta;
    const char* error;
  } cases[] = {
      {Reply::text(200, "  "), Reply::empty(304),
       "invalid type: null, expected struct Snapshot at line 1 column 4"},
      {Reply::text(200, R"({"courses":[{"id":1}]})"), Reply::empty(304),
       "invalid type: integer `1`, expected a string at line 1 column 19"},
      {Reply::empty(304), Reply::text(200, "[]"),
       "invalid type: sequence, expected struct LibDelta at line 1 column 2"},
      {Reply::empty(304), Reply::json(500, {{"code", "boom"}, {"message", "down"}}), nullptr},
  };
  for (auto& c : cases) {
    svc.on("GET", "/onboarding/sync", c.snapshot);
    svc.on("GET", "/sync/delta", c.delta);
    auto r = sync_library_blocking();
    ASSERT_FALSE(r);
    // A null error means the exact text is not fixed here, just that there is one.
    if (c.error) {
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_FALSE(r.error().empty());
    }
  }
  // With the service stopped, the snapshot request is the first to fail, and its transport error
  // is turned into the text shown to the user.
  svc.stop();
  auto offline = sync_library_blocking();
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error(),
            "[network] No internet connection. Please check your connection and try again.");
}

// One record the service got wrong must not stop every later sync: it is left out (and
// logged with its id), the rest of the delta goes in and the cursor moves on.
TEST_F(SyncTest, MalformedRecordsOfADeltaAreSkippedAndTheRestApplied) {
  svc.on("GET", "/onboarding/sync", Reply::text(200, R"({"courses":[{"id":"1","title":"A"}]})"));
  // Three records are wrong: a module with a number as its title, a document with its position as
  // a string, and a document in array form with 2.5 in its sixth place. One good module and one
  // good document stand beside them.
  svc.on("GET", "/sync/delta", Reply::text(200, R"({"cursor":"c9",
      "modules":[{"id":"m1","courseId":"1","title":"One"},{"id":"m2","courseId":"1","title":7}],
      "documents":[{"id":"d-bad","moduleId":"m1","materialPos":"3"},
                   {"id":"d-good","moduleId":"m1","materialPos":3},
                   ["d-bad-array", "m1", null, null, null, 2.5]]})"));
  ::testing::internal::CaptureStderr();
  auto r = sync_library_blocking();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  // Exactly the good records remain, and the next checks show that the skipped ones did not hold
  // back the cursor.
  EXPECT_EQ(query_text("SELECT group_concat(id) FROM modules"), "m1");
  EXPECT_EQ(query_text("SELECT group_concat(id) FROM documents"), "d-good");
  EXPECT_EQ(*kv_get("sync.cursor"), std::optional<std::string>("c9"));
  // The id is reported for the array form too, where it is the first element and has no key.
  for (const char* id : {"\"m2\"", "\"d-bad\"", "\"d-bad-array\""})
    EXPECT_NE(log.find(id), std::string::npos) << id << "\n" << log;

  // What is not JSON at all still refuses the whole delta: nothing to skip to.
  svc.on("GET", "/sync/delta", Reply::text(200, R"({"cursor":"c10","documents":[{"id":}]})"));
  EXPECT_FALSE(sync_library_blocking());
  EXPECT_EQ(*kv_get("sync.cursor"), std::optional<std::string>("c9"));
}

// Guards the rule that a finished push clears the pending mark just for the state it sent, not for
// a newer grade of the same card.
TEST_F(SyncTest, AGradeRecordedDuringThePushStaysPending) {
  exec_sql(
      "INSERT INTO card_progress (card_id, set_id, mastered, pending, ease_factor, interval_days, "
      "repetitions, due_at) VALUES ('c1','s',0,1,2.5,1,1,10)");
  // The handler changes the row before it answers, so the push gets its success reply when the
  // card has already moved on.
  svc.on("POST", "/flashcards/cards/c1/grade", [](const RecordedRequest&) {
    // The user grades the card again while its first grade is on the way.
    exec_sql("UPDATE card_progress SET repetitions = 2, pending = 1 WHERE card_id = 'c1'");
    return Reply::json(200, nlohmann::json::object());
  });
  push_pending_card_progress();
  // The query joins two columns: "12" is pending 1 and repetitions 2. The newer grade is kept and
  // still waits to be sent.
  EXPECT_EQ(query_text("SELECT pending || repetitions FROM card_progress"), "12");
  svc.on("POST", "/flashcards/cards/c1/grade", Reply::json(200, nlohmann::json::object()));
  push_pending_card_progress();
  // "02" is pending 0 and repetitions 2: nothing changed during the second push, so the mark is
  // cleared.
  EXPECT_EQ(query_text("SELECT pending || repetitions FROM card_progress"), "02");
  // The second request carried the newer grade, not a repeat of the first.
  EXPECT_EQ(svc.last("POST", "/flashcards/cards/c1/grade").json()["repetitions"], 2);
}

}  // namespace
}  // namespace orvanta::library
