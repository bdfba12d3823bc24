/*
 * Brings a database to the current shape on each run without storing a version number. A batch
 * creates missing tables and indexes, then columns are appended one by one, with SQLite's
 * duplicate-column error taken to mean that the work was done before. The data fixes depend on
 * whether a column was added in this very run or on a marker row in kv. The batch has to come
 * first, since the column additions need their tables and the fixes need kv.
 */
#include "app/db/schema.h"

#include <string>

namespace orvanta {
namespace {

// IF NOT EXISTS leaves an existing table untouched even when its columns differ, so a column
// written only here would reach new databases and not old ones. That is why courses.meetings and
// quiz_scores.pending, for example, stand both here and among the additions: a new database gets
// them from the batch, an old one from ALTER TABLE.
constexpr const char* kSchemaBatch = R"SQL(
-- Courses of the user, in the order the library gives them.
CREATE TABLE IF NOT EXISTS courses (
  id TEXT PRIMARY KEY,
  code TEXT,
  title TEXT NOT NULL,
  description TEXT,
  credits REAL,
  term TEXT,
  year INTEGER,
  meetings TEXT,
  assessments TEXT,
  grade TEXT,
  instructors TEXT,
  position INTEGER NOT NULL DEFAULT 0
);
-- Modules of the courses.
CREATE TABLE IF NOT EXISTS modules (
  id TEXT PRIMARY KEY,
  course_id TEXT NOT NULL,
  title TEXT NOT NULL,
  position INTEGER NOT NULL DEFAULT 0,
  created_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_modules_course ON modules(course_id);
-- Documents (materials) of the modules; a full sync replaces these rows wholesale.
CREATE TABLE IF NOT EXISTS documents (
  id TEXT PRIMARY KEY,
  module_id TEXT,
  material_id TEXT,
  filename TEXT,
  status TEXT
);
CREATE INDEX IF NOT EXISTS idx_documents_module ON documents(module_id);
-- Kinds of generated material per module (metadata only).
CREATE TABLE IF NOT EXISTS artifacts (
  module_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  PRIMARY KEY (module_id, kind)
);
-- Best score per quiz set; pending until the study service has it.
CREATE TABLE IF NOT EXISTS quiz_scores (
  set_id TEXT PRIMARY KEY,
  module_id TEXT NOT NULL,
  best_pct INTEGER NOT NULL,
  taken_at TEXT,
  pending INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_quiz_scores_module ON quiz_scores(module_id);
-- Downloaded files and extracted text, apart from documents so a full sync keeps them.
CREATE TABLE IF NOT EXISTS doc_cache (
  doc_id TEXT PRIMARY KEY,
  local_path TEXT,
  content_text TEXT
);
-- Offline copies of generated items and their local media.
CREATE TABLE IF NOT EXISTS artifact_cache (
  kind TEXT NOT NULL,
  set_id TEXT NOT NULL,
  module_id TEXT NOT NULL,
  content TEXT,
  media_path TEXT,
  PRIMARY KEY (kind, set_id)
);
-- The last good page of recent materials; one row only.
CREATE TABLE IF NOT EXISTS recent_materials_cache (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  payload TEXT NOT NULL,
  fetched_at INTEGER NOT NULL
);
-- Which materials have stored notes, and in which mode.
CREATE TABLE IF NOT EXISTS material_notes (
  material_id TEXT NOT NULL,
  mode TEXT NOT NULL,
  PRIMARY KEY (material_id, mode)
);
-- Small local state.
CREATE TABLE IF NOT EXISTS kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
-- Flashcard mastery; pending marks a local grade not yet pushed.
CREATE TABLE IF NOT EXISTS card_progress (
  card_id TEXT PRIMARY KEY,
  set_id TEXT NOT NULL,
  mastered INTEGER NOT NULL DEFAULT 0,
  pending INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_card_progress_set ON card_progress(set_id);
-- Study sets per module, for offline progress.
CREATE TABLE IF NOT EXISTS set_meta (
  set_id TEXT PRIMARY KEY,
  module_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  item_count INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_set_meta_module ON set_meta(module_id);
-- Cached chat conversations; the service stays authoritative.
CREATE TABLE IF NOT EXISTS conversations (
  id TEXT PRIMARY KEY,
  title TEXT,
  scope_kind TEXT,
  scope_id TEXT,
  scope_title TEXT,
  preview TEXT,
  created_at TEXT,
  updated_at TEXT
);
CREATE TABLE IF NOT EXISTS chat_messages (
  id INTEGER NOT NULL,
  conversation_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at TEXT,
  PRIMARY KEY (conversation_id, id)
);
CREATE INDEX IF NOT EXISTS idx_chat_messages_conv ON chat_messages(conversation_id);
)SQL";

// The parts of one ALTER TABLE ... ADD COLUMN statement.
struct Migration {
  const char* table;
  const char* column;
  // SQLite accepts an added NOT NULL column only with a non-NULL default, because the rows already
  // there take that value.
  const char* definition;
};

// Appended after the table's columns, in this order.
constexpr Migration kMigrations1To22[] = {
    {"courses", "meetings", "TEXT"},
    {"courses", "assessments", "TEXT"},
    {"courses", "grade", "TEXT"},
    {"courses", "instructors", "TEXT"},
    {"set_meta", "name", "TEXT"},
    {"documents", "material_title", "TEXT"},
    {"documents", "material_kind", "TEXT"},
    {"documents", "material_pos", "INTEGER NOT NULL DEFAULT 0"},
    {"documents", "mime", "TEXT"},
    {"documents", "source_url", "TEXT"},
    {"conversations", "pinned_at", "TEXT"},
    {"chat_messages", "vote", "TEXT"},
    {"chat_messages", "unverified", "INTEGER NOT NULL DEFAULT 0"},
    {"chat_messages", "verified", "INTEGER NOT NULL DEFAULT 0"},
    {"chat_messages", "confidence", "TEXT NOT NULL DEFAULT ''"},
    {"chat_messages", "confidence_reason", "TEXT NOT NULL DEFAULT ''"},
    {"documents", "refine_status", "TEXT"},
    {"documents", "error_reason", "TEXT"},
    {"documents", "updated_at", "TEXT"},
    {"documents", "size_bytes", "INTEGER"},
    {"documents", "page_count", "INTEGER"},
    {"documents", "created_at", "TEXT"},
};

// Continues after documents.replaces_id, which apply_schema adds by itself between the two lists.
// Cards that already exist get an ease of 2.5, zero interval and repetitions, a due_at of 0 and a
// NULL fsrs.
constexpr Migration kMigrations24To31[] = {
    {"courses", "term_id", "TEXT"},
    {"courses", "exam_date", "TEXT"},
    {"courses", "color", "TEXT"},
    {"card_progress", "ease_factor", "REAL NOT NULL DEFAULT 2.5"},
    {"card_progress", "interval_days", "INTEGER NOT NULL DEFAULT 0"},
    {"card_progress", "repetitions", "INTEGER NOT NULL DEFAULT 0"},
    {"card_progress", "due_at", "INTEGER NOT NULL DEFAULT 0"},
    {"card_progress", "fsrs", "TEXT"},
};

// OR REPLACE covers both cases: it inserts the key in a new database and overwrites a stored
// cursor in an old one.
constexpr const char* kResetCursor =
    "INSERT OR REPLACE INTO kv (key, value) VALUES ('sync.cursor', '0')";

// Only the presence of the row counts, not its value. A failed prepare or step also reads as
// absent, which leads to another cursor reset.
bool has_srs_marker(const sql::Connection& c) {
  auto st = sql::Statement::prepare(c, "SELECT 1 FROM kv WHERE key = 'schema.srs_v1'");
  if (!st) return false;
  auto row = st->step();
  return row && *row;
}

}  // namespace

// Tries the addition and reads the outcome from the error instead of listing the table's columns
// first. The result matters to callers that must fix data once, in the run that adds the column.
Result<bool> add_column_if_missing(const sql::Connection& c, std::string_view table,
                                   std::string_view column, std::string_view definition) {
  // Names and definitions come only from the fixed lists above, never from outside input.
  std::string stmt = "ALTER TABLE ";
  // Table and column names cannot be bound as parameters, so the text is put together: "courses",
  // "color" and "TEXT" give "ALTER TABLE courses ADD COLUMN color TEXT".
  stmt.append(table).append(" ADD COLUMN ").append(column).append(" ").append(definition);
  auto s = c.exec(stmt.c_str());
  if (s) return true;
  // Searching backwards from position 0 is a starts-with test. It is needed because SQLite's
  // message goes on with the column's name, as in "duplicate column name: color".
  if (s.error().rfind("duplicate column name", 0) == 0) return false;
  return Err(s.take_error());
}

Status apply_schema(const sql::Connection& c) {
  OV_TRY(c.exec(kSchemaBatch));
  // On a database that is already current, each of these additions ends in the duplicate-column
  // error, so a false result is the normal case and is ignored.
  for (const auto& m : kMigrations1To22)
    OV_TRY(add_column_if_missing(c, m.table, m.column, m.definition));
  // Kept out of the lists because its answer is used at the end: true means the documents table
  // was there before the column was.
  auto replaces = add_column_if_missing(c, "documents", "replaces_id", "TEXT");
  if (!replaces) return Err(replaces.take_error());
  for (const auto& m : kMigrations24To31)
    OV_TRY(add_column_if_missing(c, m.table, m.column, m.definition));
  // In a new database the batch has already made this column, so the result is false and no score
  // is touched. In an old one it is true once; later runs leave alone the flags that have since
  // been cleared to 0.
  auto pending = add_column_if_missing(c, "quiz_scores", "pending", "INTEGER NOT NULL DEFAULT 0");
  if (!pending) return Err(pending.take_error());
  // Scores kept before the flag existed may never have reached the service.
  if (*pending) (void)c.exec("UPDATE quiz_scores SET pending = 1");
  // The cursor is reset before the marker is written, so a stop between the two leaves the marker
  // absent and the next run resets again. A new database passes here too and ends up with both
  // rows.
  if (!has_srs_marker(c)) {
    (void)c.exec(kResetCursor);
    (void)c.exec("INSERT OR REPLACE INTO kv (key, value) VALUES ('schema.srs_v1', '1')");
  }
  // Documents synced before replacement chains existed lack them: sync again from the start.
  if (*replaces) (void)c.exec(kResetCursor);
  return {};
}

}  // namespace orvanta
