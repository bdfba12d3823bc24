/*
 * Checks the course queries against a real database filled by SQL, comparing whole JSON values so
 * that a missing or extra key shows up. The cases sit on the edges: scores around the pass mark,
 * percentages near a half, odd JSON in text columns, term ids of several types, and empty tables.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/db/db_queries.h"
#include "app/db/kv.h"
#include "testing/app/db_fixture.h"

namespace orvanta {
namespace {

using testutil::exec_sql;

class CourseQueryTest : public testutil::DbTest {};

// Adds a course with `total` counted modules of which `completed` have a passing score.
void add_course(const std::string& id, int total, int completed) {
  // Writes no courses row, since both queries under test read course ids from modules. The first
  // `completed` modules get a score of 90, above the pass mark of 80.
  for (int i = 0; i < total; ++i) {
    std::string m = id + "-m" + std::to_string(i);
    exec_sql("INSERT INTO modules (id, course_id, title) VALUES ('" + m + "', '" + id + "', 'M')");
    if (i < completed)
      exec_sql("INSERT INTO quiz_scores (set_id, module_id, best_pct) VALUES ('s-" + m + "', '" +
               m + "', 90)");
  }
}

TEST_F(CourseQueryTest, ProgressCountsModulesOnceAndRoundsHalvesAway) {
  // Syllabus with 100 is not counted; 79 and 80 on one module complete it once.
  exec_sql(R"SQL(
INSERT INTO modules (id, course_id, title) VALUES ('syl', 'A', 'Course Syllabus'),
  ('m2', 'A', 'Cells'), ('m3', 'A', 'Genes'), ('low', 'L', 'course syllabus'),
  ('only', 'S', 'Course Syllabus');
INSERT INTO quiz_scores (set_id, module_id, best_pct) VALUES ('q1', 'syl', 100),
  ('q2', 'm2', 79), ('q3', 'm2', 80), ('q4', 'm2', 95);
)SQL");
  struct Case {
    const char* course;
    int total, completed, pct;
  };
  // D is an exact half, 12.5, and rounds up to 13. E looks like 57.5 but is slightly less in
  // binary, so 57 fixes the order of the division and the multiplication as well as the rounding.
  const Case cases[] = {
      {"B", 3, 1, 33}, {"C", 3, 2, 67}, {"D", 8, 1, 13}, {"E", 40, 23, 57}, {"F", 4, 0, 0}};
  for (const auto& c : cases) add_course(c.course, c.total, c.completed);

  auto progress = db_course_progress_map();
  ASSERT_TRUE(progress) << progress.error();
  EXPECT_EQ((*progress)["A"], (Json{{"completed", 1}, {"pct", 50}, {"total", 2}}));
  for (const auto& c : cases)
    EXPECT_EQ((*progress)[c.course],
              (Json{{"completed", c.completed}, {"pct", c.pct}, {"total", c.total}}))
        << c.course;
  // The lower-case title is counted because the SQL comparison is case-sensitive.
  EXPECT_EQ((*progress)["L"]["total"], 1);
  // Uses contains because operator[] on a missing key would insert it and hide the absence.
  EXPECT_FALSE(progress->contains("S"));

  auto counts = db_module_counts_map();
  ASSERT_TRUE(counts);
  EXPECT_EQ((*counts)["A"], 2);
  EXPECT_EQ((*counts)["L"], 1);
  EXPECT_EQ((*counts)["E"], 40);
  EXPECT_FALSE(counts->contains("S"));
}

TEST_F(CourseQueryTest, CoursesReadEveryColumnByItsType) {
  exec_sql(R"SQL(
INSERT INTO courses (id, code, title, credits, year, meetings, assessments, instructors, grade,
  position, term_id, exam_date, color) VALUES
  ('c1', 'BIO', 'biology', 3, 2024, '[{"day":"Mon"}]', 'not json', '{}', 'A-', 1, '7',
   '2024-06-01', '#fff'),
  ('c2', NULL, 'Algebra', NULL, NULL, 'null', NULL, '"x"', NULL, 1, NULL, NULL, NULL),
  ('c0', NULL, 'zeta', 2.5, NULL, NULL, NULL, NULL, NULL, 0, NULL, NULL, NULL);
)SQL");
  auto list = db_list_courses();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]["id"], "c0");
  EXPECT_EQ((*list)[1]["id"], "c2");  // equal positions: upper-case title first
  // The dump lists keys in alphabetical order. The credits were inserted as 3 and print as 3.0
  // because the column is read as a double, and the assessments text that is not JSON shows as [].
  EXPECT_EQ(
      (*list)[2].dump(),
      R"({"assessments":[],"code":"BIO","color":"#fff","credits":3.0,"description":null,)"
      R"("examDate":"2024-06-01","grade":"A-","id":"c1","instructors":{},)"
      R"("meetings":[{"day":"Mon"}],"term":null,"termId":"7","title":"biology","year":2024})");
  // The column holds the JSON text null, which parses and stays null; the SQL NULL in assessments
  // becomes [] instead.
  EXPECT_EQ((*list)[1]["meetings"], nullptr);
  EXPECT_EQ((*list)[1]["assessments"], Json::array());
  EXPECT_EQ((*list)[1]["instructors"], "x");
  EXPECT_EQ((*list)[1]["credits"], nullptr);
  EXPECT_EQ((*list)[0]["credits"], 2.5);

  // A year that is not an integer fails the whole list.
  exec_sql("UPDATE courses SET year = 'soon' WHERE id = 'c2'");
  auto bad = db_list_courses();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("year"), std::string::npos) << bad.error();
}

// Mixes a numeric id, a text id, an empty one, a boolean one, an entry that is no object and an
// empty object; only the first two are usable and may change.
TEST_F(CourseQueryTest, TermsTakeTheirCourseCountsFromLocalCourses) {
  const std::string terms =
      R"([{"id":7,"name":"Fall","courses":5},"plain",{"id":""},{"id":"t9"},{},{"id":true}])";
  ASSERT_TRUE(kv_put("terms.list", terms));
  // No courses: ids become text, no counts are added or changed.
  auto empty = db_terms_summary();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(
      empty->dump(),
      R"([{"courses":5,"id":"7","name":"Fall"},"plain",{"id":""},{"id":"t9"},{},{"id":true}])");

  exec_sql(
      "INSERT INTO courses (id, title, term_id) VALUES ('c1', 'Bio', '7'), ('c2', 'Chem', NULL)");
  // Course c2 has no term and adds to no count. Term 7 drops from the stored 5 to the local 1, and
  // t9, which had no count, gains a 0.
  auto with = db_terms_summary();
  ASSERT_TRUE(with);
  EXPECT_EQ(
      with->dump(),
      R"([{"courses":1,"id":"7","name":"Fall"},"plain",{"id":""},{"courses":0,"id":"t9"},{},{"id":true}])");

  // A stored value that is not a JSON array reads as an empty list, not as an error, and so does a
  // missing key below.
  for (const char* stored : {"not json", R"({"id":1})", ""}) {
    ASSERT_TRUE(kv_put("terms.list", stored));
    EXPECT_EQ(db_terms_summary()->dump(), "[]") << stored;
  }
  ASSERT_TRUE(db_kv_delete("terms.list"));
  EXPECT_EQ(db_terms_summary()->dump(), "[]");
}

// Without rows the answers keep their type, an array for the list and objects for the two maps,
// never null.
TEST_F(CourseQueryTest, EmptyTablesAnswerEmptyValues) {
  EXPECT_EQ(db_list_courses()->dump(), "[]");
  EXPECT_EQ(db_course_progress_map()->dump(), "{}");
  EXPECT_EQ(db_module_counts_map()->dump(), "{}");
}

}  // namespace
}  // namespace orvanta
