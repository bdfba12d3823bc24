#pragma once
// Writing a snapshot and a delta into the library tables, inside the sync's one transaction.
#include "app/core/expected.h"
#include "app/db/sqlite.h"
#include "app/library/lib_records.h"

namespace orvanta::library {

// Courses (digit ids not in the snapshot are removed) and "terms.list".
Status apply_snapshot(const sql::Connection& c, const Snapshot& snapshot);
// Removals, modules, documents, sets and media, notes, card progress, quiz scores, then the
// cursor (only when the delta carries a non-empty one). Card rows still pending keep their
// local values.
Status apply_delta(const sql::Connection& c, const LibDelta& delta);

}  // namespace orvanta::library
