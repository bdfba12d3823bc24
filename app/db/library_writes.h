#pragma once
// Writing a snapshot and a delta into the library tables, inside the sync's transaction, which
// is committed in pieces of bounded length so that another process's write is not held off.
#include <chrono>
#include <optional>
#include <string>

#include "app/core/expected.h"
#include "app/db/library_rows.h"
#include "app/db/sqlite.h"

namespace orvanta::library {

// The pieces of a long sync: after each row it may commit what was written, leave the database
// to other writers for a moment and go on in a new transaction. The sync's cursor is written
// last, so a sync cut short between pieces is applied again from the same cursor next time.
class SyncPieces {
 public:
  explicit SyncPieces(const sql::Connection& c);
  Status row();

 private:
  const sql::Connection& c_;
  std::chrono::steady_clock::time_point piece_start_;
  std::chrono::milliseconds length_;
  unsigned rows_ = 0;
};
// Longest piece, and the pause between pieces (long enough for a writer in SQLite's busy wait).
inline constexpr std::chrono::milliseconds kSyncPiece{250};
inline constexpr std::chrono::milliseconds kSyncPause{100};

// Courses (digit ids not in the snapshot are removed) and "terms.list".
Status apply_snapshot(const sql::Connection& c, const Snapshot& snapshot,
                      SyncPieces* pieces = nullptr);
// Removals, modules, documents, sets and media, notes, card progress, quiz scores, then the
// cursor (only when the delta carries a non-empty one). Card rows still pending keep their
// local values.
Status apply_delta(const sql::Connection& c, const LibDelta& delta, SyncPieces* pieces = nullptr);

// One sync's writes in immediate transactions of bounded length (SyncPieces): the snapshot with its
// ETag under `etag_key` (the ETag goes in with the snapshot it names, so a failed apply leaves the
// old one and the next run asks for the whole snapshot again), then the delta. Either may be
// absent.
Status store_library_sync(const Snapshot* snapshot, const std::string& etag_key,
                          const std::optional<std::string>& etag, const LibDelta* delta);

}  // namespace orvanta::library
