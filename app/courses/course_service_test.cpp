/*
 * Drives the per-course commands through a CommandCaller against a scripted service, then checks
 * the request that went out and the courses row left in the local database. The fixture stores a
 * session, binds the commands and inserts one course, so each test begins from the same row. The
 * first test follows accepted changes into the row, the second follows refused ones, and the third
 * covers profiles, syllabus data and file parsing, where requests and answers are compared without
 * reading the row.
 */
#include "app/courses/course_service.h"

#include <gtest/gtest.h>

#include "app/courses/course_mirror_commands.h"
#include "testing/app/service_fixture.h"

namespace orvanta::courses {
namespace {

using testutil::exec_sql;
using testutil::query_text;
using testutil::Reply;

class CourseServiceTest : public testutil::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The first value is the access token, which the requests below must carry as "Bearer acc".
    stored_session("acc", "ref");
    bind_course_mirror_commands(caller);
    // The id holds a slash so that the paths prove the encoding: sent raw, a/b would become two
    // path segments instead of a%2Fb. The colour starts as "old" so that a later write shows.
    exec_sql("INSERT INTO courses (id, title, color) VALUES ('a/b', 'T', 'old')");
  }
  testutil::CommandCaller caller;
};

// Six fields go through the table of cases and the seventh, the schedule, is checked after it
// because its stored value comes from the reply and not from the arguments.
TEST_F(CourseServiceTest, TheSevenFieldsReachTheServiceAndTheLocalRow) {
  svc.on("PUT", "/courses/a%2Fb/*", Reply::json(200, nlohmann::json::object()));
  struct Case {
    const char* command;
    const char* args;  // besides courseId
    const char* path;  // after /courses/a%2Fb/
    const char* body;
    const char* column;
    const char* stored;
  } cases[] = {
      {"set_course_credits", R"({"credits":3})", "credits", R"({"credits":3.0})", "credits", "3.0"},
      {"set_course_credits", R"({})", "credits", R"({"credits":null})", "credits", "<null>"},
      {"set_course_grade", R"({"grade":"A-"})", "grade", R"({"grade":"A-"})", "grade", "A-"},
      {"set_course_assessments", R"({"assessments":{"b":1, "a":[2, 3]}})", "assessments",
       R"({"assessments":{"a":[2,3],"b":1}})", "assessments", R"({"a":[2,3],"b":1})"},
      {"set_course_assessments", R"({"assessments":null})", "assessments",
       R"({"assessments":null})", "assessments", "null"},
      {"set_course_assessments", R"({"assessments":"x\"y"})", "assessments",
       R"({"assessments":"x\"y"})", "assessments", R"("x\"y")"},
      {"set_course_color", R"({"color":"#fff"})", "color", R"({"color":"#fff"})", "color", "#fff"},
      {"set_course_exam_date", R"({"examDate":"2026-06-01"})", "exam-date",
       R"({"examDate":"2026-06-01"})", "exam_date", "2026-06-01"},
      {"set_course_term", R"({"termId":"t9"})", "term", R"({"termId":"t9"})", "term_id", "t9"},
  };
  for (const auto& c : cases) {
    Json args = Json::parse(c.args);
    // Added here so that the argument texts in the table hold just the field under test.
    args["courseId"] = "a/b";
    auto r = caller.call(c.command, args);
    ASSERT_FALSE(r.is_error()) << c.command << ": " << r.error_text();
    EXPECT_TRUE(r.json().is_null()) << c.command;
    auto req = svc.last("PUT", std::string("/courses/a%2Fb/") + c.path);
    // Bodies are compared as text, so number form and key order count: credits 3 must leave as
    // 3.0, and assessments given as b then a must leave as a then b.
    EXPECT_EQ(req.body, c.body) << c.command;
    EXPECT_EQ(req.header("authorization"), "Bearer acc");
    // The expected text tells two kinds of null apart. Credits left out become SQL NULL, read back
    // as <null>, while a null assessments value is stored as the JSON text null.
    EXPECT_EQ(query_text(std::string("SELECT ") + c.column + " FROM courses WHERE id='a/b'"),
              c.stored)
        << c.command;
  }
  // The schedule stores what the service answers, and answers it whole.
  svc.on("PUT", "/courses/a%2Fb/schedule",
         Reply::json(200, {{"meetings", {{"day", "Mon"}}}, {"ok", true}}));
  // The request says Tue and the scripted reply says Mon, so finding Mon in the row proves that
  // the reply was stored.
  auto s =
      caller.call("set_course_schedule", {{"courseId", "a/b"}, {"meetings", {{"day", "Tue"}}}});
  ASSERT_FALSE(s.is_error()) << s.error_text();
  EXPECT_EQ(s.json()["ok"], true);
  EXPECT_EQ(query_text("SELECT meetings FROM courses WHERE id='a/b'"), R"({"day":"Mon"})");
  svc.on("PUT", "/courses/a%2Fb/schedule", Reply::empty(200));
  // An empty reply carries no meetings to store: the command answers null and Mon from the
  // previous call must survive, although null was sent.
  auto empty = caller.call("set_course_schedule", {{"courseId", "a/b"}, {"meetings", nullptr}});
  EXPECT_TRUE(empty.json().is_null());
  EXPECT_EQ(query_text("SELECT meetings FROM courses WHERE id='a/b'"), R"({"day":"Mon"})");
}

TEST_F(CourseServiceTest, RefusalsLeaveTheRowExceptForTheColour) {
  svc.on("PUT", "/courses/a%2Fb/*", Reply::json(403, {{"code", "forbidden"}, {"message", "no"}}));
  auto g = caller.call("set_course_grade", {{"courseId", "a/b"}, {"grade", "B"}});
  ASSERT_TRUE(g.is_error());
  // The inserted row has no grade, so coalesce turns an untouched column into "none"; a stored B
  // would show here.
  EXPECT_EQ(query_text("SELECT coalesce(grade, 'none') FROM courses WHERE id='a/b'"), "none");
  auto c = caller.call("set_course_color", {{"courseId", "a/b"}, {"color", "red"}});
  ASSERT_TRUE(c.is_error());
  // The colour is kept locally even when the service answers 403, so the row moves from "old" to
  // "red" while the caller still gets the error.
  EXPECT_EQ(query_text("SELECT color FROM courses WHERE id='a/b'"), "red");
  auto bad = caller.call("set_course_credits", {{"courseId", "a/b"}, {"credits", "three"}});
  ASSERT_TRUE(bad.is_error());
  // Text in place of a number is refused while the arguments are read, so no request may have gone
  // out.
  EXPECT_EQ(svc.count("PUT", "/courses/a%2Fb/credits"), 0u);
  auto missing = caller.call("set_course_assessments", {{"courseId", "a/b"}});
  ASSERT_TRUE(missing.is_error());
  // A missing assessments key is an error, unlike an explicit null, which the first test sends and
  // stores.
  EXPECT_NE(missing.error_text().find("missing required key assessments"), std::string::npos);
  // No local row, no database: the service still gets the value and the call succeeds.
  svc.on("PUT", "/courses/zz/grade", Reply::json(200, nlohmann::json::object()));
  // The service accepts the grade for a course the database does not hold. The count below shows
  // that the local step does not insert a row for it.
  EXPECT_FALSE(caller.call("set_course_grade", {{"courseId", "zz"}, {"grade", "A"}}).is_error());
  EXPECT_EQ(query_text("SELECT count(*) FROM courses WHERE id='zz'"), "0");
}

TEST_F(CourseServiceTest, ProfilesMetaProgressAndParsing) {
  svc.on("PUT", "/courses/a%2Fb/study-profile", Reply::empty(200));
  svc.on("GET", "/courses/a%2Fb/study-profile", Reply::json(200, {{"profile", "p"}}));
  svc.on("PUT", "/courses/a%2Fb/syllabus-meta", Reply::json(200, {{"saved", 1}}));
  svc.on("GET", "/courses/schedule-progress", Reply::json(200, {{"c1", 0.5}}));
  EXPECT_TRUE(caller.call("set_course_study_profile", {{"courseId", "a/b"}, {"profile", ""}})
                  .json()
                  .is_null());
  // An empty profile is a value of its own and is sent as such, not dropped.
  EXPECT_EQ(svc.last("PUT", "/courses/a%2Fb/study-profile").body, R"({"profile":""})");
  EXPECT_EQ(caller.call("get_course_study_profile", {{"courseId", "a/b"}}).json()["profile"], "p");
  EXPECT_EQ(caller.call("set_course_syllabus_meta", {{"courseId", "a/b"}, {"meta", nullptr}})
                .json()["saved"],
            1);
  // The meta value is the whole request body, with no object around it, so null travels as the
  // bare text null. Leaving the key out is refused on the next line.
  EXPECT_EQ(svc.last("PUT", "/courses/a%2Fb/syllabus-meta").body, "null");
  EXPECT_TRUE(caller.call("set_course_syllabus_meta", {{"courseId", "a/b"}}).is_error());
  EXPECT_EQ(caller.call("get_schedule_progress").json()["c1"], 0.5);
  EXPECT_TRUE(
      caller.call("set_course_study_profile", {{"courseId", "a/b"}, {"profile", 5}}).is_error());

  svc.on("POST", "/courses/syllabus-meta", Reply::json(200, {{"meta", 1}}));
  // A successful reply of nothing but blanks must be read as null, not as malformed JSON.
  svc.on("POST", "/courses/syllabus", Reply::text(200, "  "));
  svc.on("POST", "/courses/parse", Reply::json(200, {{"courses", nlohmann::json::array()}}));
  // A file may be given as an object or as an array in the order data, mime, filename. Both must
  // leave as objects, and the unknown key x must be gone.
  auto meta = caller.call(
      "parse_syllabus_meta",
      {{"files",
        {{{"data", "QQ=="}, {"mime", "application/pdf"}, {"filename", "s.pdf"}, {"x", 1}},
         {"ZA==", "text/plain", "b.txt"}}},
       {"language", " "}});
  ASSERT_FALSE(meta.is_error()) << meta.error_text();
  EXPECT_EQ(svc.last("POST", "/courses/syllabus-meta").json(),
            nlohmann::json::parse(
                R"({"files":[{"data":"QQ==","filename":"s.pdf","mime":"application/pdf"},
              {"data":"ZA==","filename":"b.txt","mime":"text/plain"}],"language":" "})"));
  EXPECT_TRUE(caller.call("parse_syllabus", {{"files", nlohmann::json::array()}, {"language", ""}})
                  .json()
                  .is_null());
  // An empty language is left out of the body, whereas the single blank sent above is kept.
  EXPECT_EQ(svc.last("POST", "/courses/syllabus").body, R"({"files":[]})");
  EXPECT_FALSE(caller.call("parse_course_list", {{"files", nlohmann::json::array()}}).is_error());
  // Each case pins the whole error text: a null field, an array of two elements where three are
  // needed, and an object without filename.
  struct Bad {
    Json args;
    const char* error;
  } bad[] = {
      {{{"files", {{{"data", nullptr}, {"mime", "m"}, {"filename", "f"}}}}},
       "invalid args `files` for command `parse_course_list`: invalid type: null, expected a "
       "string"},
      {Json::parse(R"({"files":[["d","m"]]})"),
       "invalid args `files` for command `parse_course_list`: invalid length 2, expected struct "
       "ParseFile with 3 elements"},
      {{{"files", {{{"data", "d"}, {"mime", "m"}}}}},
       "invalid args `files` for command `parse_course_list`: missing field `filename`"},
  };
  for (const auto& b : bad) {
    auto r = caller.call("parse_course_list", b.args);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error_text(), b.error);
  }
  // The one request is the accepted call with an empty file list; the three bad ones must not add
  // to it.
  EXPECT_EQ(svc.count("POST", "/courses/parse"), 1u);
}

}  // namespace
}  // namespace orvanta::courses
