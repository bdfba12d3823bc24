// Card grades through ov-invoke: stored pending before they are sent, cleared only when the
// service took exactly what the row still holds; the schedules read back from the same file.
#include <gtest/gtest.h>

#include <thread>

#include "app/core/paths.h"
#include "app/db/local_db.h"
#include "app/db/sqlite.h"
#include "testing/invoke/invoke_cases.h"

namespace orvanta::study {
namespace {

using nlohmann::json;
using testing::Reply;

class CardGrade : public testing::InvokeTest {
 protected:
  void SetUp() override {
    testing::InvokeTest::SetUp();
    if (!skip_.empty()) return;
    home_->set_api_base(svc_->base_url());
    (void)home_->run("flashcard_schedules", {{"setId", "warm-up"}});
    set_data_root(home_->data_dir());
    ASSERT_TRUE(db_open("_guest"));
    svc_->clear_requests();
  }
  // pending, ease_factor, interval_days and fsrs of one card.
  static json row(const std::string& card) {
    auto g = db_lock();
    if (!g) return "no db";
    auto st = sql::Statement::prepare(
        g->conn(),
        "SELECT pending, ease_factor, interval_days, fsrs FROM card_progress WHERE card_id = ?1");
    if (!st || !st->bind_text(1, card)) return "bad sql";
    auto more = st->step();
    if (!more || !*more) return nullptr;
    auto fsrs = st->opt_text(3);
    return {*st->int64(0), **st->opt_double(1), *st->int64(2),
            *fsrs ? json(**fsrs) : json(nullptr)};
  }
  static json grade(const std::string& card, const std::string& set, double ease, int interval) {
    return {{"cardId", card},           {"setId", set},
            {"mastered", true},         {"easeFactor", ease},
            {"intervalDays", interval}, {"repetitions", 3},
            {"dueAt", 1700000000000LL}};
  }
};

TEST_F(CardGrade, AGradeIsStoredPendingAndClearedOnlyWhenTheServiceTakesIt) {
  const std::string path = "/flashcards/cards/a%2Fb%20c/grade";
  svc_->on("POST", path, Reply::json(500, testing::failing_body()));
  json args = grade("a/b c", "s1", 0, 4);
  auto r = home_->run("grade_card", args);
  EXPECT_EQ(r.output, "null") << r.stderr_text;
  ASSERT_EQ(svc_->requests().size(), 1u);
  EXPECT_EQ(
      svc_->requests()[0].body,
      R"({"dueAt":1700000000000,"easeFactor":0.0,"intervalDays":4,"mastered":true,"repetitions":3,"setId":"s1"})");
  EXPECT_EQ(row("a/b c"), json({1, 2.5, 4, nullptr}));
  r = home_->run("flashcard_schedules", {{"setId", "s1"}});
  EXPECT_EQ(
      r.output,
      R"([{"cardId":"a/b c","dueAt":1700000000000,"easeFactor":2.5,"fsrs":null,"intervalDays":4,"mastered":true,"repetitions":3}])");

  // Accepted, with an empty scheduler state: sent with "v" 2, stored as "{}", no longer pending.
  svc_->clear_requests();
  svc_->on("POST", path, Reply::json(200, json::object()));
  args["fsrs"] = json::object();
  args["easeFactor"] = 2;
  r = home_->run("grade_card", args);
  EXPECT_EQ(r.output, "null") << r.stderr_text;
  ASSERT_EQ(svc_->requests().size(), 1u);
  EXPECT_EQ(
      svc_->requests()[0].body,
      R"({"dueAt":1700000000000,"easeFactor":2.0,"fsrs":{},"intervalDays":4,"mastered":true,"repetitions":3,"setId":"s1","v":2})");
  EXPECT_EQ(row("a/b c"), json({0, 2.0, 4, "{}"}));

  // Without fsrs the stored text stays, and the row (with it) is cleared when taken.
  svc_->clear_requests();
  args.erase("fsrs");
  args["setId"] = "s2";
  r = home_->run("grade_card", args);
  EXPECT_EQ(svc_->requests()[0].json().contains("fsrs"), false);
  EXPECT_EQ(row("a/b c"), json({0, 2.0, 4, "{}"}));
  EXPECT_EQ(home_->run("flashcard_schedules", {{"setId", "s1"}}).output, "[]");

  // Refused before anything is stored or sent.
  svc_->clear_requests();
  for (const auto& [key, value] : std::vector<std::pair<std::string, json>>{
           {"intervalDays", 1.0}, {"mastered", "yes"}, {"easeFactor", nullptr}, {"dueAt", 1.5}}) {
    json bad = grade("x", "s1", 2.5, 1);
    bad[key] = value;
    r = home_->run("grade_card", bad);
    EXPECT_EQ(r.error.rfind("invalid args `" + key + "` for command `grade_card`: ", 0), 0u)
        << r.error;
  }
  EXPECT_TRUE(svc_->requests().empty());
  EXPECT_EQ(row("x"), nullptr);
}

TEST_F(CardGrade, AGradeMadeWhileTheFirstIsOnItsWayStaysPending) {
  const std::string path = "/flashcards/cards/c1/grade";
  // The first request is held until the second grade has been stored and refused.
  svc_->on("POST", path,
           {Reply::json(200, json::object()).after_ms(3000), Reply::json(503, json::object())});
  std::thread first([&] { (void)home_->run("grade_card", grade("c1", "s", 2.5, 1)); });
  while (svc_->count("POST", path) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto r = home_->run("grade_card", grade("c1", "s", 2.5, 9));
  EXPECT_EQ(r.output, "null") << r.stderr_text;
  first.join();
  ASSERT_EQ(svc_->count("POST", path), 2u);
  EXPECT_EQ(row("c1"), json({1, 2.5, 9, nullptr}));
}

}  // namespace
}  // namespace orvanta::study
