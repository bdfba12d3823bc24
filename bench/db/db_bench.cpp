// db_course_modules and db_module on a course of 500 modules with 5,000 study sets, with the
// time db_lock is held per call.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/core/paths.h"
#include "app/db/db_queries.h"
#include "app/db/local_db.h"
#include "testing/app/bench_database.h"

namespace {

using namespace orvanta;

constexpr int kModules = 500;
constexpr int kSets = 5000;

void build_fixture() {
  // Each recursive n runs up to its limit inclusive, so i < 499 yields the 500 values 0 to 499.
  // The moduli spread the rows evenly: a module gets 4 documents, 10 sets and one artifact of
  // either kind. As 500 is even, the sets of an even module are all flashcards and those of an odd
  // one all quizzes. Card i belongs to set (i % 2500) * 2, so card 2501 goes to s2, and an
  // even-numbered set has 8 cards, two or three of them mastered.
  const char* sql = R"SQL(
BEGIN;
INSERT INTO courses (id, code, title) VALUES ('c', 'BIG', 'Big course');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499)
  INSERT INTO modules (id, course_id, title, position) SELECT 'm' || i, 'c', 'Module ' || i, i FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999)
  INSERT INTO documents (id, module_id, material_id) SELECT 'd' || i, 'm' || (i % 500), 'mat' || (i / 2) FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999)
  INSERT INTO set_meta (set_id, module_id, kind, item_count)
  SELECT CASE WHEN i % 10 = 9 THEN 'qz_as_final_' || i ELSE 's' || i END, 'm' || (i % 500),
         CASE WHEN i % 2 = 0 THEN 'flashcards' ELSE 'quiz' END, 10 + i % 25 FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 2 FROM n WHERE i < 4997)
  INSERT INTO quiz_scores (set_id, module_id, best_pct) SELECT 's' || i, 'm' || (i % 500), i % 101 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999)
  INSERT INTO card_progress (card_id, set_id, mastered) SELECT 'card' || i, 's' || ((i % 2500) * 2), i % 3 = 0 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
  INSERT INTO artifacts (module_id, kind) SELECT 'm' || (i % 500), CASE WHEN i < 500 THEN 'quiz' ELSE 'flashcards' END FROM n;
COMMIT;
)SQL";
  orvanta::testing::open_scratch_database("ovdb-bench", sql);
  (void)kSets;
  (void)kModules;
}

template <class F>
void run_with_lock_counters(benchmark::State& state, F&& call) {
  // Runs before the measuring helper, so the inserts stay out of the timed loop. The library may
  // call a benchmark function again with more iterations, and the database is then built anew.
  build_fixture();
  orvanta::testing::run_with_lock_counters(state, std::forward<F>(call));
}

void BM_db_course_modules(benchmark::State& state) {
  run_with_lock_counters(state, [] { return db_list_course_modules("c"); });
}
BENCHMARK(BM_db_course_modules)->Unit(benchmark::kMicrosecond);

void BM_db_module(benchmark::State& state) {
  // Captured by reference so the count carries on between calls: m0 to m499, then m0 again. The
  // modulus must not exceed the fixture's module count, or ids without a row are asked for.
  int i = 0;
  run_with_lock_counters(state, [&i] { return db_get_module("m" + std::to_string(i++ % 500)); });
}
BENCHMARK(BM_db_module)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
