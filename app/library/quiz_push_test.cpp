// The quiz-score push against the fake study service over real HTTP.
#include "app/library/quiz_push.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/api/api_base.h"
#include "app/api/api_control.h"
#include "app/api/token_store.h"
#include "app/db/db_queries.h"
#include "testing/app/api_fixture.h"
#include "testing/app/db_fixture.h"
#include "testing/fake_service/fake_service.h"

namespace orvanta::library {
namespace {

using orvanta::testing::FakeService;
using orvanta::testing::Reply;
using testutil::exec_sql;
using testutil::query_text;

using testutil::MemoryKeyring;

// Each test gets an access token in a memory keyring and an API base that points at the fake
// service, so the push runs through the real request code.
class QuizPushTest : public testutil::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    auto keyring = std::make_shared<MemoryKeyring>();
    (void)keyring->write(kAccessTokenEntry, "tok-1");
    set_keyring_backend(keyring);
    // The token cache outlives a test, so it is dropped once the new keyring is in place.
    orvanta::control::reset_token_cache();
    set_api_base(svc_.base_url());
  }
  // Never destroyed: its server would wait out the keep-alive of the pooled connection.
  FakeService& svc_ = *[] {
    // One server serves all the tests of the process, so routes and recorded requests are cleared
    // for each new fixture.
    static auto* s = new FakeService();
    s->clear_routes();
    s->clear_requests();
    return s;
  }();
};

TEST_F(QuizPushTest, PendingScoresReachTheServiceInBatchesOfFiveHundred) {
  // Counts i from 0 to 599, which gives 600 pending rows, 100 more than one push takes.
  exec_sql(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 599) "
      "INSERT INTO quiz_scores (set_id, module_id, best_pct, taken_at, pending) "
      "SELECT 's' || i, 'm', 70, '2024-01-02 03:04:05', 1 FROM n");
  svc_.on("POST", "/quiz-scores", Reply::json(200, {{"ok", true}}));
  push_pending_quiz_scores();
  ASSERT_EQ(svc_.count("POST", "/quiz-scores"), 1u);
  auto req = svc_.last("POST", "/quiz-scores");
  EXPECT_EQ(req.header("authorization"), "Bearer tok-1");
  Json body = req.json();
  ASSERT_EQ(body["scores"].size(), 500u);
  // The stored text is read as UTC and sent in milliseconds: 2024-01-02 03:04:05 is 1704164645
  // seconds.
  EXPECT_EQ(body["scores"][0]["attemptedAt"], 1704164645000);
  // One call sends one batch and clears the flag on those 500 rows only; the rest wait for the
  // next call.
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM quiz_scores WHERE pending = 1"), "100");
  push_pending_quiz_scores();
  EXPECT_EQ(svc_.last("POST", "/quiz-scores").json()["scores"].size(), 100u);
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM quiz_scores WHERE pending = 1"), "0");
  push_pending_quiz_scores();
  EXPECT_EQ(svc_.count("POST", "/quiz-scores"), 2u);  // nothing pending, no request
}

TEST_F(QuizPushTest, RefusedOrUnreachableServiceKeepsEveryScorePending) {
  ASSERT_TRUE(record_quiz_score_row("s1", "m1", 70));
  // The request itself succeeds here; it is the status 500 that makes the push count as failed.
  // The second half covers the other failure, no connection at all.
  svc_.on("POST", "/quiz-scores", Reply::json(500, {{"error", {{"message", "down"}}}}));
  push_pending_quiz_scores();
  EXPECT_EQ(svc_.count("POST", "/quiz-scores"), 1u);
  EXPECT_EQ(query_text("SELECT pending FROM quiz_scores"), "1");
  set_api_base("http://127.0.0.1:1");
  push_pending_quiz_scores();
  EXPECT_EQ(query_text("SELECT pending FROM quiz_scores"), "1");
}

TEST_F(QuizPushTest, ABetterScoreRecordedDuringThePushStaysPending) {
  ASSERT_TRUE(record_quiz_score_row("s1", "m1", 70));
  // The handler records 80 after the request body was built with 70 but before the push sees the
  // answer.
  svc_.on("POST", "/quiz-scores", [](const orvanta::testing::RecordedRequest&) {
    EXPECT_TRUE(record_quiz_score_row("s1", "m1", 80));
    return Reply::json(200, Json::object());
  });
  push_pending_quiz_scores();
  EXPECT_EQ(svc_.last("POST", "/quiz-scores").json()["scores"][0]["bestPct"], 70);
  // The service has only heard of 70, so marking the row as sent would lose the 80.
  EXPECT_EQ(query_text("SELECT best_pct || '|' || pending FROM quiz_scores"), "80|1");
}

}  // namespace
}  // namespace orvanta::library
