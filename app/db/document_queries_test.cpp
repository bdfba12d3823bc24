#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/db/db_queries.h"
#include "testing/app/db_fixture.h"

namespace orvanta {
namespace {

using testutil::exec_sql;
using testutil::query_text;

class DocumentQueryTest : public testutil::DbTest {};

TEST_F(DocumentQueryTest, CurrentDocumentsAndReplacements) {
  exec_sql(R"SQL(
INSERT INTO documents (id, module_id, material_id, material_title, filename, material_pos,
  created_at, size_bytes, page_count, replaces_id, status) VALUES
  ('b', 'm', 'mat', 'Week 1', 'w1.pdf', 0, '2024-02-01', 2048, 12, NULL, 'ready'),
  ('a', 'm', NULL, NULL, NULL, 0, NULL, NULL, NULL, NULL, NULL),
  ('c', 'm', NULL, NULL, 'later.pdf', 1, '2023-01-01', NULL, NULL, NULL, NULL),
  ('r', 'm', NULL, 'Week 1 v2', 'w1b.pdf', 0, '2024-03-01', NULL, NULL, 'b', 'processing'),
  ('loose', NULL, NULL, NULL, 'own.pdf', 0, NULL, NULL, NULL, NULL, NULL),
  ('x', 'file-', NULL, NULL, NULL, 0, NULL, NULL, NULL, NULL, NULL);
)SQL");
  auto docs = db_module_documents_list("m");
  ASSERT_TRUE(docs) << docs.error();
  ASSERT_EQ(docs->size(), 3u);
  // Equal positions order by created_at, NULL first; the replacement is not listed.
  EXPECT_EQ((*docs)[0]["id"], "a");
  EXPECT_EQ((*docs)[2]["id"], "c");
  EXPECT_EQ((*docs)[1].dump(),
            R"({"createdAt":"2024-02-01","errorReason":null,"filename":"w1.pdf","id":"b",)"
            R"("materialId":"mat","materialKind":null,"materialTitle":"Week 1","mime":null,)"
            R"("pageCount":12,"refineStatus":null,"sizeBytes":2048,"sourceUrl":null,)"
            R"("status":"ready","updatedAt":null})");

  EXPECT_EQ((*db_module_documents_list("file-loose"))[0]["filename"], "own.pdf");
  EXPECT_EQ((*db_module_documents_list("file-"))[0]["id"], "x");
  EXPECT_EQ(db_module_documents_list("file-b")->dump(), "[]");  // belongs to a module
  EXPECT_EQ(db_module_documents_list("none")->dump(), "[]");

  auto reps = db_module_replacements_list("m");
  ASSERT_TRUE(reps);
  EXPECT_EQ(
      reps->dump(),
      R"([{"createdAt":"2024-03-01","errorReason":null,"filename":"w1b.pdf","id":"r",)"
      R"("materialTitle":"Week 1 v2","replacesId":"b","status":"processing","updatedAt":null}])");
  EXPECT_EQ(db_module_replacements_list("file-loose")->dump(), "[]");

  // One unreadable row fails the whole list.
  exec_sql("UPDATE documents SET size_bytes = 'big' WHERE id = 'a'");
  EXPECT_FALSE(db_module_documents_list("m"));
}

TEST_F(DocumentQueryTest, MaterialNotes) {
  exec_sql(
      "INSERT INTO material_notes VALUES ('m1', 'brief'), ('m1', 'detailed'), ('m2', 'brief')");
  auto notes = db_material_notes_list();
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->size(), 3u);
  Json want = {{"materialId", "m1"}, {"mode", "detailed"}};
  EXPECT_NE(std::find(notes->begin(), notes->end(), want), notes->end()) << notes->dump();
}

TEST_F(DocumentQueryTest, UpsertModulesUpdatesInPlaceAndSkipsIncompleteElements) {
  exec_sql(
      "INSERT INTO modules (id, course_id, title, position, created_at) VALUES "
      "('m1', 'c', 'Old', 1, '2024-01-01')");
  Json input = Json::parse(R"([
    {"id": "m1", "courseId": "c", "title": "New", "position": 4},
    {"id": "m2", "courseId": 7, "title": "Seven", "position": 2.0},
    {"id": "m3", "courseId": "c", "position": -3},
    {"courseId": "c", "title": "no id"},
    {"id": "m4", "courseId": "", "title": "no course"},
    "not an object",
    {"id": "m5", "courseId": "c", "title": "first"},
    {"id": "m5", "courseId": "c", "title": "second", "extra": true}
  ])");
  auto r = db_upsert_modules_body(input);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(
      query_text(
          "SELECT title || '|' || position || '|' || created_at FROM modules WHERE id = 'm1'"),
      "New|4|2024-01-01");
  EXPECT_EQ(query_text("SELECT course_id || '|' || position FROM modules WHERE id = 'm2'"), "7|0");
  EXPECT_EQ(query_text("SELECT title || '|' || position FROM modules WHERE id = 'm3'"), "|-3");
  EXPECT_EQ(query_text("SELECT title FROM modules WHERE id = 'm5'"), "second");
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM modules"), "4");
}

TEST_F(DocumentQueryTest, UpsertModulesWritesAllOrNothing) {
  EXPECT_EQ(*db_upsert_modules_body(Json::object()), nullptr);
  EXPECT_EQ(*db_upsert_modules_body(Json::array()), nullptr);
  exec_sql(
      "CREATE TRIGGER refuse BEFORE INSERT ON modules WHEN NEW.id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = db_upsert_modules_body(Json::parse(
      R"([{"id":"ok","courseId":"c","title":"t"},{"id":"bad","courseId":"c","title":"t"}])"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused");
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM modules"), "0");
  // The connection is out of the transaction again.
  EXPECT_TRUE(db_upsert_modules_body(Json::parse(R"([{"id":"ok","courseId":"c"}])")));
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM modules"), "1");
}

}  // namespace
}  // namespace orvanta
