/*
 * Checks the term, course and module commands from their arguments to the request sent, the text
 * answered and the local state left behind. A table covers the commands whose request and answer
 * can be compared directly; the other tests script replies on svc_ and then read the "terms.list"
 * entry and the database rows. Offline behaviour is reached by pointing the API base at a local
 * port where no server is expected, and the base is set back when the service is needed again.
 */
#include "app/courses/term_module_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/db/kv.h"
#include "testing/app/command_fixture.h"

namespace orvanta {
namespace {

using cmdtest::call;
using orvanta::testing::Reply;
using testutil::exec_sql;
using testutil::query_text;

class TermModuleCommandTest : public cmdtest::ServiceTest {};

TEST_F(TermModuleCommandTest, ThinCommandsSendTheirRequests) {
  // Each case gives the command, its arguments, the method, path, query and body expected, the
  // reply body, and the answer expected. An empty reply must come back as null, or for delete_term
  // as an object.
  const cmdtest::ThinCommandCase cases[] = {
      {"rename_course", R"({"courseId":"a b/c","title":" T "})", "PATCH", "/courses/a%20b%2Fc", "",
       R"({"code":null,"title":" T "})", R"({"ok":1})", R"({"ok":1})"},
      {"rename_course", R"({"courseId":"c1","code":"","title":""})", "PATCH", "/courses/c1", "",
       R"({"code":"","title":""})", "", "null"},
      {"delete_course", R"({"courseId":"c-1.~_"})", "DELETE", "/courses/c-1.~_", "", "", "not json",
       "null"},
      {"create_module", R"({"id":"m","courseId":"c/1","title":"T","position":-1})", "POST",
       "/modules", "", R"({"courseId":"c/1","id":"m","position":-1,"title":"T"})", "{}", "{}"},
      {"create_modules_bulk", R"({"modules":null})", "POST", "/modules/bulk", "",
       R"({"modules":null})", "[1]", "[1]"},
      {"create_modules_bulk", R"({"modules":[{"x":1}]})", "POST", "/modules/bulk", "",
       R"({"modules":[{"x":1}]})", "  ", "null"},
      {"rename_module", R"({"id":"m 1","title":"New"})", "PATCH", "/modules/m%201", "",
       R"({"title":"New"})", "{}", "{}"},
      {"delete_module", R"({"id":"m"})", "DELETE", "/modules/m", "", "", "", "null"},
      {"create_term", R"({"name":"Fall","startDate":"2024-09-01","endDate":"2024-12-20"})", "POST",
       "/terms", "", R"({"endDate":"2024-12-20","name":"Fall","startDate":"2024-09-01"})",
       R"({"id":"t1"})", R"({"id":"t1"})"},
      {"update_term", R"({"id":"t/1"})", "PATCH", "/terms/t%2F1", "", "{}", "", "null"},
      {"update_term", R"({"id":"t1","name":"","endDate":null})", "PATCH", "/terms/t1", "",
       R"({"name":""})", "{}", "{}"},
      {"archive_term", R"({"id":"t1"})", "POST", "/terms/t1/archive", "", "", "{}", "{}"},
      {"restore_term", R"({"id":"t1"})", "POST", "/terms/t1/restore", "", "", "{}", "{}"},
      {"delete_term", R"({"id":"t 1","mode":"Everything"})", "DELETE", "/terms/t%201",
       "mode=term_only", "", R"({"a":1})", R"({"a":1,"removedCourseIds":[]})"},
  };
  cmdtest::expect_thin_commands(cases);
}

TEST_F(TermModuleCommandTest, ErrorsAndRefusedArguments) {
  // The message is scripted with blanks around it: the text must come out trimmed, with the code
  // in front and the status behind.
  svc_.on("PATCH", "/courses/c",
          Reply::json(409, {{"error", {{"code", "conflict"}, {"message", " taken "}}}}));
  EXPECT_EQ(text_of(call("rename_course", {{"courseId", "c"}, {"title", "t"}})),
            "error: [conflict] taken (409)");
  svc_.on("DELETE", "/modules/m", Reply::empty(500));
  // With no body to take a message from, the error falls back to a general text and the status.
  EXPECT_EQ(text_of(call("delete_module", {{"id", "m"}})), "error: request failed (500)");
  // Counted before the two refused calls, so that the comparison after them shows neither reached
  // the service.
  size_t before = svc_.requests().size();
  EXPECT_EQ(text_of(call("create_module",
                         {{"id", "m"}, {"courseId", "c"}, {"title", "t"}, {"position", 2.5}})),
            "error: invalid args `position` for command `create_module`: invalid type: floating "
            "point `2.5`, expected i64");
  // A match at position 0 checks only the start of the text; the wording after the command name is
  // left open.
  EXPECT_EQ(text_of(call("rename_course", {{"courseId", "c"}, {"code", 5}, {"title", "t"}}))
                .rfind("error: invalid args `code` for command `rename_course`", 0),
            0u);
  EXPECT_EQ(svc_.requests().size(), before);
  set_api_base("http://127.0.0.1:1");
  EXPECT_EQ(text_of(call("delete_course", {{"courseId", "c"}})),
            std::string("error: ") + cmdtest::kNetworkText);
}

TEST_F(TermModuleCommandTest, ListTermsOnlineStoresTheListAndOfflineAnswersIt) {
  svc_.on(
      "GET", "/terms",
      Reply::json(200, {{"terms", {{{"id", 7}, {"name", "Fall"}}, {{"id", "t2"}}}}, {"other", 1}}));
  // The extra key "other" is dropped from the answer, while the numeric id 7 stays a number as
  // long as the reply is the source.
  EXPECT_EQ(text_of(call("list_terms", Json::object())),
            R"({"terms":[{"id":7,"name":"Fall"},{"id":"t2"}]})");
  // The cache holds the bare array, without the "terms" object that the answer puts around it.
  EXPECT_EQ(*kv_get("terms.list"),
            std::optional<std::string>(R"([{"id":7,"name":"Fall"},{"id":"t2"}])"));

  // Offline (a service error counts too): the stored list with ids as text and course counts.
  exec_sql("INSERT INTO courses (id, title, term_id) VALUES ('c1', 'Bio', '7')");
  svc_.on("GET", "/terms", Reply::json(500, Json::object()));
  // From the cache the id 7 becomes the text "7", which is how it meets the term_id of course c1
  // and counts 1. No course belongs to t2, so it counts 0.
  EXPECT_EQ(text_of(call("list_terms", Json::object())),
            R"({"terms":[{"courses":1,"id":"7","name":"Fall"},{"courses":0,"id":"t2"}]})");
  set_api_base("http://127.0.0.1:1");
  // A request that never reaches a service must give the same answer as the 500 above.
  EXPECT_EQ(text_of(call("list_terms", Json::object())),
            R"({"terms":[{"courses":1,"id":"7","name":"Fall"},{"courses":0,"id":"t2"}]})");

  // An empty stored list gives the request's own error.
  for (const char* stored : {"[]", "{}", "nope"}) {
    // An empty array, a value that is not an array and a text that is not JSON all leave no terms
    // to offer, so the network error comes through.
    ASSERT_TRUE(kv_put("terms.list", stored));
    EXPECT_EQ(text_of(call("list_terms", Json::object())),
              std::string("error: ") + cmdtest::kNetworkText);
  }
  set_api_base(svc_.base_url());
  for (const char* reply : {"[1]", "", R"({"x":1})", R"({"terms":{}})"}) {
    // None of these replies holds a "terms" array, yet all are successes: the answer is an empty
    // list, and the cache, still "nope" from the loop above, becomes [].
    svc_.on("GET", "/terms", Reply::text(200, reply, "application/json"));
    EXPECT_EQ(text_of(call("list_terms", Json::object())), R"({"terms":[]})") << reply;
    EXPECT_EQ(*kv_get("terms.list"), std::optional<std::string>("[]"));
  }
}

TEST_F(TermModuleCommandTest, ChangedTermsAreUpsertedIntoTheCachedList) {
  // The list holds the id a twice and an entry that is not an object, to show which entries an
  // upsert touches.
  ASSERT_TRUE(kv_put("terms.list", R"([{"id":"a","v":1},"x",{"id":"b","v":1},{"id":"a","v":2}])"));
  // The returned term takes the place of the first a entry as a whole, so its v is gone; the
  // second a entry stays.
  svc_.on("POST", "/terms/a/archive", Reply::json(200, {{"id", "a"}, {"archived", true}}));
  ASSERT_FALSE(call("archive_term", {{"id", "a"}}).is_error());
  // The id 9 is not in the list yet, so this term goes to the end.
  svc_.on("POST", "/terms", Reply::json(200, {{"id", 9}}));
  ASSERT_FALSE(
      call("create_term", {{"name", "n"}, {"startDate", "s"}, {"endDate", "e"}}).is_error());
  // A reply without an id cannot be matched to an entry. The command still succeeds and the list
  // stays as it is.
  svc_.on("POST", "/terms/b/restore", Reply::json(200, {{"name", "no id"}}));
  ASSERT_FALSE(call("restore_term", {{"id", "b"}}).is_error());
  svc_.on("PATCH", "/terms/b", Reply::json(500, Json::object()));
  ASSERT_TRUE(call("update_term", {{"id", "b"}, {"name", "x"}}).is_error());
  // The refused update must leave no trace either: b still has v 1 and no name.
  EXPECT_EQ(*kv_get("terms.list"),
            std::optional<std::string>(
                R"([{"archived":true,"id":"a"},"x",{"id":"b","v":1},{"id":"a","v":2},{"id":9}])"));
}

TEST_F(TermModuleCommandTest, DeleteTermInEachMode) {
  // Courses c1 and c2 belong to the term to be deleted and c3 to another. A module, document and
  // artifact hang from c1 and from c3, so both the removal and its limits can be seen.
  exec_sql(R"SQL(
INSERT INTO courses (id, title, term_id) VALUES ('c1', 'A', 't/1'), ('c2', 'B', 't/1'),
  ('c3', 'C', 'other');
INSERT INTO modules (id, course_id, title) VALUES ('m1', 'c1', 'M'), ('m3', 'c3', 'M');
INSERT INTO documents (id, module_id) VALUES ('d1', 'm1'), ('d3', 'm3');
INSERT INTO artifacts (module_id, kind) VALUES ('m1', 'quiz'), ('m3', 'quiz');
)SQL");
  // The term stands in the list twice, and both entries must go. The numeric id 5 waits for the
  // second deletion below.
  ASSERT_TRUE(kv_put("terms.list", R"([{"id":"t/1"},{"id":5},{"id":"keep"},{"id":"t/1"}])"));

  // A refused request changes nothing.
  svc_.on("DELETE", "/terms/t%2F1", Reply::json(500, Json::object()));
  EXPECT_EQ(text_of(call("delete_term", {{"id", "t/1"}, {"mode", "everything"}})),
            "error: request failed (500)");
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM courses"), "3");

  // The service names a removed course of its own, zz, which the ids found locally must replace;
  // its other key s is kept.
  svc_.on("DELETE", "/terms/t%2F1", Reply::json(200, {{"removedCourseIds", {"zz"}}, {"s", 1}}));
  auto r = call("delete_term", {{"id", "t/1"}, {"mode", "everything"}});
  EXPECT_EQ(text_of(r), R"({"removedCourseIds":["c1","c2"],"s":1})");
  EXPECT_EQ(svc_.last("DELETE", "/terms/t%2F1").query, "mode=everything");
  // The whole chain below c1 and c2 is gone, while c3 keeps its module, document and artifact.
  EXPECT_EQ(query_text("SELECT group_concat(id) FROM courses"), "c3");
  EXPECT_EQ(query_text("SELECT group_concat(id) FROM modules"), "m3");
  EXPECT_EQ(query_text("SELECT group_concat(id) FROM documents"), "d3");
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM artifacts"), "1");
  EXPECT_EQ(*kv_get("terms.list"), std::optional<std::string>(R"([{"id":5},{"id":"keep"}])"));

  // 404 is success; a numeric cached id matches its text; term_only detaches.
  svc_.on("DELETE", "/terms/5", Reply::json(404, Json::object()));
  // Moves the one remaining course, c3, into the term about to be deleted.
  exec_sql("UPDATE courses SET term_id = '5'");
  EXPECT_EQ(text_of(call("delete_term", {{"id", "5"}, {"mode", "term_only"}})),
            R"({"coursesDeleted":0,"removedCourseIds":[],"status":"deleted"})");
  // The course row is still there with its term cleared, which is why no removed ids were answered
  // above.
  EXPECT_EQ(query_text("SELECT term_id FROM courses"), "<null>");
  EXPECT_EQ(*kv_get("terms.list"), std::optional<std::string>(R"([{"id":"keep"}])"));

  // The reply is valid JSON but no object, so the plain "deleted" answer takes its place. The
  // empty mode acts as term_only.
  svc_.on("DELETE", "/terms/keep", Reply::text(200, "[1,2]", "application/json"));
  EXPECT_EQ(text_of(call("delete_term", {{"id", "keep"}, {"mode", ""}})),
            R"({"removedCourseIds":[],"status":"deleted"})");
  svc_.on("DELETE", "/terms/gone", Reply::empty(204));
  // With no cached list at all, the local step must still succeed, and it leaves an empty array
  // behind.
  ASSERT_TRUE(db_kv_delete("terms.list"));
  EXPECT_EQ(text_of(call("delete_term", {{"id", "gone"}, {"mode", "everything"}})),
            R"({"removedCourseIds":[],"status":"deleted"})");
  EXPECT_EQ(*kv_get("terms.list"), std::optional<std::string>("[]"));
}

TEST_F(TermModuleCommandTest, DeleteTermLocalStepIsAllOrNothing) {
  exec_sql("INSERT INTO courses (id, title, term_id) VALUES ('c1', 'A', 't'), ('c2', 'B', 't')");
  ASSERT_TRUE(kv_put("terms.list", R"([{"id":"t"}])"));
  // The second course's documents cannot be deleted: nothing of the local step may stay.
  exec_sql("INSERT INTO modules (id, course_id, title) VALUES ('m2', 'c2', 'M')");
  exec_sql("INSERT INTO documents (id, module_id) VALUES ('d2', 'm2')");
  // Aborts the deletion of any document, so the local step fails at d2, which hangs from c2
  // through m2.
  exec_sql(
      "CREATE TRIGGER keep_docs BEFORE DELETE ON documents BEGIN SELECT RAISE(ABORT, 'no'); END");
  svc_.on("DELETE", "/terms/t", Reply::json(200, Json::object()));
  // The service has already deleted the term, so the command reports success, with no course
  // removed locally.
  EXPECT_EQ(text_of(call("delete_term", {{"id", "t"}, {"mode", "everything"}})),
            R"({"removedCourseIds":[]})");
  // Course c1 has no documents and could have gone by itself; finding both courses and the cached
  // term shows that the step was rolled back as one.
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM courses"), "2");
  EXPECT_EQ(*kv_get("terms.list"), std::optional<std::string>(R"([{"id":"t"}])"));
}

}  // namespace
}  // namespace orvanta
