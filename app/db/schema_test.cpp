/*
 * Checks the schema by opening databases of several shapes and looking at their columns, kv rows
 * and errors. The fresh case inspects the guest scope without opening one itself; others write a
 * file with make_scope_db and then call db_open, which has to migrate it. Opening the same scope a
 * second time shows which steps run once and which repeat. Cursor values such as 917, 77 and 55
 * are ones the migration never writes, so a reset to 0 is visible.
 */
#include "app/db/schema.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "app/db/kv.h"
#include "app/db/local_db.h"
#include "testing/app/db_fixture.h"
#include "testing/process/process.h"

namespace orvanta {
namespace {

using testutil::exec_sql;
using testutil::query_text;

// Expected columns of a new database, compared element by element, so order counts: the batch's
// columns come first, then the added ones in the order of the migration lists. In courses, term_id
// therefore follows position. A new column has to be entered here at the matching place.
const std::map<std::string, std::vector<std::string>> kCurrentColumns = {
    {"courses",
     {"id", "code", "title", "description", "credits", "term", "year", "meetings", "assessments",
      "grade", "instructors", "position", "term_id", "exam_date", "color"}},
    {"modules", {"id", "course_id", "title", "position", "created_at"}},
    {"documents",
     {"id", "module_id", "material_id", "filename", "status", "material_title", "material_kind",
      "material_pos", "mime", "source_url", "refine_status", "error_reason", "updated_at",
      "size_bytes", "page_count", "created_at", "replaces_id"}},
    {"artifacts", {"module_id", "kind"}},
    {"quiz_scores", {"set_id", "module_id", "best_pct", "taken_at", "pending"}},
    {"doc_cache", {"doc_id", "local_path", "content_text"}},
    {"artifact_cache", {"kind", "set_id", "module_id", "content", "media_path"}},
    {"recent_materials_cache", {"id", "payload", "fetched_at"}},
    {"material_notes", {"material_id", "mode"}},
    {"kv", {"key", "value"}},
    {"card_progress",
     {"card_id", "set_id", "mastered", "pending", "ease_factor", "interval_days", "repetitions",
      "due_at", "fsrs"}},
    {"set_meta", {"set_id", "module_id", "kind", "item_count", "name"}},
    {"conversations",
     {"id", "title", "scope_kind", "scope_id", "scope_title", "preview", "created_at", "updated_at",
      "pinned_at"}},
    {"chat_messages",
     {"id", "conversation_id", "role", "content", "created_at", "vote", "unverified", "verified",
      "confidence", "confidence_reason"}},
};

std::vector<std::string> columns_of(const std::string& table) {
  std::vector<std::string> out;
  auto g = db_lock();
  EXPECT_TRUE(g);
  auto st = sql::Statement::prepare(g->conn(), "SELECT name FROM pragma_table_info(?1)");
  EXPECT_TRUE(st);
  (void)st->bind_text(1, table);
  while (true) {
    auto r = st->step();
    if (!r || !*r) break;
    out.push_back(*st->text(0));
  }
  return out;
}

// One line per schema object, for comparing two moments. The sort fixes the order, and COALESCE is
// needed because the indexes SQLite makes for primary keys have a NULL sql, which would turn the
// whole line into NULL. ADD COLUMN changes a table's stored sql, so an added column shows up in
// the dump.
std::string schema_dump() {
  std::string out;
  auto g = db_lock();
  auto st = sql::Statement::prepare(
      g->conn(),
      "SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master "
      "ORDER BY type, name");
  while (true) {
    auto r = st->step();
    if (!r || !*r) break;
    out += *st->text(0) + "\n";
  }
  return out;
}

class SchemaTest : public testutil::DbTest {};

TEST_F(SchemaTest, FreshScopeHoldsTheFourteenTablesAndSixIndexesWithColumnsInOrder) {
  std::string db = (root_ / "users" / "_guest" / "orvanta.db").string();
  // The command line tool reads the file on its own, so this part does not rely on the statement
  // layer used by the other checks.
  std::string schema = orvanta::testing::run_process({"sqlite3", db, ".schema"}).out;
  // SQLite stores the statements without IF NOT EXISTS, so the name directly follows CREATE TABLE
  // or CREATE INDEX.
  std::regex table_re("CREATE TABLE (\\w+)"), index_re("CREATE INDEX (\\w+) ON (\\w+)");
  std::vector<std::string> tables, indexes;
  for (auto it = std::sregex_iterator(schema.begin(), schema.end(), table_re);
       it != std::sregex_iterator(); ++it)
    tables.push_back((*it)[1]);
  for (auto it = std::sregex_iterator(schema.begin(), schema.end(), index_re);
       it != std::sregex_iterator(); ++it)
    indexes.push_back((*it)[1].str() + " on " + (*it)[2].str());
  EXPECT_EQ(tables.size(), 14u) << schema;
  // The expected indexes are listed in the order in which the batch creates them.
  EXPECT_EQ(indexes,
            (std::vector<std::string>{
                "idx_modules_course on modules", "idx_documents_module on documents",
                "idx_quiz_scores_module on quiz_scores", "idx_card_progress_set on card_progress",
                "idx_set_meta_module on set_meta", "idx_chat_messages_conv on chat_messages"}));
  for (const auto& [table, cols] : kCurrentColumns) EXPECT_EQ(columns_of(table), cols) << table;
  EXPECT_EQ(query_text("SELECT value FROM kv WHERE key = 'sync.cursor'"), "0");
  EXPECT_EQ(query_text("SELECT value FROM kv WHERE key = 'schema.srs_v1'"), "1");
  // The cursor and the marker are the only keys a first open may write, so a third row would mean
  // that another step had begun to store state.
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM kv"), "2");
  EXPECT_EQ(query_text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_text("PRAGMA foreign_keys"), "1");
}

// A database as an early version left it: the first columns only, scores without a pending
// flag, documents without replacement chains, and no marker.
const char* kOldShape = R"SQL(
CREATE TABLE courses (id TEXT PRIMARY KEY, code TEXT, title TEXT NOT NULL, description TEXT,
  credits REAL, term TEXT, year INTEGER, position INTEGER NOT NULL DEFAULT 0);
CREATE TABLE documents (id TEXT PRIMARY KEY, module_id TEXT, material_id TEXT, filename TEXT,
  status TEXT);
CREATE TABLE quiz_scores (set_id TEXT PRIMARY KEY, module_id TEXT NOT NULL,
  best_pct INTEGER NOT NULL, taken_at TEXT);
CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO courses (id, code, title, position) VALUES ('c1', 'BIO', 'Biology', 3);
INSERT INTO quiz_scores VALUES ('s1', 'm1', 70, '2024-01-01 10:00:00'), ('s2', 'm1', 90, NULL);
INSERT INTO kv VALUES ('sync.cursor', '917'), ('terms.list', '[]');
)SQL";

// Writes a scope's file directly, so no migration has touched it when the test calls db_open. The
// connection is a local and closes on return, before the scope is opened. The function returns
// void because the ASSERT macros need that.
void make_scope_db(const std::filesystem::path& root, const std::string& scope, const char* sql) {
  auto dir = root / "users" / scope;
  std::filesystem::create_directories(dir);
  auto c = sql::Connection::open(dir / "orvanta.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(c);
  auto s = c->exec(sql);
  ASSERT_TRUE(s) << s.error();
}

TEST_F(SchemaTest, OldShapeIsMigratedOnceAndASecondOpenChangesNothing) {
  make_scope_db(root_, "old", kOldShape);
  ASSERT_TRUE(db_open("old"));
  // The old table is kept and extended, so meetings comes after position here, unlike in a new
  // database where the batch places it before.
  EXPECT_EQ(columns_of("courses"),
            (std::vector<std::string>{"id", "code", "title", "description", "credits", "term",
                                      "year", "position", "meetings", "assessments", "grade",
                                      "instructors", "term_id", "exam_date", "color"}));
  EXPECT_EQ(columns_of("documents").back(), "replaces_id");
  EXPECT_EQ(columns_of("quiz_scores").back(), "pending");
  // The new column gives both old scores 0 through its default; the one-time update then sets them
  // to 1.
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM quiz_scores WHERE pending = 1"), "2");
  // The old file held '917'. Both the absent marker and the added replaces_id call for a reset, so
  // this check alone cannot tell which one did it.
  EXPECT_EQ(query_text("SELECT value FROM kv WHERE key = 'sync.cursor'"), "0");
  EXPECT_EQ(query_text("SELECT value FROM kv WHERE key = 'schema.srs_v1'"), "1");
  EXPECT_EQ(query_text("SELECT value FROM kv WHERE key = 'terms.list'"), "[]");
  EXPECT_EQ(query_text("SELECT title || '/' || position FROM courses"), "Biology/3");

  // What the library sync and the push do between two opens must survive the second open.
  exec_sql(
      "UPDATE kv SET value = '55' WHERE key = 'sync.cursor'; UPDATE quiz_scores SET pending = 0");
  std::string before = schema_dump();
  ASSERT_TRUE(db_open("old"));
  EXPECT_EQ(schema_dump(), before);
  EXPECT_EQ(query_text("SELECT value FROM kv WHERE key = 'sync.cursor'"), "55");
  // A count of 2 here would mean that the update had run again, although the column was already
  // there.
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM quiz_scores WHERE pending = 1"), "0");
}

// Separates the marker from the other cause of a reset: the first open adds every column, so at
// the second only the marker can decide. With the marker set to '0' the cursor stays 77; with its
// row deleted it goes back to 0.
TEST_F(SchemaTest, CursorResets) {
  struct Case {
    const char* scope;
    const char* extra_sql;  // run on a current database before it is opened again
    const char* cursor_after;
  };
  const Case cases[] = {
      // Any marker value counts as present.
      {"marker0", "UPDATE kv SET value = '0' WHERE key = 'schema.srs_v1'", "77"},
      {"nomarker", "DELETE FROM kv WHERE key = 'schema.srs_v1'", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    ASSERT_TRUE(db_open(c.scope));
    exec_sql("UPDATE kv SET value = '77' WHERE key = 'sync.cursor'; " + std::string(c.extra_sql));
    // Relies on db_open running the schema step again even when the scope is the one already open.
    ASSERT_TRUE(db_open(c.scope));
    EXPECT_EQ(query_text("SELECT value FROM kv WHERE key = 'sync.cursor'"), c.cursor_after);
  }
}

// The marker is present, so the added replaces_id is the only thing that can take the cursor from
// 300 to 0. Tables left out of this file, such as courses, are created by the batch.
TEST_F(SchemaTest, OnlyMissingReplacesIdResetsTheCursorAndKeepsOtherKeys) {
  // A current database but for documents.replaces_id.
  make_scope_db(root_, "doc", R"SQL(
CREATE TABLE documents (id TEXT PRIMARY KEY, module_id TEXT, material_id TEXT, filename TEXT,
  status TEXT, material_title TEXT, material_kind TEXT, material_pos INTEGER NOT NULL DEFAULT 0,
  mime TEXT, source_url TEXT, refine_status TEXT, error_reason TEXT, updated_at TEXT,
  size_bytes INTEGER, page_count INTEGER, created_at TEXT);
CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO kv VALUES ('schema.srs_v1', '1'), ('sync.cursor', '300'), ('me.timezone.sent', 'UTC');
)SQL");
  ASSERT_TRUE(db_open("doc"));
  EXPECT_EQ(columns_of("documents").back(), "replaces_id");
  EXPECT_EQ(query_text("SELECT value FROM kv WHERE key = 'sync.cursor'"), "0");
  EXPECT_EQ(query_text("SELECT value FROM kv WHERE key = 'me.timezone.sent'"), "UTC");
}

TEST_F(SchemaTest, AColumnAdditionThatFailsForAnotherReasonFailsTheOpen) {
  // A view where a table is expected: the batch skips it, the addition cannot succeed.
  make_scope_db(root_, "bad", "CREATE VIEW conversations AS SELECT 1 AS id;");
  auto s = db_open("bad");
  ASSERT_FALSE(s);
  // The first addition to conversations is pinned_at. Its error does not start with the
  // duplicate-column text, so add_column_if_missing passes it on unchanged.
  EXPECT_EQ(s.error(), "Cannot add a column to a view");
  // A failed open must leave the earlier scope in place, here the guest scope.
  EXPECT_EQ(current_scope(), "_guest");
}

// kv is created beforehand because the batch stops at the index on modules, ahead of its own kv
// statement; without the table the final count could not be prepared.
TEST_F(SchemaTest, AFailingBatchStatementIsReportedAndNoMigrationRuns) {
  // A view named like an indexed table makes the batch's CREATE INDEX fail.
  make_scope_db(root_, "badbatch",
                "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL); "
                "CREATE VIEW modules AS SELECT 1 AS course_id;");
  auto s = db_open("badbatch");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "views may not be indexed");
  // Opened directly, since db_open would run the same failing batch again.
  auto c =
      sql::Connection::open(root_ / "users" / "badbatch" / "orvanta.db", SQLITE_OPEN_READWRITE);
  auto st = sql::Statement::prepare(*c, "SELECT COUNT(*) FROM kv");
  ASSERT_TRUE(st->step());
  EXPECT_EQ(*st->int64(0), 0);  // the marker step never ran
}

}  // namespace
}  // namespace orvanta
