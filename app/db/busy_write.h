#pragma once
// Writes of the user's own actions (a quiz score, a card grade) while another process holds the
// database for a long write (a second instance syncing a large library). Such a write waits and
// tries again for up to kBusyWriteLimit, holding this process's db_lock only for each short
// attempt so that its other commands go on meanwhile. If the database is still busy at the end,
// the row is kept in a small file beside the database and written before the next such write
// or open of the scope, and the caller is told in the app's own words what was not saved yet.
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/core/expected.h"
#include "app/core/json.h"
#include "app/db/local_db.h"

namespace orvanta {

inline constexpr std::chrono::seconds kBusyWriteLimit{30};
// The error of a write that found the database busy for the whole limit, in the app's words.
// The score and grade commands keep their row and say so instead.
inline constexpr std::string_view kDatabaseBusy =
    "Your change could not be saved: another Orvanta window is busy with your study data. Please "
    "try again in a moment.";

// Whether a failed statement's text is SQLite's "busy" or "locked".
bool db_error_is_busy(std::string_view error);
// The limit in use (tests shorten it with OV_TEST_DB_BUSY_LIMIT_MS).
std::chrono::milliseconds busy_write_limit();

// Sets a short busy wait on the connection for one attempt and restores the usual one.
class ShortBusyWait {
 public:
  explicit ShortBusyWait(const sql::Connection& c);
  ~ShortBusyWait();
  ShortBusyWait(const ShortBusyWait&) = delete;
  ShortBusyWait& operator=(const ShortBusyWait&) = delete;

 private:
  const sql::Connection& c_;
};

// Kept rows, one JSON object per line in the order they were kept: {"kind": "quiz" or "card",
// "row": the row as its writer reads it}.
// The time now as SQLite date-time text in UTC (YYYY-MM-DD HH:MM:SS), for a kept row.
std::string sqlite_utc_now();
// Appends a row to the open scope's file of rows not yet saved.
Status keep_unsaved_row(std::string_view kind, const Json& row);
// Writes the kept rows on this connection; the file goes once they are all in.
void write_kept_rows(const sql::Connection& c, const std::filesystem::path& scope_dir);
void write_kept_rows(const sql::Connection& c);

// Runs `attempt(conn)` (a Result) under db_lock, after the kept rows, again while the database
// is busy in another process, up to the limit; then fails with kDatabaseBusy.
template <class F>
auto db_write_waiting(F&& attempt) -> decltype(attempt(std::declval<const sql::Connection&>())) {
  const auto end = std::chrono::steady_clock::now() + busy_write_limit();
  for (;;) {
    {
      OV_DB_ASSIGN(g, db_lock());
      ShortBusyWait short_wait(g.conn());
      write_kept_rows(g.conn());
      auto r = attempt(g.conn());
      if (r || !db_error_is_busy(r.error())) return r;
    }
    if (std::chrono::steady_clock::now() >= end) return Err(std::string(kDatabaseBusy));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace orvanta
