/*
 * Opens, switches, repairs and wipes the per-scope SQLite databases under the data root, and hands
 * out the one open connection under a lock. Opens and switches run under scope_switch_lock and end
 * in db_open_locked, which prepares the directory and file, checks for damage, applies the schema
 * and only then replaces the shared connection, files directory and scope name. A failure before
 * that last step leaves the previous scope in use. Other code reaches the connection through
 * db_lock, whose guard also feeds the lock statistics. The wipe must stop the folder watcher and
 * close the connection before it deletes files, and it finishes by opening the guest scope.
 */
#include "app/db/local_db.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <vector>

#include "app/core/base64.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/db/busy_write.h"
#include "app/db/db_control.h"
#include "app/db/schema.h"
#include "app/db/text_case.h"

namespace fs = std::filesystem;

namespace orvanta {
namespace {

// Built on first use, so no static initialisation order matters. The optional is empty until the
// first successful open, and again while a purge is between closing and reopening.
PoisonMutex<std::optional<sql::Connection>>& local_db() {
  static PoisonMutex<std::optional<sql::Connection>> m("db lock poisoned");
  return m;
}
PoisonRwLock<std::optional<std::string>>& current_scope_lock() {
  static PoisonRwLock<std::optional<std::string>> l("current scope lock poisoned");
  return l;
}
PoisonRwLock<std::optional<fs::path>>& files_dir_lock() {
  static PoisonRwLock<std::optional<fs::path>> l("files dir lock poisoned");
  return l;
}
// Held for a whole switch (open, wipe), so that the connection, CurrentScope and FilesDir of
// one call are never mixed with those of a concurrent one. Never taken while db_lock is held.
std::mutex& scope_switch_lock() {
  static std::mutex m;
  return m;
}
// Guards only the stored callback. The purge copies the callback out and runs the copy after
// releasing this mutex.
std::mutex& watch_stop_mutex() {
  static std::mutex m;
  return m;
}
std::function<void()>& watch_stop() {
  static std::function<void()> f;
  return f;
}

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}
std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

constexpr const char* kDbName = "orvanta.db";
constexpr const char* kLegacyNames[] = {"orvanta.db", "orvanta.db-wal", "orvanta.db-shm", "files"};

// Looks at the entry itself and does not follow links, so a dangling symlink counts as existing. A
// status error such as a denied directory reads as "not there".
bool exists_no_throw(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// mkdir -p with 0700 for what we create; the operating system's text on failure.
Status make_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // Parents come first: for root/users/abc with only root present, "users" is made and then "abc".
  // The comparison with dir ends the recursion at "/", which is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto s = make_private_dirs(dir.parent_path()); !s) return s;
  }
  // EEXIST is accepted because another thread or process may create the directory between the
  // check above and this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Err(os_error_text(errno));
  return {};
}

// Folds the old database's write-ahead log into the main file, so the move cannot separate
// committed pages from the file they belong to.
void checkpoint_legacy(const fs::path& db) {
  // Opened without SQLITE_OPEN_CREATE, so this step cannot leave an empty database behind.
  auto c = sql::Connection::open(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!c) return;
  sqlite3_busy_timeout(c->get(), 5000);
  (void)c->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  c->close();  // the last connection to close removes an empty -wal
}

// Moves the older single-database layout into the scope: all of it or, if any rename fails,
// none (what was moved goes back).
void move_legacy_layout(const fs::path& scope_dir) {
  auto root = get_data_root();
  if (!root) return;
  // The main file decides: without it, a lone "files" folder or leftover side file in the root
  // stays where it is.
  if (!exists_no_throw(*root / kDbName)) return;
  // Has to come before the first rename, while the log still lies beside its database under the
  // matching name.
  checkpoint_legacy(*root / kDbName);
  std::vector<const char*> moved;
  for (const char* name : kLegacyNames) {
    fs::path from = *root / name;
    if (!exists_no_throw(from)) continue;
    // rename cannot replace a directory that has content, so a filled "files" folder in the scope
    // ends up here. By then "orvanta.db" has been moved, and the loop puts it back. The caller
    // gets no error and goes on to create a fresh database in the scope.
    if (std::rename(from.c_str(), (scope_dir / name).c_str()) != 0) {
      for (auto it = moved.rbegin(); it != moved.rend(); ++it)
        (void)std::rename((scope_dir / *it).c_str(), (*root / *it).c_str());
      return;
    }
    moved.push_back(name);
  }
}

void make_private_file(const fs::path& p) {
  // Creating the file with 0600 before SQLite opens it means a new database is never readable by
  // others, even briefly. There is no O_TRUNC, so existing content stays, and SQLite accepts an
  // empty file as a new database. The chmod afterwards tightens a file that already existed with a
  // wider mode.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  ::chmod(p.c_str(), 0600);
}

bool is_damage_code(int rc) {
  // Extended codes keep the primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, and 267 &
  // 0xff is 11, SQLITE_CORRUPT.
  int primary = rc & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// Whether SQLite calls the file no database or corrupt, in which case `why` says how. Other
// failures (locked, I/O, permissions) are not damage: the file may be fine.
bool failed_quick_check(sqlite3* db, std::string& why) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr);
  if (rc != SQLITE_OK) {
    // Copied before the finalize, since later SQLite calls may overwrite the connection's message.
    why = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return is_damage_code(rc);
  }
  rc = sqlite3_step(st);
  bool damaged = false;
  // A sound database answers with the single row "ok"; anything else describes a problem. The
  // first row is enough to decide, and a NULL text counts as damage.
  if (rc == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    std::string first = t ? reinterpret_cast<const char*>(t) : "";
    if (first != "ok") {
      damaged = true;
      why = "quick check: " + first.substr(0, 200);
    }
  } else if (rc != SQLITE_DONE) {
    // `why` is filled even when the failure turns out not to be damage, for example on a locked
    // file, so a caller must rely on the return value and not on `why` being empty.
    why = sqlite3_errmsg(db);
    damaged = is_damage_code(sqlite3_extended_errcode(db));
  }
  sqlite3_finalize(st);
  return damaged;
}

bool is_damage_text(const std::string& text) {
  // A failed open is judged here by its text alone, so the match must be exact against SQLite's
  // own wording for the two codes.
  return text == sqlite3_errstr(SQLITE_NOTADB) || text == sqlite3_errstr(SQLITE_CORRUPT);
}

// Renames a damaged database (with its -wal and -shm, so they stay a set) to
// "orvanta.db.damaged-<UTC time>" beside it. Never deletes: the user's data may be recoverable.
Result<fs::path> keep_damaged_aside(const fs::path& db_path) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  fs::path kept = db_path;
  kept += std::string(".damaged-") + stamp;
  // The stamp has a resolution of one second. A second damaged file in the same second gets "-1"
  // after the stamp, the next "-2", so an earlier copy is never overwritten.
  for (int n = 1; exists_no_throw(kept); ++n) {
    kept = db_path;
    kept += fmt::format(".damaged-{}-{}", stamp, n);
  }
  // The main file goes first: if it cannot be moved, nothing has been touched and the set is still
  // together under its old name.
  if (std::rename(db_path.c_str(), kept.c_str()) != 0) return Err(os_error_text(errno));
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path from = db_path, to = kept;
    from += suffix;
    to += suffix;
    if (exists_no_throw(from)) (void)std::rename(from.c_str(), to.c_str());
  }
  return kept;
}

// The scores and card grades not yet sent that can still be read from a damaged file, copied
// into the open (fresh) database as pending. Reading stops at the first row it cannot read.
std::size_t carry_over_pending_rows(const fs::path& kept) {
  auto old = sql::Connection::open(kept, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!old) return 0;
  // Takes db_lock itself, so the caller must not hold it, and the fresh database must already be
  // the open one.
  auto g = db_lock();
  if (!g) return 0;
  struct Copy {
    const char* read;
    const char* write;
    // Must equal both the number of selected columns and the number of ?N parameters; `pending` is
    // a literal 1 in the inserts and is not counted.
    int columns;
  };
  // If a set_id occurs twice, the better score wins: 60 followed by 80 leaves 80. For a card, the
  // row read last replaces the earlier one.
  const Copy copies[] = {
      {"SELECT set_id, module_id, best_pct, taken_at FROM quiz_scores WHERE pending = 1",
       "INSERT INTO quiz_scores (set_id, module_id, best_pct, taken_at, pending) VALUES (?1, ?2, "
       "?3, ?4, 1) ON CONFLICT(set_id) DO UPDATE SET best_pct = MAX(best_pct, excluded.best_pct), "
       "pending = 1",
       4},
      {"SELECT card_id, set_id, mastered, ease_factor, interval_days, repetitions, due_at, fsrs "
       "FROM card_progress WHERE pending = 1",
       "INSERT OR REPLACE INTO card_progress (card_id, set_id, mastered, ease_factor, "
       "interval_days, repetitions, due_at, fsrs, pending) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
       "1)",
       8},
  };
  std::size_t carried = 0;
  for (const Copy& c : copies) {
    sqlite3_stmt* from = nullptr;
    sqlite3_stmt* to = nullptr;
    // If either statement cannot be prepared, for instance because the table is unreadable, that
    // table is skipped and the next one is still tried.
    if (sqlite3_prepare_v2(old->get(), c.read, -1, &from, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(g->raw(), c.write, -1, &to, nullptr) == SQLITE_OK) {
      while (sqlite3_step(from) == SQLITE_ROW) {
        // A statement that has been stepped must be reset before it accepts new bindings. Columns
        // count from 0 and parameters from 1, hence i + 1 below.
        sqlite3_reset(to);
        for (int i = 0; i < c.columns; ++i)
          sqlite3_bind_value(to, i + 1, sqlite3_column_value(from, i));
        if (sqlite3_step(to) == SQLITE_DONE) ++carried;
      }
    }
    sqlite3_finalize(from);
    sqlite3_finalize(to);
  }
  return carried;
}

std::mutex& notice_lock() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& notice() {
  static std::optional<std::string> n;
  return n;
}

void set_database_notice(std::size_t carried) {
  std::lock_guard l(notice_lock());
  // Replaces a notice that nobody has taken yet, so at most one is waiting.
  notice() = carried > 0 ? fmt::format(
                               "Your study data on this computer was damaged and has been "
                               "replaced; it is being fetched again. {} unsent score(s) and card "
                               "grade(s) were kept, and the damaged file was kept too.",
                               carried)
                         : std::string(
                               "Your study data on this computer was damaged and has been "
                               "replaced; it is being fetched again. The damaged file was "
                               "kept.");
}

// The caller holds scope_switch_lock. `after_damage` is true only in the nested call that follows
// a replacement, which limits the recursion to one level: if the fresh file is reported damaged
// too, that is returned as an error.
Status db_open_locked(std::string_view scope, bool after_damage = false) {
  auto root = get_data_root();
  if (!root) return Err(root.take_error());
  fs::path scope_dir = *root / "users" / std::string(scope);
  OV_TRY(make_private_dirs(scope_dir));

  fs::path db_path = scope_dir / kDbName;
  // Must run before make_private_file, which creates db_path and would make the scope look as if
  // it already had a database.
  if (scope != kGuestScope && !exists_no_throw(db_path)) move_legacy_layout(scope_dir);

  make_private_file(db_path);
  // SQLITE_OPEN_NOMUTEX leaves out SQLite's own per-connection locking; the mutex around
  // local_db() serialises use of the published connection instead.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
#if SQLITE_VERSION_NUMBER >= 3037000
  flags |= SQLITE_OPEN_EXRESCODE;
#endif
  auto conn = sql::Connection::open(db_path, flags);
  std::string damage;
  if (!conn) {
    if (after_damage || !is_damage_text(conn.error())) return Err(conn.take_error());
    damage = conn.error();
  } else {
#if SQLITE_VERSION_NUMBER < 3037000
    sqlite3_extended_result_codes(conn->get(), 1);
#endif
    // Set before the check, so that a lock held elsewhere is waited for up to 5 seconds instead of
    // failing the check at once.
    if (sqlite3_busy_timeout(conn->get(), 5000) != SQLITE_OK) return Err(conn->errmsg());
    if (failed_quick_check(conn->get(), damage)) {
      if (after_damage) return Err(damage);
    } else {
      // A non-empty `damage` is what selects the replacement branch below, so text left by a
      // failure that is no damage has to go.
      damage.clear();
    }
  }
  if (!damage.empty()) {
    // A damaged file would leave the app without any database; keep it for the user and start
    // afresh (the next sync fills the new one).
    // Renamed while still open: closing first would let SQLite remove the -wal it found.
    auto kept = keep_damaged_aside(db_path);
    if (conn) conn->close();
    if (!kept) return Err(fmt::format("{} (cannot move it aside: {})", damage, kept.error()));
    logf("db", "{} is damaged ({}); kept as {} and starting a fresh database", db_path.string(),
         damage, kept->string());
    // The nested call publishes the fresh database, which the copying then reaches through
    // db_lock. Since db_path is free again, a user scope can also take in an older layout if one
    // is still in the root.
    OV_TRY(db_open_locked(scope, /*after_damage=*/true));
    const std::size_t carried = carry_over_pending_rows(*kept);
    if (carried > 0) logf("db", "carried {} unsent score(s) and grade(s) over", carried);
    set_database_notice(carried);
    return {};
  }
  (void)conn->exec("PRAGMA journal_mode=WAL");
  (void)conn->exec("PRAGMA foreign_keys=ON");
  (void)sqlite3_busy_timeout(conn->get(), 5000);
  // The -wal and -shm files exist now; SQLite gives them the database's mode, but files moved
  // from an older layout keep theirs.
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path side = db_path;
    side += suffix;
    if (exists_no_throw(side)) ::chmod(side.c_str(), 0600);
  }
  // Runs on the connection before it is published, so a schema failure leaves the previous scope
  // open and unchanged.
  OV_TRY(apply_schema(*conn));
  write_kept_rows(*conn, scope_dir);

  {
    // The lock covers only the swap. A poisoned lock returns here, before the files directory and
    // scope name change.
    auto g = local_db().lock();
    if (!g) return Err(g.take_error());
    **g = std::move(*conn);  // the connection held so far closes here
  }
  fs::path files = scope_dir / "files";
  (void)make_private_dirs(files);
  if (auto w = files_dir_lock().write()) **w = files;
  if (auto w = current_scope_lock().write()) **w = std::string(scope);
  return {};
}

// Admits only characters that keep the name a single directory under "users": "../etc" fails at
// its first dot, while "_guest" and the hashed ids pass.
bool valid_scope_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void remove_logged(const fs::path& p, bool tree) {
  std::error_code ec;
  if (tree) {
    if (fs::symlink_status(p, ec).type() == fs::file_type::not_found) return;
    fs::remove_all(p, ec);
  } else if (!fs::remove(p, ec) && !ec) {
    return;  // not there
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    logf("db", "purge {}: {}", p.string(), os_error_text(ec));
}

std::atomic<std::int64_t> g_held_ns{0};
std::atomic<std::int64_t> g_acquisitions{0};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The clock starts once the lock is already held, so time spent waiting for it is not counted.
DbGuard::DbGuard(Inner g) : g_(std::move(g)), start_ns_(now_ns()) {}

DbGuard::~DbGuard() {
  // A moved-from guard carries -1 and adds nothing, so each acquisition is counted once. The body
  // runs before g_ is destroyed, hence while the lock is still held.
  if (start_ns_ < 0) return;
  g_held_ns.fetch_add(now_ns() - start_ns_, std::memory_order_relaxed);
  g_acquisitions.fetch_add(1, std::memory_order_relaxed);
}

DbLockStats db_lock_stats() {
  return {g_held_ns.load(std::memory_order_relaxed),
          g_acquisitions.load(std::memory_order_relaxed)};
}

Result<DbGuard> db_lock() {
  auto g = local_db().lock();
  if (!g) return Err(g.take_error());
  if (!(*g)->has_value()) return Err("db not initialised");
  return DbGuard(std::move(*g));
}

std::optional<std::string> take_database_notice() {
  std::lock_guard l(notice_lock());
  // Reads and empties in one step under the lock, so two concurrent callers cannot both get the
  // same notice.
  return std::exchange(notice(), std::nullopt);
}

Status db_open(std::string_view scope) {
  std::lock_guard<std::mutex> l(scope_switch_lock());
  return db_open_locked(scope);
}

std::string scope_id_for_user(std::string_view user_id) {
  // The result names the user's directory, so changing the prefix, the normalisation, the hash or
  // the length would make existing scopes unreachable. 22 characters of 6 bits each keep 132 bits
  // of the digest.
  std::string text = "orvanta:scope:" + lower_case_unicode(trim_unicode_whitespace(user_id));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), len))
      .substr(0, 22);
}

Status user_scope_id(std::string_view user_id) {
  std::string id = scope_id_for_user(user_id);
  std::lock_guard<std::mutex> l(scope_switch_lock());
  // Compared under the switch lock, so two simultaneous sign-ins of one user open the database
  // once. The read guard ends with this statement; held any longer, it would block the write to
  // the same lock inside db_open_locked.
  if (auto r = current_scope_lock().read(); r && **r == id) return {};
  OV_TRY(db_open_locked(id));
  // Written only after a successful open, so a failed switch leaves the file naming the earlier
  // scope.
  write_current_scope(id);
  return {};
}

void write_current_scope(const std::optional<std::string>& id) {
  auto root = get_data_root();
  if (!root) return;
  fs::path p = *root / "current-scope";
  if (id) {
    (void)write_file_atomic(p, *id);
  } else {
    std::error_code ec;
    fs::remove(p, ec);
  }
}

Status purge_local_data() {
  {
    std::function<void()> stop;
    {
      std::lock_guard<std::mutex> l(watch_stop_mutex());
      stop = watch_stop();
    }
    // Called with neither watch_stop_mutex nor the switch lock held, so a callback that waits for
    // a thread needing one of them cannot deadlock here.
    if (stop) stop();
  }
  std::lock_guard<std::mutex> l(scope_switch_lock());
  {
    // Closes the database before its files are removed. A poisoned lock returns at this point,
    // with nothing deleted.
    auto g = local_db().lock();
    if (!g) return Err(g.take_error());
    (*g)->reset();
  }
  if (auto w = current_scope_lock().write()) (*w)->reset();
  if (auto root = get_data_root()) {
    remove_logged(*root / "users", true);
    remove_logged(*root / "files", true);
    for (const char* name : {"orvanta.db", "orvanta.db-wal", "orvanta.db-shm"})
      remove_logged(*root / name, false);
  }
  write_current_scope(std::nullopt);
  return db_open_locked(kGuestScope);
}

// A missing root, an unreadable file or a name that fails the check all fall back to the guest
// scope, so start-up always has a name to open.
std::string remembered_scope() {
  auto root = get_data_root();
  if (!root) return std::string(kGuestScope);
  auto text = read_file(*root / "current-scope");
  if (!text) return std::string(kGuestScope);
  std::string s = trim_unicode_whitespace(*text);
  return valid_scope_name(s) ? s : std::string(kGuestScope);
}

std::optional<std::string> current_scope() {
  auto r = current_scope_lock().read();
  // A poisoned lock and "nothing open yet" look the same to the caller.
  if (!r) return std::nullopt;
  return **r;
}

Result<fs::path> files_dir() {
  auto r = files_dir_lock().read();
  if (!r || !(*r)->has_value()) return Err("files dir not set");
  return **(*r);
}

void set_folder_watch_stop(std::function<void()> stop) {
  // Replaces any earlier callback; passing an empty function unregisters it, and the purge then
  // skips the call.
  std::lock_guard<std::mutex> l(watch_stop_mutex());
  watch_stop() = std::move(stop);
}

void control::clear_db_poison() { local_db().clear_poison(); }

}  // namespace orvanta
