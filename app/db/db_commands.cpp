#include "app/db/db_commands.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "app/core/strict_args.h"
#include "app/db/busy_write.h"
#include "app/db/db_queries.h"
#include "app/db/quiz_scores.h"

namespace orvanta {
namespace {

// A local read, unless the database was just replaced: then its one notice (the user learns of
// it through the one error path every page already shows) and the next read answers as usual.
CommandResult run_db_read(const CommandArgs& args, const std::function<Result<Json>()>& body) {
  if (auto notice = take_database_notice()) return CommandResult::error(std::move(*notice));
  return run_db_blocking(args.task(), body);
}

CommandResult db_courses(const CommandArgs& args) { return run_db_read(args, db_list_courses); }
CommandResult db_terms(const CommandArgs& args) { return run_db_read(args, db_terms_summary); }
CommandResult db_course_progress(const CommandArgs& args) {
  return run_db_read(args, db_course_progress_map);
}
CommandResult db_module_counts(const CommandArgs& args) {
  return run_db_read(args, db_module_counts_map);
}

CommandResult db_course_modules(const CommandArgs& args) {
  OV_ARG(course_id, args.required<std::string>("courseId"));
  return run_db_read(args, [&] { return db_list_course_modules(course_id); });
}
CommandResult db_module(const CommandArgs& args) {
  OV_ARG(id, args.required<std::string>("id"));
  return run_db_read(args, [&] { return db_get_module(id); });
}
CommandResult db_module_documents(const CommandArgs& args) {
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  return run_db_read(args, [&] { return db_module_documents_list(module_id); });
}
CommandResult db_module_replacements(const CommandArgs& args) {
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  return run_db_read(args, [&] { return db_module_replacements_list(module_id); });
}
CommandResult db_material_notes(const CommandArgs& args) {
  return run_db_read(args, db_material_notes_list);
}
CommandResult db_upsert_modules(const CommandArgs& args) {
  OV_ARG(modules, args.required<Json>("modules"));
  return run_db_blocking(args.task(), [&] { return db_upsert_modules_body(modules); });
}
CommandResult db_course_assessments(const CommandArgs& args) {
  OV_ARG(course_id, args.required<std::string>("courseId"));
  return run_db_read(args, [&] { return db_course_assessments_list(course_id); });
}

constexpr std::string_view kScoreKept =
    "Your quiz score is not saved yet: another Orvanta window is busy with your study data. The "
    "score is kept and will be saved the next time Orvanta writes your study data.";
constexpr std::string_view kScoreNotSaved =
    "Your quiz score could not be saved: another Orvanta window is busy with your study data. "
    "Please try again in a moment.";

CommandResult record_quiz_score(const CommandArgs& args) {
  OV_ARG(set_id, args.required<std::string>("setId"));
  OV_ARG(module_id, args.required<std::string>("moduleId"));
  // A percentage with a fraction is refused rather than truncated.
  OV_ARG(pct, required_i64(args, "pct"));
  CommandResult r = run_db_blocking(args.task(), [&]() -> Result<Json> {
    auto s = record_quiz_score_row(set_id, module_id, pct);
    if (s) return Json(nullptr);
    if (s.error() != kDatabaseBusy) return Err(s.take_error());
    const Json kept = {
        {"setId", set_id}, {"moduleId", module_id}, {"pct", pct}, {"takenAt", sqlite_utc_now()}};
    if (!keep_unsaved_row("quiz", kept)) return Err(std::string(kScoreNotSaved));
    return Err(std::string(kScoreKept));
  });
  if (r.is_error()) return r;
  start_quiz_score_push();
  return r;
}

}  // namespace

void bind_db_commands(CommandBinder& b) {
  b.bind("db_courses", &db_courses);
  b.bind("db_terms", &db_terms);
  b.bind("db_course_progress", &db_course_progress);
  b.bind("db_module_counts", &db_module_counts);
  b.bind("db_course_modules", &db_course_modules);
  b.bind("db_module", &db_module);
  b.bind("db_module_documents", &db_module_documents);
  b.bind("db_module_replacements", &db_module_replacements);
  b.bind("db_material_notes", &db_material_notes);
  b.bind("db_upsert_modules", &db_upsert_modules);
  b.bind("db_course_assessments", &db_course_assessments);
  b.bind("record_quiz_score", &record_quiz_score);
}

}  // namespace orvanta
