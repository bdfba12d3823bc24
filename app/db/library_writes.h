#pragma once
// Writing a snapshot and a delta into the library tables, inside the sync's one transaction.
#include <optional>
#include <string>

#include "app/core/expected.h"
#include "app/db/library_rows.h"
#include "app/db/sqlite.h"

namespace orvanta::library {

// Courses (digit ids not in the snapshot are removed) and "terms.list".
Status apply_snapshot(const sql::Connection& c, const Snapshot& snapshot);
// Removals, modules, documents, sets and media, notes, card progress, quiz scores, then the
// cursor (only when the delta carries a non-empty one). Card rows still pending keep their
// local values.
Status apply_delta(const sql::Connection& c, const LibDelta& delta);

// One sync's writes in one deferred transaction: the snapshot with its ETag under `etag_key`
// (the ETag goes in with the snapshot it names, so a failed apply leaves the old one and the
// next run asks for the whole snapshot again), then the delta. Either may be absent.
Status store_library_sync(const Snapshot* snapshot, const std::string& etag_key,
                          const std::optional<std::string>& etag, const LibDelta* delta);

}  // namespace orvanta::library
