// The review views through ov-invoke against the fake service, over the same SQLite file the
// tool opens: the review queue, the mixed deck online and from stored sets, and the planner's
// due cards online (with pending local grades laid over) and offline.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "app/core/paths.h"
#include "app/db/kv.h"
#include "app/db/local_db.h"
#include "app/db/sqlite.h"
#include "testing/invoke/invoke_cases.h"

namespace orvanta::study {
namespace {

using nlohmann::json;
using testing::CommandCase;
using testing::kPlainError;
using testing::kTypedError;
using testing::RefusedCase;
using testing::Reply;

class ReviewInvoke : public testing::InvokeTest {
 protected:
  void SetUp() override {
    testing::InvokeTest::SetUp();
    if (!skip_.empty()) return;
    home_->set_api_base(svc_->base_url());
    // Creates the database file the tool opens.
    (void)home_->run("flashcard_schedules", {{"setId", "warm-up"}});
    set_data_root(home_->data_dir());
    auto opened = db_open("_guest");
    ASSERT_TRUE(opened) << opened.error();
    exec(
        "DELETE FROM card_progress; DELETE FROM set_meta; DELETE FROM artifact_cache; "
        "DELETE FROM modules; DELETE FROM courses; DELETE FROM kv;");
    svc_->clear_requests();
  }
  static void exec(const std::string& sql_text) {
    auto g = db_lock();
    ASSERT_TRUE(g);
    ASSERT_TRUE(g->conn().exec(sql_text.c_str()));
  }
};

TEST_F(ReviewInvoke, QueueMixedAndDueRequestsAndTheirAnswers) {
  const std::vector<CommandCase> cases = {
      {"module_card_reviews",
       {{"moduleId", "m/1"}},
       "GET",
       "/modules/m%2F1/card-reviews",
       std::nullopt,
       std::nullopt,
       "",
       "null",
       kPlainError},
      {"module_card_review_action",
       {{"moduleId", "m 1"},
        {"cardId", ""},
        {"action", "edit"},
        {"front", " \n two  words\t"},
        {"back", "\u00a0b "}},
       "POST",
       "/modules/m%201/card-reviews",
       R"({"action":"edit","back":"b","cardId":"","front":"two  words"})",
       std::nullopt,
       R"({"ok":1})",
       std::nullopt,
       kPlainError},
      {"module_card_review_action",
       {{"moduleId", "m"}, {"cardId", "c1"}, {"action", "retire"}, {"front", "f"}, {"back", "b"}},
       "POST",
       "/modules/m/card-reviews",
       R"({"action":"retire","cardId":"c1"})",
       std::nullopt,
       R"({"ok":1})",
       std::nullopt,
       kPlainError},
      {"flashcards_review_mixed", {}, "GET", "/flashcards/review/mixed?limit=40", std::nullopt},
      {"flashcards_review_mixed",
       {{"limit", 0}},
       "GET",
       "/flashcards/review/mixed?limit=1",
       std::nullopt},
      {"flashcards_review_mixed",
       {{"limit", 500}},
       "GET",
       "/flashcards/review/mixed?limit=200",
       std::nullopt},
      {"flashcards_review_mixed",
       {{"limit", 7}},
       "GET",
       "/flashcards/review/mixed?limit=7",
       std::nullopt},
      // Nothing stored for these ids: the request's own text.
      {"flashcards_review_mixed_ids",
       {{"ids", {" s1:2 ", "", " ", "a:b:2"}}},
       "GET",
       "/flashcards/review/mixed?ids=s1%3A2,a%3Ab%3A2",
       std::nullopt,
       std::nullopt,
       R"({"cards":null,"offline":true,"x":1})",
       R"({"cards":[],"offline":false,"x":1})"},
      {"flashcards_review_mixed_ids",
       {{"ids", {"s"}}},
       "GET",
       "/flashcards/review/mixed?ids=s",
       std::nullopt,
       std::nullopt,
       "[1]",
       R"({"cards":[],"offline":false})"},
      {"planner_review_due",
       {{"today", "2024-05-01"}, {"untilMs", 5}},
       "GET",
       "/planner/review/due?today=2024-05-01&days=14",
       std::nullopt,
       std::nullopt,
       "",
       R"({"cards":[],"offline":false,"topics":[]})",
       "",
       std::string(R"({"cards":[],"offline":true,"topics":[],"truncated":false})")},
      {"planner_review_due",
       {{"today", "a b"}, {"days", 0}, {"untilMs", -5}},
       "GET",
       "/planner/review/due?today=a%20b&days=1",
       std::nullopt,
       std::nullopt,
       R"({"offline":true,"topics":null,"z":[]})",
       R"({"cards":[],"offline":false,"topics":[],"z":[]})",
       "",
       std::string(R"({"cards":[],"offline":true,"topics":[],"truncated":false})")},
      {"planner_review_due",
       {{"today", "t"}, {"days", 45}, {"untilMs", 0}},
       "GET",
       "/planner/review/due?today=t&days=31",
       std::nullopt,
       std::nullopt,
       R"({"cards":[{"b":1}]})",
       R"({"cards":[{"b":1}],"offline":false,"topics":[]})",
       "",
       std::string(R"({"cards":[],"offline":true,"topics":[],"truncated":false})")},
  };
  for (const auto& c : cases) testing::expect_case(*home_, *svc_, c);

  const std::string unknown = "unknown card review action: ";
  const std::vector<RefusedCase> refused = {
      {"module_card_review_action",
       {{"moduleId", "m"}, {"cardId", "c"}, {"action", "Edit"}},
       unknown + "Edit"},
      {"module_card_review_action",
       {{"moduleId", "m"}, {"cardId", "c"}, {"action", " keep"}},
       unknown + " keep"},
      {"module_card_review_action",
       {{"moduleId", "m"}, {"cardId", "c"}, {"action", "edit"}, {"front", "  "}, {"back", "b"}},
       "edit needs a front"},
      {"module_card_review_action",
       {{"moduleId", "m"}, {"cardId", "c"}, {"action", "edit"}, {"front", "f"}, {"back", nullptr}},
       "edit needs a back"},
      {"planner_review_due",
       {{"today", "t"}, {"days", -1}, {"untilMs", 0}},
       "invalid args `days` for command `planner_review_due`: invalid value: integer `-1`, "
       "expected u32"},
      {"planner_review_due",
       {{"today", "t"}, {"days", 2.5}, {"untilMs", 0}},
       "invalid args `days` for command `planner_review_due`: invalid type: floating point `2.5`, "
       "expected u32"},
      {"planner_review_due",
       {{"today", "t"}},
       "invalid args `untilMs` for command `planner_review_due`: command planner_review_due "
       "missing required key untilMs"},
  };
  for (const auto& c : refused) testing::expect_refused(*home_, *svc_, c);
}

TEST_F(ReviewInvoke, OfflineMixedDeckIsBuiltFromTheIdsSentOnline) {
  exec(
      "INSERT INTO artifact_cache (kind, set_id, module_id, content) VALUES "
      "('flashcards', 's1', 'm1', '{\"name\":\"Unit "
      "3\",\"cards\":[{\"f\":0},{\"f\":1},{\"f\":2},\"x\"]}'),"
      "('flashcards', 'a:b', 'm2', '{\"cards\":[{},{},{\"g\":2}]}'),"
      "('quiz', 'q', 'm1', '{\"cards\":[{}]}')");
  exec(
      "INSERT INTO set_meta (set_id, module_id, kind, name) VALUES ('s1', 'm1', 'flashcards', '')");
  exec("INSERT INTO modules (id, course_id, title) VALUES ('m1', 'c1', 'Algebra')");
  // Never reviewed (not due), a fractional fsrs due in the past, a schedule in the far future.
  exec(
      "INSERT INTO card_progress (card_id, set_id, ease_factor, interval_days, repetitions, "
      "due_at, fsrs) VALUES "
      "('s1:2', 's1', 2.5, 0, 0, 0, NULL),"
      "('s1:1', 's1', 2.0, 3, 1, 9000000000000, '{\"due\":2.9}'),"
      "('a:b:2', 'a:b', 2.5, 1, 1, 9000000000000, 'not json')");
  const std::string path = "/flashcards/review/mixed?ids=";
  svc_->on("GET", "/flashcards/review/mixed", Reply::json(500, testing::failing_body()));
  const json ids = {" s1:2 ", "s1:0", "a:b:2", "s1:3",  "s1:4", ":3",  "s1:",
                    "s1:-1",  "s1:x", "s1",    "s1:+1", "q:0",  "s1:0"};
  auto r = home_->run("flashcards_review_mixed_ids", {{"ids", ids}});
  ASSERT_EQ(r.status, 0) << r.stderr_text;
  ASSERT_EQ(svc_->requests().size(), 1u);
  EXPECT_EQ(svc_->requests()[0].query,
            "ids=s1%3A2,s1%3A0,a%3Ab%3A2,s1%3A3,s1%3A4,%3A3,s1%3A,s1%3A-1,s1%3Ax,s1,s1%3A%2B1,q%"
            "3A0,s1%3A0");
  auto card = [](const std::string& id, json body, bool due, int index, const std::string& module,
                 const std::string& module_name, json schedule, const std::string& set,
                 const std::string& set_name) {
    return json{{"card", body},         {"cardId", id},       {"due", due},
                {"index", index},       {"moduleId", module}, {"moduleName", module_name},
                {"schedule", schedule}, {"setId", set},       {"setName", set_name}};
  };
  auto schedule = [](long long due, double ease, json fsrs, int interval, int reps) {
    return json{{"dueAt", due},
                {"easeFactor", ease},
                {"fsrs", fsrs},
                {"intervalDays", interval},
                {"repetitions", reps}};
  };
  const json expected = {
      {"cards",
       {card("s1:2", {{"f", 2}}, false, 2, "m1", "Algebra", schedule(0, 2.5, nullptr, 0, 0), "s1",
             "Unit 3"),
        card("s1:0", {{"f", 0}}, true, 0, "m1", "Algebra", nullptr, "s1", "Unit 3"),
        card("a:b:2", {{"g", 2}}, false, 2, "m2", "", schedule(9000000000000, 2.5, nullptr, 1, 1),
             "a:b", ""),
        card("s1:+1", {{"f", 1}}, true, 1, "m1", "Algebra", nullptr, "s1", "Unit 3"),
        card("s1:0", {{"f", 0}}, true, 0, "m1", "Algebra", nullptr, "s1", "Unit 3")}},
      {"modules", 2},
      {"offline", true}};
  EXPECT_EQ(json::parse(r.output), expected);

  // The fsrs due (2.9 read as 2) decides over the far-future dueAt.
  r = home_->run("flashcards_review_mixed_ids", {{"ids", {"s1:1"}}});
  EXPECT_EQ(json::parse(r.output)["cards"][0]["due"], true) << r.output;
  EXPECT_EQ(json::parse(r.output)["cards"][0]["schedule"],
            schedule(9000000000000, 2.0, {{"due", 2.9}}, 3, 1));

  // Blanks do not count toward the 200: the same 200 ids go out and make the deck offline.
  json many = json::array();
  for (int i = 0; i < 60; ++i) many.push_back(" ");
  for (int i = 0; i < 199; ++i) many.push_back("zz:" + std::to_string(i));
  many.push_back("s1:0");
  many.push_back("s1:1");
  svc_->clear_requests();
  r = home_->run("flashcards_review_mixed_ids", {{"ids", many}});
  ASSERT_EQ(svc_->requests().size(), 1u);
  const std::string query = svc_->requests()[0].query;
  EXPECT_EQ(std::count(query.begin(), query.end(), ',') + 1, 200);
  EXPECT_EQ(query.substr(query.size() - 7), ",s1%3A0");
  json deck = json::parse(r.output);
  ASSERT_EQ(deck["cards"].size(), 1u) << r.output;
  EXPECT_EQ(deck["cards"][0]["cardId"], "s1:0");

  // Nothing that can be built: the request's text.
  r = home_->run("flashcards_review_mixed_ids", {{"ids", {"s1:9", "none:0"}}});
  EXPECT_EQ(r.error, kTypedError);
  r = home_->run_without_database("flashcards_review_mixed_ids", {{"ids", {"s1:0"}}});
  EXPECT_EQ(r.error, kTypedError);
  // Nothing to ask for: no request.
  svc_->clear_requests();
  r = home_->run("flashcards_review_mixed_ids", {{"ids", {" ", ""}}});
  EXPECT_EQ(r.output, R"({"cards":[],"modules":0,"offline":false})");
  EXPECT_TRUE(svc_->requests().empty());
}

TEST_F(ReviewInvoke, PlannerOfflineListsTheEarliestDueCardsWithTheirTopics) {
  exec(
      "INSERT INTO set_meta (set_id, module_id, kind) VALUES ('f1', 'm1', 'flashcards'), "
      "('f2', 'm2', 'flashcards'), ('f3', 'm3', 'flashcards'), ('q1', 'm1', 'quiz')");
  exec(
      "INSERT INTO modules (id, course_id, title) VALUES ('m2', 'c9', 'Local only'), ('m1', 'c1', "
      "'Shadowed')");
  // 3,001 due cards in module m1 (due 10..3010), in reverse order of insertion.
  std::string values;
  for (int i = 3000; i >= 0; --i) {
    if (!values.empty()) values += ',';
    values += fmt::format("('k{:05}', 'f1', {}, 1, 1)", i, 10 + i);
  }
  exec("INSERT INTO card_progress (card_id, set_id, due_at, repetitions, interval_days) VALUES " +
       values);
  // Ties at due 1 are ordered by the bytes of the id; a never-reviewed row and a quiz's row are
  // not listed; fsrs dues decide, fractions truncated; a card due at untilMs is not due.
  exec(
      "INSERT INTO card_progress (card_id, set_id, due_at, repetitions, interval_days, fsrs) "
      "VALUES "
      "('ab', 'f2', 1, 1, 0, NULL), ('a', 'f2', 1, 0, 1, NULL), ('B', 'f3', 1, 1, 1, '[1]'),"
      "('never', 'f2', 0, 0, 0, NULL), ('quiz', 'q1', 1, 1, 1, NULL),"
      "('late', 'f2', 99999, 1, 1, "
      "'{\"due\":-2.9,\"stability\":1.5,\"difficulty\":4,\"lapses\":2.7}'),"
      "('edge', 'f2', 1000000, 1, 1, NULL)");
  // The topics of an earlier online answer are kept for offline use.
  svc_->on(
      "GET", "/planner/review/due",
      Reply::json(200, {{"topics", {{{"moduleId", "m1"}, {"title", "From the service"}}, 3}}}));
  auto r = home_->run("planner_review_due", {{"today", "t"}, {"untilMs", 0}});
  ASSERT_EQ(r.status, 0) << r.stderr_text;
  EXPECT_EQ(*kv_get("planner.review.topics"),
            R"([{"moduleId":"m1","title":"From the service"},3])");

  svc_->on("GET", "/planner/review/due", Reply::json(503, json::object()));
  r = home_->run("planner_review_due", {{"today", "t"}, {"untilMs", 1000000}});
  ASSERT_EQ(r.status, 0) << r.stderr_text;
  json out = json::parse(r.output);
  EXPECT_EQ(out["offline"], true);
  EXPECT_EQ(out["truncated"], true);
  ASSERT_EQ(out["cards"].size(), 3000u);
  std::vector<std::string> first;
  for (int i = 0; i < 5; ++i) first.push_back(out["cards"][i]["cardId"]);
  EXPECT_EQ(first, (std::vector<std::string>{"late", "B", "a", "ab", "k00000"}));
  EXPECT_EQ(out["cards"][0], json({{"cardId", "late"},
                                   {"difficulty", 4.0},
                                   {"dueAt", -2},
                                   {"lapses", 2},
                                   {"moduleId", "m2"},
                                   {"setId", "f2"},
                                   {"stability", 1.5}}));
  EXPECT_EQ(out["cards"][1], json({{"cardId", "B"},
                                   {"difficulty", 0.0},
                                   {"dueAt", 1},
                                   {"lapses", 0},
                                   {"moduleId", "m3"},
                                   {"setId", "f3"},
                                   {"stability", 0.0}}));
  EXPECT_EQ(out["cards"][2999]["cardId"], "k02995");
  // m2 from the local tables (course row missing), m3 in neither, m1 as the service sent it.
  EXPECT_EQ(out["topics"],
            json::parse(R"([{"correct":0,"courseId":"c9","courseTitle":"","examDate":null,)"
                        R"("moduleId":"m2","title":"Local only","total":0},)"
                        R"({"moduleId":"m1","title":"From the service"}])"));

  // Exactly 3,000: not truncated.
  exec("DELETE FROM card_progress WHERE card_id >= 'k02996' AND card_id LIKE 'k%'");
  r = home_->run("planner_review_due", {{"today", "t"}, {"untilMs", 1000000}});
  out = json::parse(r.output);
  EXPECT_EQ(out["cards"].size(), 3000u);
  EXPECT_EQ(out["truncated"], false);

  // With no local database either, the request's text.
  r = home_->run_without_database("planner_review_due", {{"today", "t"}, {"untilMs", 1}});
  EXPECT_EQ(r.error, "request failed (503)");
}

TEST_F(ReviewInvoke, PlannerOnlineLaysPendingGradesOverTheServiceCards) {
  exec(
      "INSERT INTO set_meta (set_id, module_id, kind) VALUES ('f1', 'm1', 'flashcards'), ('f2', "
      "'m2', 'flashcards')");
  exec(
      "INSERT INTO card_progress (card_id, set_id, due_at, repetitions, interval_days, pending) "
      "VALUES "
      "('p-due', 'f1', 50, 1, 1, 1), ('p-later', 'f1', 500, 1, 1, 1), ('p-new', 'f1', 5, 1, 1, 1),"
      "('p-other-module', 'f2', 5, 1, 1, 1), ('sent', 'f1', 1, 1, 1, 0)");
  svc_->on("GET", "/planner/review/due",
           Reply::json(200, {{"cards",
                              {{{"cardId", "s-2"}, {"dueAt", 70}, {"extra", true}},
                               {{"cardId", "p-due"}, {"dueAt", 900}, {"extra", true}},
                               {{"cardId", "p-later"}, {"dueAt", 1}},
                               {{"cardId", "sent"}, {"dueAt", 60}},
                               "odd"}},
                             {"topics", {{{"moduleId", "m1"}}}},
                             {"offline", true}}));
  auto r = home_->run("planner_review_due", {{"today", "t"}, {"untilMs", 100}});
  ASSERT_EQ(r.status, 0) << r.stderr_text;
  auto local = [](const std::string& id, int due) {
    return json{{"cardId", id},     {"difficulty", 0.0}, {"dueAt", due},    {"lapses", 0},
                {"moduleId", "m1"}, {"setId", "f1"},     {"stability", 0.0}};
  };
  EXPECT_EQ(json::parse(r.output), json({{"cards",
                                          {"odd",
                                           local("p-new", 5),
                                           local("p-due", 50),
                                           {{"cardId", "sent"}, {"dueAt", 60}},
                                           {{"cardId", "s-2"}, {"dueAt", 70}, {"extra", true}}}},
                                         {"offline", false},
                                         {"topics", {{{"moduleId", "m1"}}}}}));

  // No topics: pending cards the service did not list are not added.
  svc_->on("GET", "/planner/review/due", Reply::json(200, {{"cards", json::array()}}));
  r = home_->run("planner_review_due", {{"today", "t"}, {"untilMs", 100}});
  EXPECT_EQ(r.output, R"({"cards":[],"offline":false,"topics":[]})");
}

}  // namespace
}  // namespace orvanta::study
