// The learner model's commands through ov-invoke against the fake service, with the tokens in a
// real keyring and the stored copies in a real SQLite file.
#include <gtest/gtest.h>

#include "testing/invoke/invoke_cases.h"

namespace orvanta::learner {
namespace {

using nlohmann::json;
using testing::CommandCase;
using testing::FakeService;
using testing::InvokeHome;
using testing::kPlainError;
using testing::RefusedCase;

using LearnerInvoke = testing::InvokeTest;

// Runs each command once against the fake service and checks the request and the answer. The three
// review cases trace the limit and the filter: no limit sends 5, 0 sends 1 and 4294967295 sends
// 50, while " C 1 " is trimmed and a blank course id adds no parameter. Path ids keep their
// spaces, so " x " becomes "%20x%20".
TEST_F(LearnerInvoke, EveryCommandSendsItsRequestAndAnswersInItsForm) {
  // What a reply with an empty status and null concepts turns into. It is also the exact text that
  // module_concepts stores, since the record is written out before it is kept.
  const std::string no_concepts = R"({"status":"none","concepts":[]})";
  // The replies are sparse or carry extra fields on purpose, so the expected answers show the
  // defaults, the fixed key order and the dropped unknowns; a mastery of 1 comes back as 1.0. In
  // the mistakes case the card with a blank back is left out, the blank name becomes "Mistakes",
  // and the first card's false, empty and null fields are not sent. An empty reply to the answer
  // check reads as null.
  const std::vector<CommandCase> cases = {
      {"concept_review",
       {},
       "GET",
       "/concepts/review?limit=5",
       std::nullopt,
       std::nullopt,
       R"({"ok":1})",
       R"({"items":[]})",
       kPlainError},
      {"concept_review",
       {{"limit", 0}, {"courseId", " C 1 "}},
       "GET",
       "/concepts/review?limit=1&courseId=C%201",
       std::nullopt,
       std::nullopt,
       R"({"items":null})",
       R"({"items":[]})",
       kPlainError},
      {"concept_review",
       {{"limit", 4294967295LL}, {"courseId", "  "}},
       "GET",
       "/concepts/review?limit=50",
       std::nullopt,
       std::nullopt,
       R"({})",
       R"({"items":[]})",
       kPlainError},
      {"course_concepts",
       {{"courseId", " x "}},
       "GET",
       "/courses/%20x%20/concepts",
       std::nullopt,
       std::nullopt,
       R"({"extra":1})",
       R"({"modules":[],"objectives":[]})",
       kPlainError},
      {"course_concepts",
       {{"courseId", "a/b"}},
       "GET",
       "/courses/a%2Fb/concepts",
       std::nullopt,
       std::nullopt,
       R"({"objectives":[{"text":"t"}],"modules":[{"concepts":[{"mastery":1,"id":"c"}],"moduleId":"m"}]})",
       R"({"modules":[{"moduleId":"m","title":"","mastery":0.0,"status":"none","concepts":[{"id":"c","moduleId":"","name":"","description":"","objective":"","prereqIds":[],"mastery":1.0,"confidence":0.0,"status":"new","attempts":0,"lastAt":null,"topMistake":null}]}],"objectives":[{"text":"t","mastery":0.0,"status":"uncovered","conceptIds":[],"practised":0}]})",
       kPlainError},
      {"module_concepts",
       {{"moduleId", "m/1 "}},
       "GET",
       "/modules/m%2F1%20/concepts",
       std::nullopt,
       std::nullopt,
       R"({"status":"","concepts":null,"x":1})",
       no_concepts,
       kPlainError,
       no_concepts},
      {"rebuild_module_concepts",
       {{"moduleId", ""}},
       "POST",
       "/modules//concepts/rebuild",
       "{}",
       std::nullopt,
       R"({"ok":1})",
       std::nullopt,
       kPlainError},
      {"check_answer",
       {{"student", " a \n"}, {"reference", ""}},
       "POST",
       "/answers/check",
       R"({"reference":"","student":" a \n"})",
       std::nullopt,
       "",
       "null",
       kPlainError},
      {"mistakes_append",
       {{"moduleId", " m1 "},
        {"name", "  "},
        {"cards",
         {{{"front", " Q "},
           {"back", "A"},
           {"aiAnswer", false},
           {"concepts", json::array()},
           {"questionItemId", nullptr}},
          {{"front", "Q2"}, {"back", " "}},
          {{"front", "Q3"},
           {"back", "A3"},
           {"aiAnswer", true},
           {"concepts", {"c"}},
           {"questionItemId", -5},
           {"other", 1}}}}},
       "POST",
       "/modules/%20m1%20/flashcards/mistakes",
       R"({"cards":[{"front":" Q ","back":"A"},{"front":"Q3","back":"A3","concepts":["c"],"aiAnswer":true,"questionItemId":-5}],"name":"Mistakes"})",
       std::nullopt,
       R"({"added":2})",
       "2",
       kPlainError},
  };
  // The cases share one home and one service and run in the listed order, so what an earlier case
  // stores is still there for a later one.
  for (const auto& c : cases) testing::expect_case(*home_, *svc_, c);
}

// The limit must be a JSON integer that fits 32 unsigned bits: -1 and 4294967296 lie just outside,
// and 5.0 and "5" are refused rather than converted.
TEST_F(LearnerInvoke, ArgumentRefusalsSendNothing) {
  // The closing * stands for the rest of the message, for cases where only the argument and
  // command names matter.
  auto refusal = [](const char* key, const char* cmd) {
    return std::string("invalid args `") + key + "` for command `" + cmd + "`: *";
  };
  // For cards, the error names the whole argument even when the fault lies in one field of one
  // card, such as a questionItemId of 1.5.
  const std::vector<RefusedCase> cases = {
      {"concept_review", {{"limit", -1}}, refusal("limit", "concept_review")},
      {"concept_review", {{"limit", 5.0}}, refusal("limit", "concept_review")},
      {"concept_review", {{"limit", "5"}}, refusal("limit", "concept_review")},
      {"concept_review", {{"limit", 4294967296LL}}, refusal("limit", "concept_review")},
      {"course_concepts", json::object(), refusal("courseId", "course_concepts")},
      {"check_answer",
       {{"student", "a"}, {"reference", nullptr}},
       refusal("reference", "check_answer")},
      {"mistakes_append",
       {{"moduleId", "m"}, {"name", "n"}, {"cards", {"x"}}},
       R"(invalid args `cards` for command `mistakes_append`: invalid type: string "x", expected struct MistakeCard)"},
      {"mistakes_append",
       {{"moduleId", "m"},
        {"name", "n"},
        {"cards", {{{"front", "a"}, {"back", "b"}, {"questionItemId", 1.5}}}}},
       R"(invalid args `cards` for command `mistakes_append`: invalid type: floating point `1.5`, expected i64)"},
      {"mistakes_append",
       {{"moduleId", "m"},
        {"name", "n"},
        {"cards", {{{"front", "a"}, {"back", "b"}, {"questionItemId", "7"}}}}},
       refusal("cards", "mistakes_append")},
  };
  for (const auto& c : cases) testing::expect_refused(*home_, *svc_, c);
  // A blank module id answers 0 and sends nothing.
  auto run = home_->run(
      "mistakes_append",
      {{"moduleId", "   "}, {"name", "n"}, {"cards", {{{"front", "a"}, {"back", "b"}}}}});
  EXPECT_EQ(run.status, 0) << run.stderr_text;
  EXPECT_EQ(run.output, "0");
  // The card itself is usable, so it is the blank id alone that stops the request.
  EXPECT_TRUE(run.requests.empty());
}

}  // namespace
}  // namespace orvanta::learner
