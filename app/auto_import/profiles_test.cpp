/*
 * Runs the profile build against a test database and a fake service, with a clock the test moves
 * by hand, and checks the stored record's format and the term weights. The fixture's rows and
 * replies mix valid items with ones the build must skip. The long test is one sequence: each build
 * works on the record left by the one before, and the request counts add up across them.
 */
#include "app/auto_import/profiles.h"

#include <gtest/gtest.h>

#include <atomic>

#include "app/auto_import/auto_import_control.h"
#include "app/auto_import/records.h"
#include "app/db/kv.h"
#include "testing/app/command_fixture.h"

namespace orvanta::auto_import {
namespace {

using orvanta::testing::Reply;
using testutil::exec_sql;

class ProfilesTest : public cmdtest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The clock function captures this fixture, so TearDown has to remove it before the fixture is
    // destroyed.
    control::set_clock([this] { return clock_.load(); });
    // The rows cover the skip rules: c1 has a blank description and a number among its
    // instructors, c2 an empty code, and c3 only a syllabus module in odd case and spacing.
    exec_sql(R"(INSERT INTO courses (id, code, title, description, instructors, position) VALUES
      ('c1', 'MATH 101', 'Calculus', '  ', '["Ada", 5, "Bo"]', 0),
      ('c2', '', 'Biology', 'Cells and life', NULL, 1),
      ('c3', 'SYL', 'Only syllabus', NULL, NULL, 2);
      INSERT INTO modules (id, course_id, title, position) VALUES
      ('42', 'c1', 'Limits', 0), ('m2', 'c1', 'Derivatives', 1),
      ('b1', 'c2', 'Cells', 0), ('s1', 'c3', '  COURSE SYLLABUS ', 0);
      INSERT INTO documents (id, module_id, filename, material_title) VALUES
      ('d1', 'm2', 'w1.pdf', 'Week 1');)");
    // The numeric moduleId 42 must meet the text id '42' in the database. The objective without
    // text and the module with a null id must be ignored.
    svc_.on("GET", "/courses/c1/concepts",
            Reply::json(200, Json::parse(R"({"objectives":[{"text":"Differentiate"},{"x":1}],
              "modules":[{"moduleId":42,"concepts":[{"name":"Limits","description":"Approach"},
              {"name":"Derivatives","objective":"Differentiate"}]},{"moduleId":null}]})")));
    svc_.on("GET", "/courses/c2/concepts", Reply::json(200, {{"objectives", {{{"text", "Bio"}}}}}));
  }
  void TearDown() override {
    control::set_clock(nullptr);
    ServiceTest::TearDown();
  }
  // Includes c3, so an unwanted request for the syllabus-only course would change the total.
  size_t gets() {
    return svc_.count("GET", "/courses/c1/concepts") + svc_.count("GET", "/courses/c2/concepts") +
           svc_.count("GET", "/courses/c3/concepts");
  }
  // Starts far more than 12 hours after zero, so the empty record of the first build counts as
  // stale.
  std::atomic<std::int64_t> clock_{1'000'000'000'000};
};

TEST_F(ProfilesTest, BuildsFromDatabaseAndServiceAndRefreshesAfter12Hours) {
  auto first = auto_import_build_profiles();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(gets(), 2u);  // one per kept course, none for the syllabus-only course
  EXPECT_EQ(first[0].label, "MATH 101 \xC2\xB7 Calculus");
  EXPECT_EQ(first[0].course.instructors, (std::vector<std::string>{"Ada", "Bo"}));
  EXPECT_EQ(first[0].course.objectives, (std::vector<std::string>{"Differentiate"}));
  ASSERT_EQ(first[0].course.modules.size(), 2u);
  EXPECT_EQ(first[0].course.modules[0].text, "Limits. Approach. Derivatives. Differentiate");
  // This module has no concepts, so its text begins with the newline that otherwise separates
  // concepts from documents.
  EXPECT_EQ(first[0].course.modules[1].text, "\nWeek 1\nw1.pdf\n");
  EXPECT_EQ(first[1].label, "Biology");
  EXPECT_EQ(first[1].course.code, std::nullopt);
  EXPECT_EQ(first[1].course.objectives, (std::vector<std::string>{"Bio", "Cells and life"}));
  // With neither concepts nor documents the text is absent, not an empty string.
  EXPECT_EQ(first[1].course.modules[0].text, std::nullopt);
  EXPECT_EQ(first[1].module_ids,
            (std::vector<std::pair<std::string, std::string>>{{"b1", "Cells"}}));

  clock_ += 43'200'000 - 60'000;  // 11 h 59 min
  (void)auto_import_build_profiles();
  EXPECT_EQ(gets(), 2u);

  // At 12 hours every kept course is fetched again; offline, the old entries stay.
  clock_ += 60'000;
  svc_.clear_routes();
  svc_.on("GET", "/courses/c1/concepts", Reply::json(503, Json::object()));
  svc_.on("GET", "/courses/c2/concepts", Reply::json(503, Json::object()));
  auto offline = auto_import_build_profiles();
  // Two more requests on top of the first two: both courses were tried again although both calls
  // fail.
  EXPECT_EQ(gets(), 4u);
  EXPECT_EQ(offline[0].course.modules[0].text, "Limits. Approach. Derivatives. Differentiate");
  EXPECT_EQ(offline[1].course.objectives, (std::vector<std::string>{"Bio", "Cells and life"}));
  auto stored = decode_profiles(kv_get(kProfilesKey)->value());
  // The time moves on even after failed calls, so the old entries now count as fresh for another
  // 12 hours.
  EXPECT_EQ(stored.fetched_ms, clock_.load());
  EXPECT_EQ(stored.courses.size(), 2u);

  // A course without a stored entry makes the next build refresh at once.
  exec_sql(
      "INSERT INTO courses (id, title, position) VALUES ('c4', 'New', 3);"
      "INSERT INTO modules (id, course_id, title) VALUES ('n1', 'c4', 'Intro');");
  (void)auto_import_build_profiles();
  // The missing entry for c4 refreshes all the courses, so c1 and c2 add two to the four. gets()
  // leaves c4 out, hence its own check.
  EXPECT_EQ(gets(), 6u);
  EXPECT_EQ(svc_.count("GET", "/courses/c4/concepts"), 1u);
}

TEST_F(ProfilesTest, StoredRecordShapes) {
  EXPECT_EQ(encode_profiles({5, {{"c", {{"o"}, {{"m", "t"}}}}}}),
            R"({"fetched_ms":5,"courses":{"c":[["o"],{"m":"t"}]}})");
  // In turn: no time, no courses, an entry with one element instead of two, a repeated field, and
  // text after the end. Each must empty the whole record, not just lose the bad part.
  for (const char* bad :
       {R"({"courses":{}})", R"({"fetched_ms":1})", R"({"fetched_ms":1,"courses":{"c":[["o"]]}})",
        R"({"fetched_ms":1,"fetched_ms":2,"courses":{}})", R"({"fetched_ms":1,"courses":{}} x)"}) {
    SCOPED_TRACE(bad);
    auto p = decode_profiles(bad);
    EXPECT_EQ(p.fetched_ms, 0);
    EXPECT_TRUE(p.courses.empty());
  }
  // ln(8 / 2) for the counted term, ln(8 + 1) for an unseen one, and ln 2 when there are no
  // documents.
  auto w = auto_import_idf_weights({{{"t", 2}}, 8});
  EXPECT_NEAR(w.weights["t"], 1.3863f, 1e-4);
  EXPECT_NEAR(w.unseen_weight, 2.1972f, 1e-4);
  EXPECT_NEAR(auto_import_idf_weights({}).unseen_weight, 0.6931f, 1e-4);
}

}  // namespace
}  // namespace orvanta::auto_import
