#pragma once
// The records of the library snapshot and delta answers.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/expected.h"
#include "app/core/json.h"
#include "app/core/record_reader.h"
#include "app/db/library_rows.h"

namespace orvanta::library {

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
