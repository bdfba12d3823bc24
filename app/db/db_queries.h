#pragma once
// Local read operations that other subsystems call directly, and the command bodies' shape.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/command_result.h"
#include "app/core/expected.h"
#include "app/core/json.h"
#include "app/core/task_context.h"
#include "app/db/sqlite.h"

namespace orvanta {

// Runs a local read body and turns its value or error text into the command's answer; a body
// that ends by an exception answers the failed task's text.
CommandResult run_db_blocking(const TaskContext& task, const std::function<Result<Json>()>& body);

Result<Json> db_list_courses();

// A course the UI appends to the local courses table.
struct LocalCourseRow {
  std::string id;
  std::optional<std::string> code;
  std::string title;
  std::optional<std::string> term;
  std::optional<std::int64_t> year;
};
// Appends (or updates) each course after every course already in the table, in list order.
// Columns the course does not name (credits, grade, colour, ...) keep their values.
Status upsert_courses_local(const std::vector<LocalCourseRow>& courses);
// Sets one column of a course's row to a JSON value: null as NULL, numbers as reals, strings
// as text, anything else (or everything when `as_json_text`) as its compact JSON text. The
// column name must come from the caller's fixed table.
Status db_set_course_column(const char* column, const std::string& course_id, const Json& value,
                            bool as_json_text);
Result<Json> db_terms_summary();
Result<std::vector<Json>> cached_terms_list();
// The cached term list ("terms.list"): written whole; one term the service returned put in
// place of the first with its id (or appended), failures ignored; and the local step of a
// term deletion in one transaction (the list loses the term, its courses are detached, or
// deleted with their modules, documents and artifacts when `everything`), answering the ids of
// the courses deleted.
Status db_store_terms_list(const std::vector<Json>& terms);
void db_upsert_cached_term(const Json& term);
Result<Json> db_delete_term_locally(const std::string& term_id, bool everything);
Result<Json> db_course_progress_map();
Result<Json> db_module_counts_map();

Result<Json> db_list_course_modules(const std::string& course_id);
Result<Json> db_get_module(const std::string& id);

Result<Json> db_module_documents_list(const std::string& module_id);
Result<Json> db_module_replacements_list(const std::string& module_id);
Result<Json> db_material_notes_list();
// The stored type and file name of one document (either may be NULL); none for an unknown id.
struct DocumentFileKind {
  std::optional<std::string> mime;
  std::optional<std::string> filename;
};
Result<std::optional<DocumentFileKind>> db_document_file_kind(const std::string& doc_id);
Result<Json> db_upsert_modules_body(const Json& modules);

Result<Json> db_course_assessments_list(const std::string& course_id);
// Stores one attempt, keeping the best percentage; the score is pending until pushed. While
// another process keeps the database busy it waits (busy_write.h); kDatabaseBusy at the end.
Status record_quiz_score_row(const std::string& set_id, const std::string& module_id,
                             std::int64_t pct);
// A kept attempt {"setId", "moduleId", "pct", "takenAt"}, written with its own time.
Status write_kept_quiz_score(const sql::Connection& c, const Json& row);

// The document text of one module for the course profiles of auto-import: title, file name and
// the first 3,000 characters of the cached text of each document, up to about 12,000 bytes.
std::string db_auto_import_module_text(const std::string& module_id);

// Halves away from zero, as the progress figures are shown.
std::int64_t round_half_away(double v);

}  // namespace orvanta
