#pragma once
// Local read operations that other subsystems call directly, and the command bodies' shape.
#include <functional>
#include <string>
#include <vector>

#include "app/core/command_result.h"
#include "app/core/expected.h"
#include "app/core/json.h"

namespace orvanta {

// Runs a local read body and turns its value or error text into the command's answer; a body
// that ends by an exception answers the failed task's text.
CommandResult run_db_blocking(const std::function<Result<Json>()>& body);

Result<Json> db_list_courses();
Result<Json> db_terms_summary();
Result<std::vector<Json>> cached_terms_list();
Result<Json> db_course_progress_map();
Result<Json> db_module_counts_map();

Result<Json> db_list_course_modules(const std::string& course_id);
Result<Json> db_get_module(const std::string& id);

Result<Json> db_module_documents_list(const std::string& module_id);
Result<Json> db_module_replacements_list(const std::string& module_id);
Result<Json> db_material_notes_list();
Result<Json> db_upsert_modules_body(const Json& modules);

Result<Json> db_course_assessments_list(const std::string& course_id);
// Stores one attempt, keeping the best percentage; the score is pending until pushed.
Status record_quiz_score_row(const std::string& set_id, const std::string& module_id,
                             std::int64_t pct);

// The document text of one module for the course profiles of auto-import: title, file name and
// the first 3,000 characters of the cached text of each document, up to about 12,000 bytes.
std::string db_auto_import_module_text(const std::string& module_id);

// Halves away from zero, as the progress figures are shown.
std::int64_t round_half_away(double v);

}  // namespace orvanta
