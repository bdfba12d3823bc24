#pragma once
// The one SQLite connection of the process (the open data scope's database) and the scope
// switches: start-up open, sign-in switch, and the wipe at sign-out.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/expected.h"
#include "app/core/poison_lock.h"
#include "app/db/sqlite.h"

namespace orvanta {

inline constexpr std::string_view kGuestScope = "_guest";

// Exclusive use of the open connection until the guard is released. Not re-entrant: a holder
// must not call anything that takes db_lock again (kv_get and the other accessors do).
class DbGuard {
 public:
  using Inner = PoisonMutex<std::optional<sql::Connection>>::Guard;
  explicit DbGuard(Inner g);
  DbGuard(DbGuard&& o) noexcept : g_(std::move(o.g_)), start_ns_(std::exchange(o.start_ns_, -1)) {}
  DbGuard& operator=(DbGuard&&) = delete;
  ~DbGuard();
  const sql::Connection& conn() { return **g_; }
  sqlite3* raw() { return (*g_)->get(); }

 private:
  Inner g_;
  std::int64_t start_ns_;  // -1 once moved from
};

// How long db_lock has been held in total, and how often it was taken (for benchmarks).
struct DbLockStats {
  std::int64_t held_ns = 0;
  std::int64_t acquisitions = 0;
};
DbLockStats db_lock_stats();

// "db lock poisoned" or "db not initialised" when it cannot give a connection.
Result<DbGuard> db_lock();

// Opens (creates, upgrades) the scope's database and makes it the open one.
Status db_open(std::string_view scope);

// Once after a damaged database was replaced: the one-line notice for the user, which the next
// local read answers in place of its rows (then none).
std::optional<std::string> take_database_notice();

// Makes the signed-in user's scope the open one and remembers it in "current-scope".
Status user_scope_id(std::string_view user_id);
// The 22-character scope id of a user id (trimmed, lower-cased, hashed).
std::string scope_id_for_user(std::string_view user_id);

// With an id, writes "current-scope"; without, removes it. Failures are ignored.
void write_current_scope(const std::optional<std::string>& id);

// Stops the folder watcher, closes the database, removes every scope and the older layout,
// and opens a fresh guest scope.
Status purge_local_data();

// The scope name read from "current-scope" in the data root, or "_guest".
std::string remembered_scope();

// The name of the open scope, if any.
std::optional<std::string> current_scope();
// The downloaded-documents directory of the open scope: "files dir not set" before an open.
Result<std::filesystem::path> files_dir();

// Auto-import registers how to stop its folder watcher; the purge calls it first.
void set_folder_watch_stop(std::function<void()> stop);

}  // namespace orvanta
