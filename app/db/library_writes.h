#pragma once
// Writing a snapshot and a delta into the library tables. The library is written all-or-nothing:
// the delta's rows are first staged in this connection's temporary tables, where no reader of the
// database looks (and which vanish with the connection, so a sync killed while staging leaves
// nothing behind), in short pieces that leave the connection to other commands between them; then
// one transaction makes them the library, set by set, so it stays short.
#include <chrono>
#include <optional>
#include <string>

#include "app/core/expected.h"
#include "app/db/library_rows.h"
#include "app/db/sqlite.h"

namespace orvanta::library {

// Longest piece of staging under this process's database lock, and the pause that lets a waiting
// command of this process take the lock between pieces.
inline constexpr std::chrono::milliseconds kStagePiece{40};
inline constexpr std::chrono::milliseconds kStagePause{2};

// The answer of a sync whose library could not be written because another process kept the
// database busy for the whole wait: the library is the one before the sync.
inline constexpr std::string_view kSyncNotApplied =
    "Your library could not be updated: another Orvanta window is busy with your study data. "
    "Your library is as it was; please try again in a moment.";

// The answer of a sync during which another data scope was opened (a sign-in or sign-out): the
// staged rows went with the former connection and nothing was written.
inline constexpr std::string_view kSyncScopeChanged =
    "Your library was not updated: you signed in or out while it was being updated. Please try "
    "again.";

// Courses (digit ids not in the snapshot are removed) and "terms.list".
Status apply_snapshot(const sql::Connection& c, const Snapshot& snapshot);
// Removals, modules, documents, sets and media, notes, card progress, quiz scores, then the
// cursor (only when the delta carries a non-empty one). Card rows still pending keep their
// local values. Stages and applies in one go on `c`, inside the caller's transaction.
Status apply_delta(const sql::Connection& c, const LibDelta& delta);

// One sync's writes: the delta staged in pieces, then one immediate transaction with the
// snapshot, its ETag under `etag_key` (the ETag goes in with the snapshot it names, so a failed
// apply leaves the old one and the next run asks for the whole snapshot again) and the staged
// delta. Either may be absent. While another process holds the database the transaction waits as
// the score commands do (busy_write.h); past that wait the library is untouched and the answer is
// kSyncNotApplied.
Status store_library_sync(const Snapshot* snapshot, const std::string& etag_key,
                          const std::optional<std::string>& etag, const LibDelta* delta);

}  // namespace orvanta::library
