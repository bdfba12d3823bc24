/*
 * Handles writes that meet a busy database: recognises the error, shortens the wait, and keeps
 * rows in a file until they can be written. Rows go in through keep_unsaved_row and come out
 * through write_kept_rows, which needs an open connection.
 */
#include "app/db/busy_write.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/core/log.h"
#include "app/db/db_queries.h"
#include "app/db/study_queries.h"

namespace orvanta {
namespace fs = std::filesystem;
namespace {

constexpr const char* kKeptName = "unsaved-rows.jsonl";

// The line and its break go out in a single appending write, so that rows from two processes do
// not mix; a short write counts as failure.
Status append_line(const fs::path& file, const std::string& line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Err(std::string("cannot keep the row"));
  const std::string text = line + "\n";
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  if (!whole || !closed) return Err(std::string("cannot keep the row"));
  return {};
}

Status write_kept_row(const sql::Connection& c, const Json& entry) {
  if (!entry.is_object() || !entry.contains("kind") || !entry.contains("row"))
    return {};  // not ours to read: dropped rather than kept for ever
  const Json& row = entry["row"];
  if (entry["kind"] == "quiz") return write_kept_quiz_score(c, row);
  if (entry["kind"] == "card") return write_kept_card_grade(c, row);
  return {};
}

}  // namespace

bool db_error_is_busy(std::string_view error) {
  // The whole text must match, so a busy error with words added to it is not recognised.
  return error == sqlite3_errstr(SQLITE_BUSY) || error == sqlite3_errstr(SQLITE_LOCKED);
}

std::chrono::milliseconds busy_write_limit() {
  // Text that is not a number reads as 0, which leaves a single attempt.
  if (const char* v = std::getenv("OV_TEST_DB_BUSY_LIMIT_MS"))
    return std::chrono::milliseconds(std::strtoll(v, nullptr, 10));
  return kBusyWriteLimit;
}

ShortBusyWait::ShortBusyWait(const sql::Connection& c) : c_(c) {
  (void)sqlite3_busy_timeout(c_.get(), 250);
}
// Sets a fixed 5000 ms, not the value found before.
ShortBusyWait::~ShortBusyWait() { (void)sqlite3_busy_timeout(c_.get(), 5000); }

std::string sqlite_utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

Status keep_unsaved_row(std::string_view kind, const Json& row) {
  OV_DB_ASSIGN(files, files_dir());
  return append_line(files.parent_path() / kKeptName,
                     Json{{"kind", std::string(kind)}, {"row", row}}.dump());
}

void write_kept_rows(const sql::Connection& c, const fs::path& scope_dir) {
  const fs::path file = scope_dir / kKeptName;
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  // Taken under a name of our own first, so that a row another process keeps meanwhile goes
  // into a new file and is not lost when this one is removed.
  fs::path taken = file;
  taken += ".taking-" + std::to_string(::getpid());
  // If the rename fails, the file stays as it was for a later call.
  if (std::rename(file.c_str(), taken.c_str()) != 0) return;
  std::ifstream in(taken, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  in.close();
  std::size_t written = 0;
  for (; written < lines.size(); ++written) {
    Json entry = Json::parse(lines[written], nullptr, /*allow_exceptions=*/false);
    // Stops at the first failure to keep the order: if the third of five lines fails, written is 2
    // and lines three to five go back. An unreadable line is no object, so it counts as written
    // and is dropped.
    if (!write_kept_row(c, entry)) break;
  }
  // What could not be written yet goes back, after any row kept meanwhile.
  for (std::size_t i = written; i < lines.size(); ++i) (void)append_line(file, lines[i]);
  if (written > 0) logf("db", "saved {} row(s) kept while the database was busy", written);
  fs::remove(taken, ec);
}

void write_kept_rows(const sql::Connection& c) {
  auto files = files_dir();
  if (files) write_kept_rows(c, files->parent_path());
}

}  // namespace orvanta
