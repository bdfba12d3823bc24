/*
 * Runs the module list and the module detail against a test database filled through plain SQL.
 * Most checks compare the dumped JSON as text, so they fix the key order, the nulls and the
 * rounding as well as the figures. Two further tests rename columns to make chosen statements fail
 * and count the statements that the list runs.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/db/db_queries.h"
#include "testing/app/db_fixture.h"

namespace orvanta {
namespace {

using testutil::exec_sql;

class ModuleQueryTest : public testutil::DbTest {};

// Each module isolates one part of the result: no data at all, flashcards, quizzes, capped
// mastery, and a module of another course that must not appear in the list.
TEST_F(ModuleQueryTest, ListFiguresAndProgress) {
  exec_sql(R"SQL(
INSERT INTO courses (id, code, title) VALUES ('c', 'BIO', 'Biology');
INSERT INTO modules (id, course_id, title, position) VALUES
  ('empty', 'c', 'Nothing yet', 0), ('flash', 'c', 'Cards', 1), ('quiz', 'c', 'Quizzes', 2),
  ('cap', 'c', 'Capped', 3), ('other', 'x', 'Elsewhere', 0);
-- Two documents of one material count once; a replacement does not count.
INSERT INTO documents (id, module_id, material_id, replaces_id) VALUES
  ('d1', 'flash', 'mat1', NULL), ('d2', 'flash', 'mat1', NULL), ('d3', 'flash', NULL, NULL),
  ('d4', 'flash', 'mat2', 'd3'), ('d5', 'cap', NULL, NULL);
INSERT INTO artifacts (module_id, kind) VALUES ('flash', 'flashcards');
-- 40 flashcard items with 20 mastered: 10 + 10 + 17.5 = 37.5 -> 38.
INSERT INTO set_meta (set_id, module_id, kind, item_count) VALUES ('f1', 'flash', 'flashcards', 40);
-- Quiz sets of 10 and 30 items scored 50 and 90: 10 + 28; an assessment set changes nothing.
INSERT INTO set_meta (set_id, module_id, kind, item_count) VALUES ('q1', 'quiz', 'quiz', 10),
  ('q2', 'quiz', 'quiz', 30), ('qz_as_final', 'quiz', 'quiz', 100);
INSERT INTO quiz_scores (set_id, module_id, best_pct) VALUES ('q1', 'quiz', 50), ('q2', 'quiz', 90),
  ('qz_as_final', 'quiz', 100), ('loose', 'quiz', 99);
-- 50 mastered of 40 flashcard items give the full 35.
INSERT INTO set_meta (set_id, module_id, kind, item_count) VALUES ('f2', 'cap', 'flashcards', 40),
  ('q3', 'cap', 'quiz', 29);
INSERT INTO quiz_scores (set_id, module_id, best_pct) VALUES ('q3', 'cap', 79);
)SQL");
  for (int i = 0; i < 20; ++i)
    exec_sql("INSERT INTO card_progress (card_id, set_id, mastered) VALUES ('a" +
             std::to_string(i) + "', 'f1', 1)");
  // Without the cap the mastered share would be 50 / 40 * 35 = 43.75 and the module would show 91
  // instead of 83.
  for (int i = 0; i < 50; ++i)
    exec_sql("INSERT INTO card_progress (card_id, set_id, mastered) VALUES ('b" +
             std::to_string(i) + "', 'f2', 1)");
  exec_sql("INSERT INTO card_progress (card_id, set_id, mastered) VALUES ('c0', 'f1', 0)");

  auto list = db_list_course_modules("c");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(
      list->dump(),
      R"([{"artifacts":[],"id":"empty","materials":0,"passed":false,"pct":0,"position":0,"quizBest":null,"title":"Nothing yet"},)"
      R"({"artifacts":["flashcards"],"id":"flash","materials":2,"passed":false,"pct":38,"position":1,"quizBest":null,"title":"Cards"},)"
      R"({"artifacts":[],"id":"quiz","materials":0,"passed":true,"pct":38,"position":2,"quizBest":90,"title":"Quizzes"},)"
      // 10 + 10 + 35 + 79/100/29*29*35 = 82.65
      R"({"artifacts":[],"id":"cap","materials":1,"passed":false,"pct":83,"position":3,"quizBest":79,"title":"Capped"}])");
  // An unknown course is an empty list, not an error.
  EXPECT_EQ(db_list_course_modules("nope")->dump(), "[]");

  // The same module has quizBest 90 in the list and 100 here, since the list skips the assessment
  // and the score without a set. The progress is 38 in both.
  auto detail = db_get_module("quiz");
  ASSERT_TRUE(detail) << detail.error();
  // The detail's best score takes every score of the module, assessments included.
  EXPECT_EQ(detail->dump(),
            R"({"artifacts":[],"counts":{"quiz":{"items":140,"sets":3}},"courseCode":"BIO",)"
            R"("courseId":"c","courseTitle":"Biology","id":"quiz","materials":0,"pct":38,)"
            R"("position":2,"quizBest":100,"title":"Quizzes"})");
  auto cap = db_get_module("cap");
  ASSERT_TRUE(cap);
  // The capped 40 is reported here too, not the 50 rows in card_progress.
  EXPECT_EQ((*cap)["counts"]["flashcards"], (Json{{"items", 40}, {"mastered", 40}, {"sets", 1}}));
  EXPECT_FALSE((*cap)["counts"]["quiz"].contains("mastered"));
  EXPECT_EQ((*cap)["pct"], 83);
  // Its course 'x' has no row in courses, so this shows that the module is still found, with a
  // null course title.
  auto other = db_get_module("other");
  EXPECT_EQ((*other)["courseTitle"], nullptr);
  EXPECT_EQ((*other)["counts"], Json::object());
}

TEST_F(ModuleQueryTest, DetailOfLooseDocumentsAndMissingModules) {
  // The loose document has an empty material title, so its file name must be used. The odd module
  // id equals the bare prefix.
  exec_sql(R"SQL(
INSERT INTO documents (id, module_id, filename, material_title) VALUES
  ('loose', NULL, 'notes.pdf', ''), ('owned', 'm1', 'a.pdf', 'A');
INSERT INTO modules (id, course_id, title) VALUES ('file-', 'c', 'Odd id');
)SQL");
  auto loose = db_get_module("file-loose");
  ASSERT_TRUE(loose) << loose.error();
  EXPECT_EQ(
      loose->dump(),
      R"({"artifacts":[],"counts":{},"courseCode":null,"courseId":"","courseTitle":null,)"
      R"("id":"file-loose","materials":1,"pct":10,"position":0,"quizBest":null,"title":"notes.pdf"})");
  // The document exists but belongs to a module, so the loose lookup must not find it.
  EXPECT_EQ(db_get_module("file-owned")->dump(), "null");
  EXPECT_EQ(db_get_module("missing")->dump(), "null");
  // With nothing after the prefix the argument is treated as a module id.
  EXPECT_EQ((*db_get_module("file-"))["title"], "Odd id");
}

TEST_F(ModuleQueryTest, DetailToleratesAFailingMaterialsStatementButNotAFailingCounts) {
  exec_sql("INSERT INTO modules (id, course_id, title) VALUES ('m', 'c', 'T')");
  exec_sql("INSERT INTO documents (id, module_id) VALUES ('d', 'm')");
  EXPECT_EQ((*db_get_module("m"))["materials"], 1);
  // The materials statement names replaces_id, so it can no longer be prepared. The detail turns
  // that into 0 materials, while the list passes the error on.
  exec_sql("ALTER TABLE documents RENAME COLUMN replaces_id TO replaces_old");
  auto r = db_get_module("m");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["materials"], 0);
  EXPECT_NE(db_list_course_modules("c").error().find("replaces_id"), std::string::npos);

  // This breaks the counts statement, whose error the detail returns. The artifacts table has its
  // own kind column and still answers.
  exec_sql("ALTER TABLE set_meta RENAME COLUMN kind TO kind_old");
  auto bad = db_get_module("m");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("kind"), std::string::npos) << bad.error();
}

TEST_F(ModuleQueryTest, ListRunsEightStatementsWhateverTheModuleCount) {
  // Two sizes are enough to tell a fixed count from one that grows per module; the course name
  // carries the size, so the rounds do not share rows.
  for (int n : {1, 60}) {
    std::string course = "course" + std::to_string(n);
    for (int i = 0; i < n; ++i) {
      std::string m = course + "-" + std::to_string(i);
      exec_sql("INSERT INTO modules (id, course_id, title, position) VALUES ('" + m + "', '" +
               course + "', 'M', " + std::to_string(i) + ")");
      exec_sql("INSERT INTO set_meta (set_id, module_id, kind, item_count) VALUES ('s" + m +
               "', '" + m + "', 'quiz', 5)");
    }
    int statements = 0;
    {
      // The guard is released at the end of this block because db_list_course_modules takes the
      // database lock itself.
      auto g = db_lock();
      ASSERT_TRUE(g);
      // SQLITE_TRACE_STMT reports a statement when it starts to run, so the counter measures runs
      // and not prepared texts.
      sqlite3_trace_v2(
          g->raw(), SQLITE_TRACE_STMT,
          [](unsigned, void* ctx, void*, void*) {
            ++*static_cast<int*>(ctx);
            return 0;
          },
          &statements);
    }
    auto list = db_list_course_modules(course);
    {
      // The hook writes through a pointer to a local of this round, so it must be gone before the
      // round ends. It is removed ahead of the assertion, which would leave the test early on
      // failure.
      auto g = db_lock();
      sqlite3_trace_v2(g->raw(), 0, nullptr, nullptr);
    }
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), static_cast<size_t>(n));
    EXPECT_EQ(statements, 8) << n << " modules";
  }
}

}  // namespace
}  // namespace orvanta
