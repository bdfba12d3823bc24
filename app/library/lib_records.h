#pragma once
// The records of the library snapshot and delta answers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/expected.h"
#include "app/core/json.h"
#include "app/core/record_reader.h"

namespace orvanta::library {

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
  std::optional<std::string> module_id;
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
  std::int64_t attempted_at = 0;
};

struct Tombstone {
  std::string kind;
  std::string id;
};

struct LibDelta {
  std::string cursor;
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

// Read one record at the reader's position.
bool read_snapshot(RecordReader& r, Snapshot& out);
bool read_snap_course(RecordReader& r, SnapCourse& out);
bool read_lib_delta(RecordReader& r, LibDelta& out);
bool read_lib_module(RecordReader& r, LibModule& out);
bool read_lib_doc(RecordReader& r, LibDoc& out);
bool read_lib_artifact(RecordReader& r, LibArtifact& out);
bool read_lib_material_note(RecordReader& r, LibMaterialNote& out);
bool read_lib_card_progress(RecordReader& r, LibCardProgress& out);
bool read_lib_quiz_score(RecordReader& r, LibQuizScore& out);
bool read_tombstone(RecordReader& r, Tombstone& out);

// Whole answer bodies: white space around the value only; faults as "{} at line {} column {}".
Result<Snapshot> parse_snapshot(std::string_view body);
Result<LibDelta> parse_lib_delta(std::string_view body);

// A list element the lenient read left out: which list, the record's id ("" when it has none
// to read) and why it was refused.
struct SkippedRecord {
  std::string list;
  std::string id;
  std::string reason;
};
// The same record, except that an element of a record list that is refused is left out and
// reported in `skipped` instead of refusing the whole delta: one bad record on the service
// must not stop every later sync.
Result<LibDelta> parse_lib_delta_skipping_bad_records(std::string_view body,
                                                      std::vector<SkippedRecord>& skipped);

}  // namespace orvanta::library
