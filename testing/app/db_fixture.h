#pragma once
// Test helpers: a fresh data root per test and direct SQL on the open connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/core/paths.h"
#include "app/db/db_control.h"
#include "app/db/local_db.h"
#include "testing/process/process.h"

namespace orvanta::testutil {

// Runs SQL on the open connection; fails the test on error.
inline void exec_sql(const std::string& text) {
  auto g = db_lock();
  ASSERT_TRUE(g) << g.error();
  auto s = g->conn().exec(text.c_str());
  ASSERT_TRUE(s) << s.error() << "\n" << text;
}

// The first column of the first row as text ("<null>" / "<none>").
inline std::string query_text(const std::string& text) {
  auto g = db_lock();
  if (!g) return "<" + g.error() + ">";
  auto st = sql::Statement::prepare(g->conn(), text);
  if (!st) return "<" + st.error() + ">";
  auto row = st->step();
  if (!row || !*row) return "<none>";
  if (st->is_null(0)) return "<null>";
  return reinterpret_cast<const char*>(sqlite3_column_text(st->get(), 0));
}

// A data root of its own with the guest scope open.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = orvanta::testing::make_temp_dir("ovdb");
    ASSERT_FALSE(root_.empty());
    set_data_root(root_);
    control::clear_db_poison();
    auto s = db_open("_guest");
    ASSERT_TRUE(s) << s.error();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path root_;
};

}  // namespace orvanta::testutil
