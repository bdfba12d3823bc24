/*
 * Plain data carriers between the parsed answers and the SQL that stores them; they hold no logic
 * and check nothing. An absent optional generally ends up as NULL in its column, while a plain
 * member falls back to its default, so a missing number there looks like 0. Clean-up such as
 * clamping, default kinds and skipped rows happens when the rows are staged.
 */
#pragma once
// The rows of the library snapshot and delta answers, as the sync writes them into the tables.
#include <cstdint>
#include <nlohmann/json.hpp>  // a field holds a value
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.h"

namespace orvanta::library {

// Has no position member: the index in Snapshot::courses is stored as the position, so the order
// of that vector matters.
struct SnapCourse {
  std::string id;
  std::optional<std::string> code;
  std::string title;
  std::optional<std::string> description;
  std::optional<double> credits;
  std::optional<std::string> term;
  std::optional<std::int64_t> year;
  std::optional<Json> meetings;
  std::optional<Json> assessments;
  std::optional<std::string> grade;
  std::optional<Json> instructors;
  std::optional<std::string> term_id;
  std::optional<std::string> exam_date;
  std::optional<std::string> color;
};

// The courses are taken as the complete list: stored courses with digit ids that are not in it get
// deleted.
struct Snapshot {
  std::vector<SnapCourse> courses;
  std::optional<std::vector<Json>> terms;  // absent: no terms list at all
};

struct LibModule {
  std::string id;
  std::string course_id;
  std::string title;
  std::int64_t position = 0;
};

struct LibDoc {
  std::string id;
  std::optional<std::string> module_id;
  std::optional<std::string> material_id;
  std::optional<std::string> material_title;
  std::optional<std::string> material_kind;
  std::int64_t material_pos = 0;
  std::optional<std::string> filename;
  std::optional<std::string> mime;
  std::optional<std::string> source_url;
  std::optional<std::string> status;
  std::optional<std::string> refine_status;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> error_reason;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::int64_t> page_count;
  std::optional<std::string> replaces_id;
};

struct LibArtifact {
  // A row without a module id is not staged.
  std::optional<std::string> module_id;
  // When absent or empty, the list the row came in decides the kind.
  std::optional<std::string> kind;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::int64_t> card_count;
  std::optional<std::int64_t> question_count;
};

struct LibMaterialNote {
  std::string material_id;
  std::string mode;
};

struct LibCardProgress {
  std::string card_id;
  std::string set_id;
  bool mastered = false;
  // Zero or less is stored as 2.5.
  double ease_factor = 0.0;
  std::int64_t interval_days = 0;
  std::int64_t repetitions = 0;
  std::int64_t due_at = 0;
  std::optional<Json> fsrs;
};

struct LibQuizScore {
  std::string set_id;
  std::string module_id;
  std::int64_t best_pct = 0;
  // Milliseconds since the Unix epoch; 0 or less means no known time.
  std::int64_t attempted_at = 0;
};

// Names one removed item. A kind that no removal statement mentions has no effect.
struct Tombstone {
  std::string kind;
  std::string id;
};

struct LibDelta {
  std::string cursor;
  // When true, the stored library content is cleared before the rows go in, and `deleted` is not
  // used.
  bool full = false;
  std::vector<LibModule> modules;
  std::vector<LibDoc> documents;
  std::vector<LibArtifact> flashcards;
  std::vector<LibArtifact> quizzes;
  std::vector<LibArtifact> podcasts;
  std::vector<LibArtifact> videos;
  std::vector<LibArtifact> anim_videos;
  std::vector<LibArtifact> references;
  std::vector<LibMaterialNote> material_notes;
  std::vector<LibCardProgress> card_progress;
  std::vector<LibQuizScore> quiz_scores;
  std::vector<Tombstone> deleted;
  // Whether the answer carried a cursor member at all (an absent one is the empty text).
  bool has_cursor = false;
};

}  // namespace orvanta::library
