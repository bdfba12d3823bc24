#pragma once
// A thin RAII layer over the SQLite C API: one owner per connection and per statement, every
// failure a value carrying SQLite's own message.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/core/expected.h"
#include "app/core/utf8.h"

namespace orvanta::sql {

class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* h) : h_(h) {}
  Connection(Connection&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Connection& operator=(Connection&& o) noexcept {
    if (this != &o) {
      close();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  // Opens with the given flags; on failure the handle SQLite returned is closed.
  static Result<Connection> open(const std::filesystem::path& path, int flags);

  sqlite3* get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void close();

  // Runs one or more statements without parameters (sqlite3_exec).
  Status exec(const char* sql) const;
  std::string errmsg() const;
  bool in_transaction() const { return h_ && !sqlite3_get_autocommit(h_); }

 private:
  sqlite3* h_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)), st_(std::exchange(o.st_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept {
    if (this != &o) {
      finalize();
      db_ = std::exchange(o.db_, nullptr);
      st_ = std::exchange(o.st_, nullptr);
    }
    return *this;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { finalize(); }

  static Result<Statement> prepare(sqlite3* db, std::string_view sql);
  static Result<Statement> prepare(const Connection& c, std::string_view sql) {
    return prepare(c.get(), sql);
  }

  // Parameters are 1-based, as in the SQL text (?1, ?2, ...).
  Status bind_text(int index, std::string_view value);
  Status bind_int64(int index, std::int64_t value);
  Status bind_double(int index, double value);
  Status bind_null(int index);
  Status bind_opt_text(int index, const std::optional<std::string>& value) {
    return value ? bind_text(index, *value) : bind_null(index);
  }

  // True when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done (writes).
  Status run();
  void reset();

  int column_count() const { return sqlite3_column_count(st_); }
  int column_type(int col) const { return sqlite3_column_type(st_, col); }
  bool is_null(int col) const { return column_type(col) == SQLITE_NULL; }

  // Typed reads: a value of another storage class (NULL included for the non-optional forms)
  // or text that is not UTF-8 is a conversion error naming the column.
  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> opt_text(int col) const;
  Result<std::int64_t> int64(int col) const;
  Result<std::optional<std::int64_t>> opt_int64(int col) const;
  // Accepts integers and reals.
  Result<std::optional<double>> opt_double(int col) const;

  sqlite3_stmt* get() const { return st_; }

 private:
  std::string type_error(int col) const;
  void finalize();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// BEGIN on construction through begin(); ROLLBACK on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(const Connection& c, const char* begin_sql = "BEGIN DEFERRED");
  Transaction(Transaction&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() { rollback(); }
  // On failure the transaction is rolled back and the commit's error is returned.
  Status commit();
  void rollback();

 private:
  explicit Transaction(const Connection* c) : c_(c) {}
  const Connection* c_;
};

}  // namespace orvanta::sql
