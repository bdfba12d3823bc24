/*
 * Covers the life of a quiz score from recording to a cleared pending mark, and the list of
 * assessments. The sender is a lambda in each push test, so a test decides whether the request
 * succeeds, fails or blocks, and sees the exact body. The results are then read back from
 * quiz_scores with plain SQL.
 */
#include "app/db/quiz_scores.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/db/db_queries.h"
#include "testing/app/db_fixture.h"

namespace orvanta {
namespace {

using testutil::exec_sql;
using testutil::query_text;

class QuizScoreTest : public testutil::DbTest {};

TEST_F(QuizScoreTest, RecordingKeepsTheBestAndBecomesPendingAgain) {
  ASSERT_TRUE(record_quiz_score_row("s1", "m1", 70));
  // Clears the mark and sets an old time, so that the next record has to renew both to pass.
  exec_sql("UPDATE quiz_scores SET pending = 0, taken_at = '2000-01-01 00:00:00'");
  // A lower score under another module id: the best score and the first module must survive it.
  ASSERT_TRUE(record_quiz_score_row("s1", "other-module", 50));
  EXPECT_EQ(query_text("SELECT best_pct || '|' || module_id || '|' || pending FROM quiz_scores"),
            "70|m1|1");
  EXPECT_NE(query_text("SELECT taken_at FROM quiz_scores"), "2000-01-01 00:00:00");
  // Values outside 0 to 100 are stored as they are given.
  ASSERT_TRUE(record_quiz_score_row("s2", "m1", -5));
  ASSERT_TRUE(record_quiz_score_row("s3", "m1", 150));
  EXPECT_EQ(
      query_text(
          "SELECT group_concat(best_pct) FROM (SELECT best_pct FROM quiz_scores ORDER BY set_id)"),
      "70,-5,150");
}

TEST_F(QuizScoreTest, PushSendsPendingScoresAndClearsThemOnSuccess) {
  // One row with a valid time, one with none and one that SQLite cannot parse; the fourth is not
  // pending and must not be sent.
  exec_sql(R"SQL(
INSERT INTO quiz_scores (set_id, module_id, best_pct, taken_at, pending) VALUES
  ('s1', 'm1', 70, '2024-01-02 03:04:05', 1), ('s2', 'm1', 60, NULL, 1),
  ('s3', 'm1', 90, 'garbage', 1), ('done', 'm1', 99, NULL, 0);
)SQL");
  std::vector<Json> bodies;
  push_pending_quiz_scores_with([&](const Json& b) -> Status {
    bodies.push_back(b);
    return {};
  });
  ASSERT_EQ(bodies.size(), 1u);
  Json scores = bodies[0]["scores"];
  ASSERT_EQ(scores.size(), 3u);
  std::map<std::string, Json> by_id;
  for (const auto& s : scores) by_id[s["setId"]] = s;
  // The stored time is read as UTC: 1704164645 seconds, sent as milliseconds.
  EXPECT_EQ(by_id["s1"].dump(),
            R"({"attemptedAt":1704164645000,"bestPct":70,"moduleId":"m1","setId":"s1"})");
  EXPECT_EQ(by_id["s2"]["attemptedAt"], 0);
  EXPECT_EQ(by_id["s3"]["attemptedAt"], 0);
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM quiz_scores WHERE pending = 1"), "0");

  // Nothing pending: no request.
  push_pending_quiz_scores_with([&](const Json& b) -> Status {
    bodies.push_back(b);
    return {};
  });
  EXPECT_EQ(bodies.size(), 1u);
}

TEST_F(QuizScoreTest, PushesAtMostFiveHundredAndKeepsFailuresPending) {
  // The recursion counts from 0 to 599, which makes 600 pending rows, more than one push takes.
  exec_sql(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 599) "
      "INSERT INTO quiz_scores (set_id, module_id, best_pct, pending) "
      "SELECT 's' || i, 'm', 50, 1 FROM n");
  size_t sent = 0;
  push_pending_quiz_scores_with([&](const Json& b) -> Status {
    sent = b["scores"].size();
    return Err("[server_error] down (500)");
  });
  // The failed push did send 500 rows, yet all 600 must still be pending afterwards.
  EXPECT_EQ(sent, 500u);
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM quiz_scores WHERE pending = 1"), "600");
  auto ok = [&](const Json& b) -> Status {
    sent = b["scores"].size();
    return {};
  };
  push_pending_quiz_scores_with(ok);
  // The successful push clears just the 500 rows it sent, and the next one takes the remaining
  // 100.
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM quiz_scores WHERE pending = 1"), "100");
  push_pending_quiz_scores_with(ok);
  EXPECT_EQ(sent, 100u);
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM quiz_scores WHERE pending = 1"), "0");
}

// The first push is held inside its request on a second thread while this thread records a better
// score and tries a push of its own.
TEST_F(QuizScoreTest, BetterScoreDuringThePushStaysPendingAndASecondPushDoesNotWait) {
  ASSERT_TRUE(record_quiz_score_row("s1", "m1", 70));
  std::promise<void> in_request, release;
  // The sender waits on this future, which keeps the first push and its lock in place until
  // release is set.
  auto released = release.get_future().share();
  std::thread first([&] {
    push_pending_quiz_scores_with([&](const Json& b) -> Status {
      EXPECT_EQ(b["scores"][0]["bestPct"], 70);
      in_request.set_value();
      released.wait();
      return {};
    });
  });
  // Once the sender has been entered, the row has been read with 70, so the 80 below surely
  // arrives during the request.
  in_request.get_future().wait();
  // This can finish while the request is blocked because the push does not hold the database lock
  // at that point.
  ASSERT_TRUE(record_quiz_score_row("s1", "m1", 80));
  std::atomic<bool> second_sent{false};
  // Runs on this thread and must return without calling its sender. Were it to wait for the first
  // push, the test would hang, as the release comes later.
  push_pending_quiz_scores_with([&](const Json&) -> Status {
    second_sent = true;
    return {};
  });
  EXPECT_FALSE(second_sent.load());
  release.set_value();
  first.join();
  // The clear compares 80 with the pushed 70 and leaves the row for the next push.
  EXPECT_EQ(query_text("SELECT best_pct || '|' || pending FROM quiz_scores"), "80|1");
}

TEST_F(QuizScoreTest, AssessmentsOfACourse) {
  // The rows try the edges of the filter: a null name, an empty type, an upper-case prefix, a quiz
  // without the prefix, a flashcard set with it, and a module of another course.
  exec_sql(R"SQL(
INSERT INTO modules (id, course_id, title) VALUES ('m1', 'c', 'A'), ('m2', 'other', 'B');
INSERT INTO set_meta (set_id, module_id, kind, item_count, name) VALUES
  ('qz_as_midterm_3f9c', 'm1', 'quiz', 20, 'Midterm'), ('qz_as_final', 'm1', 'quiz', 40, NULL),
  ('qz_as__x', 'm1', 'quiz', 5, 'odd'), ('QZ_AS_upper', 'm1', 'quiz', 1, 'Upper'),
  ('plain', 'm1', 'quiz', 10, 'practice'), ('qz_as_cards', 'm1', 'flashcards', 3, 'not a quiz'),
  ('qz_as_elsewhere', 'm2', 'quiz', 3, 'other course');
INSERT INTO quiz_scores (set_id, module_id, best_pct) VALUES ('qz_as_final', 'm1', 0),
  ('qz_as_midterm_3f9c', 'm1', 88);
)SQL");
  auto list = db_course_assessments_list("c");
  ASSERT_TRUE(list) << list.error();
  // The order is by set id, descending and by byte value, so the upper-case id comes last. The
  // final scored 0 and shows 0, while the sets without a score show null.
  EXPECT_EQ(
      list->dump(),
      R"([{"bestScorePct":88,"moduleId":"m1","name":"Midterm","questionCount":20,"setId":"qz_as_midterm_3f9c","type":"midterm"},)"
      R"({"bestScorePct":0,"moduleId":"m1","name":"","questionCount":40,"setId":"qz_as_final","type":"final"},)"
      R"({"bestScorePct":null,"moduleId":"m1","name":"odd","questionCount":5,"setId":"qz_as__x","type":""},)"
      R"({"bestScorePct":null,"moduleId":"m1","name":"Upper","questionCount":1,"setId":"QZ_AS_upper","type":"quiz"}])");
  EXPECT_EQ(db_course_assessments_list("none")->dump(), "[]");
}

}  // namespace
}  // namespace orvanta
