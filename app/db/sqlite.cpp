/*
 * Turns SQLite's return codes and column values into results that carry either a value or a
 * message. The usual path is open, prepare, bind, then step, with columns read while a row is
 * ready. Messages are copied into strings at once, because SQLite owns the text and may replace it
 * on a later call. A Statement keeps the raw connection pointer for its error texts, and a
 * Transaction points at the Connection object itself, which must therefore outlive it and not be
 * moved meanwhile.
 */
#include "app/db/sqlite.h"

#include <fmt/core.h>

#include "app/core/utf8.h"

namespace orvanta::sql {

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &h, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it holds the detailed
    // message; without one, only the text for the code is left. The copy has to be made before the
    // handle is closed.
    std::string msg = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
    sqlite3_close_v2(h);
    return Err(msg);
  }
  return Connection(h);
}

void Connection::close() {
  // With statements still unfinalized, sqlite3_close_v2 puts off the actual closing until the last
  // one is gone, so destruction order does not make it fail.
  if (h_) sqlite3_close_v2(h_);
  h_ = nullptr;
}

Status Connection::exec(const char* sql) const {
  char* err = nullptr;
  int rc = sqlite3_exec(h_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The message is allocated by SQLite, so it is copied and then released with sqlite3_free.
    std::string msg = err ? err : sqlite3_errmsg(h_);
    sqlite3_free(err);
    return Err(msg);
  }
  return {};
}

std::string Connection::errmsg() const { return h_ ? sqlite3_errmsg(h_) : "no connection"; }

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  Statement s;
  s.db_ = db;
  // The length is passed because a string_view need not end in a zero byte. Only the first
  // statement of the text is compiled; several at once go through Connection::exec.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s.st_, nullptr);
  if (rc != SQLITE_OK) return Err(std::string(sqlite3_errmsg(db)));
  // Blank or comment-only text compiles without error to a null statement, which is turned into an
  // error here.
  if (!s.st_) return Err(std::string("empty statement"));
  return s;
}

void Statement::finalize() {
  if (st_) sqlite3_finalize(st_);
  st_ = nullptr;
}

static Status bind_rc(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return {};
  return Err(std::string(sqlite3_errmsg(db)));
}

Status Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the value may be a temporary.
  return bind_rc(db_, sqlite3_bind_text64(st_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                          SQLITE_UTF8));
}
Status Statement::bind_int64(int index, std::int64_t value) {
  return bind_rc(db_, sqlite3_bind_int64(st_, index, value));
}
Status Statement::bind_double(int index, double value) {
  return bind_rc(db_, sqlite3_bind_double(st_, index, value));
}
Status Statement::bind_null(int index) { return bind_rc(db_, sqlite3_bind_null(st_, index)); }

Result<bool> Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err(std::string(sqlite3_errmsg(db_)));
}

Status Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return Err(r.take_error());
    if (!*r) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(st_);
  // sqlite3_reset keeps the bound values; clearing them makes each parameter NULL until it is
  // bound again.
  sqlite3_clear_bindings(st_);
}

static const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// A NULL in a column called title at index 2 gives "Invalid column type Null at index: 2, name:
// title".
std::string Statement::type_error(int col) const {
  const char* name = sqlite3_column_name(st_, col);
  return fmt::format("Invalid column type {} at index: {}, name: {}", type_name(column_type(col)),
                     col, name ? name : "");
}

Result<std::string> Statement::text(int col) const {
  // Checked before reading, because sqlite3_column_text would convert a number: a stored 42 is an
  // error here, not "42".
  if (column_type(col) != SQLITE_TEXT) return Err(type_error(col));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  // The byte count is asked for after the text, so it matches the UTF-8 form, and it keeps any
  // zero bytes inside the value.
  std::string s(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, col)));
  if (!is_valid_utf8(s))
    return Err(fmt::format("Invalid UTF-8 text at index: {}, name: {}", col,
                           sqlite3_column_name(st_, col) ? sqlite3_column_name(st_, col) : ""));
  return s;
}

Result<std::optional<std::string>> Statement::opt_text(int col) const {
  if (is_null(col)) return std::optional<std::string>{};
  auto t = text(col);
  if (!t) return Err(t.take_error());
  return std::optional<std::string>(std::move(*t));
}

Result<std::int64_t> Statement::int64(int col) const {
  if (column_type(col) != SQLITE_INTEGER) return Err(type_error(col));
  return static_cast<std::int64_t>(sqlite3_column_int64(st_, col));
}

Result<std::optional<std::int64_t>> Statement::opt_int64(int col) const {
  if (is_null(col)) return std::optional<std::int64_t>{};
  auto v = int64(col);
  if (!v) return Err(v.take_error());
  return std::optional<std::int64_t>(*v);
}

Result<std::optional<double>> Statement::opt_double(int col) const {
  int t = column_type(col);
  if (t == SQLITE_NULL) return std::optional<double>{};
  if (t == SQLITE_INTEGER)
    return std::optional<double>(static_cast<double>(sqlite3_column_int64(st_, col)));
  if (t == SQLITE_FLOAT) return std::optional<double>(sqlite3_column_double(st_, col));
  return Err(type_error(col));
}

Result<Transaction> Transaction::begin(const Connection& c, const char* begin_sql) {
  if (auto s = c.exec(begin_sql); !s) return Err(s.take_error());
  return Transaction(&c);
}

Status Transaction::commit() {
  if (!c_) return {};
  auto s = c_->exec("COMMIT");
  if (!s) {
    // A failed COMMIT, for instance on a busy database, can leave the transaction open. The error
    // is already held in s, so the rollback cannot overwrite it.
    rollback();
    return s;
  }
  c_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (!c_) return;
  // SQLite ends the transaction by itself after some errors, and a ROLLBACK would then fail.
  // Clearing the pointer afterwards makes further calls, the destructor's included, do nothing.
  if (c_->in_transaction()) (void)c_->exec("ROLLBACK");
  c_ = nullptr;
}

}  // namespace orvanta::sql
