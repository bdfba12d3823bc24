#pragma once
// Benchmark fixtures over the real database: a guest database in a data root of its own, made
// once per process, filled by one SQL script and removed at exit; and a timed call with the
// db_lock figures it cost.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/core/paths.h"
#include "app/db/local_db.h"
#include "testing/process/process.h"

namespace orvanta::testing {

// Aborts when the database cannot be made: a benchmark over a missing fixture measures nothing.
inline void open_scratch_database(const std::string& prefix, const char* sql) {
  static bool done = false;
  if (done) return;
  done = true;
  static std::filesystem::path root = make_temp_dir(prefix);
  if (root.empty()) std::abort();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
  set_data_root(root);
  if (!db_open("_guest")) std::abort();
  auto g = db_lock();
  if (!g || !g->conn().exec(sql)) std::abort();
}

// Times `call` (a Result) per iteration with the lock's hold time and acquisitions per call.
template <class F>
void run_with_lock_counters(benchmark::State& state, F&& call) {
  DbLockStats before = db_lock_stats();
  for (auto _ : state) {
    auto r = call();
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  DbLockStats after = db_lock_stats();
  double calls = static_cast<double>(state.iterations());
  state.counters["lock_held_us_per_call"] =
      static_cast<double>(after.held_ns - before.held_ns) / 1000.0 / calls;
  state.counters["locks_per_call"] =
      static_cast<double>(after.acquisitions - before.acquisitions) / calls;
}

}  // namespace orvanta::testing
