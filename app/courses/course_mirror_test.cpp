/*
 * Tests the course list on its way from JSON arguments to table rows. The first test stops at
 * decoding and compares the refusal texts word for word; the MirrorTest cases run
 * upsert_courses_local against a test database and read the rows back with SQL.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/record_args.h"
#include "app/courses/course_records.h"
#include "testing/app/db_fixture.h"

namespace orvanta::courses {
namespace {

using testutil::exec_sql;
using testutil::query_text;

// Decodes through the same record_arg call as the real command and gives CommandArgs the same
// command name, since that name is part of the expected error texts.
Result<std::vector<LocalCourse>> decode(const char* json) {
  CommandArgs args("upsert_courses_local", std::make_shared<Json>(Json::parse(json)), {}, nullptr,
                   "");
  return record_arg<std::vector<LocalCourse>>(args, "courses", &read_local_courses);
}

// A course may come as an object or as an array of exactly five values. The good input mixes both
// forms, and its unknown member x is ignored.
TEST(LocalCourseArgs, ObjectAndExactArrayFormsOnly) {
  auto ok =
      decode(R"({"courses":[{"id":"a","title":"A","year":2025,"x":1},["b",null,"B",null,null]]})");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].year, 2025);
  EXPECT_FALSE((*ok)[1].code);
  // The year cases cover a float that is whole, a number inside a string, and 9223372036854775808,
  // one more than the largest i64. The others cover a missing required field, an array that is too
  // short, and an object where the list should be.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"courses":[{"id":"a","title":"A","year":2025.0}]})",
       "invalid args `courses` for command `upsert_courses_local`: invalid type: floating point "
       "`2025.0`, expected i64"},
      {R"({"courses":[{"id":"a","title":"A","year":"2025"}]})",
       "invalid args `courses` for command `upsert_courses_local`: invalid type: string \"2025\", "
       "expected i64"},
      {R"({"courses":[{"id":"a","title":"A","year":9223372036854775808}]})",
       "invalid args `courses` for command `upsert_courses_local`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {R"({"courses":[{"id":"a"}]})",
       "invalid args `courses` for command `upsert_courses_local`: missing field `title`"},
      {R"({"courses":[["a",null,"A"]]})",
       "invalid args `courses` for command `upsert_courses_local`: invalid length 3, expected "
       "struct LocalCourse with 5 elements"},
      {R"({"courses":{"id":"a"}})",
       "invalid args `courses` for command `upsert_courses_local`: invalid type: map, expected a "
       "sequence"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error);
  }
}

class MirrorTest : public testutil::DbTest {};

TEST_F(MirrorTest, AppendsAfterEveryCourseAndKeepsUnnamedColumns) {
  // C alone has values in the columns the upsert does not name, so losing them would show.
  exec_sql(
      "INSERT INTO courses (id, title, position, credits, grade, color, exam_date, meetings) "
      "VALUES "
      "('A','a',0,NULL,NULL,NULL,NULL,NULL),('B','b',1,NULL,NULL,NULL,NULL,NULL),"
      "('C','c',2,4.0,'A-','blue','2026-01-10','[1]')");
  // Both courses exist already. The highest position is 2, so C moves to 3 and A to 4, while B
  // keeps 1 and comes first.
  std::vector<LocalCourse> list = {{"C", "CS1", "Cee", "Fall", 2026},
                                   {"A", std::nullopt, "Ay", std::nullopt, std::nullopt}};
  ASSERT_TRUE(upsert_courses_local(list));
  EXPECT_EQ(
      query_text("SELECT group_concat(id) FROM (SELECT id FROM courses ORDER BY position, title)"),
      "B,C,A");
  EXPECT_EQ(
      query_text("SELECT position || code || title || term || year FROM courses WHERE id='C'"),
      "3CS1CeeFall2026");
  // The joined text would be NULL if just one of these columns had been wiped, because || with a
  // NULL operand gives NULL.
  EXPECT_EQ(
      query_text(
          "SELECT credits || grade || color || exam_date || meetings FROM courses WHERE id='C'"),
      "4.0A-blue2026-01-10[1]");
  // The code is null here, so coalesce keeps it from turning the whole joined text into NULL.
  EXPECT_EQ(query_text("SELECT coalesce(code, 'null') || position FROM courses WHERE id='A'"),
            "null4");

  // The highest position is now 4, so the first X is inserted at 5 and the second updates the same
  // row to title two and position 6.
  std::vector<LocalCourse> twice = {{"X", std::nullopt, "one", std::nullopt, std::nullopt},
                                    {"X", std::nullopt, "two", std::nullopt, std::nullopt}};
  ASSERT_TRUE(upsert_courses_local(twice));
  EXPECT_EQ(query_text("SELECT title || position FROM courses WHERE id='X'"), "two6");
  // An empty list is a success that writes nothing.
  ASSERT_TRUE(upsert_courses_local({}));
}

TEST_F(MirrorTest, AFailingInsertKeepsTheEarlierRows) {
  // The trigger makes the database refuse one particular id, which gives a failure in the middle
  // of the list. ABORT undoes only the statement that raised it.
  exec_sql(
      "CREATE TRIGGER no_bad BEFORE INSERT ON courses WHEN NEW.id = 'bad' BEGIN SELECT "
      "RAISE(ABORT, 'refused'); END");
  std::vector<LocalCourse> list = {{"1", std::nullopt, "a", std::nullopt, std::nullopt},
                                   {"bad", std::nullopt, "b", std::nullopt, std::nullopt},
                                   {"3", std::nullopt, "c", std::nullopt, std::nullopt}};
  auto s = upsert_courses_local(list);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "refused");
  // Row 1 was written before the failure and stays; course 3 was never tried.
  EXPECT_EQ(query_text("SELECT group_concat(id) FROM courses"), "1");
}

}  // namespace
}  // namespace orvanta::courses
