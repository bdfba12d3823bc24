// The planner's offline due-card answer over 100,000 card_progress rows of 2,000 flashcard sets
// in 200 modules (half of them with an fsrs state), with a stored topic list: time per call,
// the cards answered, and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/core/paths.h"
#include "app/db/kv.h"
#include "app/db/local_db.h"
#include "app/study/review.h"
#include "testing/app/bench_database.h"

namespace {

using namespace orvanta;

// Runs once per process: the benchmark function is entered again for each argument and for trial
// runs, and all of them share this database.
void build_fixture() {
  static bool done = false;
  if (done) return;
  done = true;
  // Row i is card i / 2000 of set i % 2000, so each set gets 50 cards. Row 2002 is card s2:1 in
  // module m2, with due_at 853838 and an fsrs due of 667458. Even rows fall in even sets, so a set
  // has fsrs states on all its cards or on none.
  const char* sql = R"SQL(
BEGIN;
INSERT INTO courses (id, code, title) VALUES ('c', 'C', 'Course');
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199)
  INSERT INTO modules (id, course_id, title, position) SELECT 'm' || i, 'c', 'Module ' || i, i FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999)
  INSERT INTO set_meta (set_id, module_id, kind) SELECT 's' || i, 'm' || (i % 200), 'flashcards' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
  INSERT INTO card_progress (card_id, set_id, due_at, repetitions, interval_days, fsrs)
  SELECT 's' || (i % 2000) || ':' || (i / 2000), 's' || (i % 2000), (i * 7919) % 1000000, 1, 1,
         CASE WHEN i % 2 = 0 THEN '{"due":' || ((i * 104729) % 1000000) || ',"stability":2.5,"difficulty":5.1,"lapses":1}' END
  FROM n;
COMMIT;
)SQL";
  orvanta::testing::open_scratch_database("ovstudy-bench", sql);
  std::string topics = "[";
  // Topics cover m0 to m99 only, so half of the modules have none.
  for (int i = 0; i < 100; ++i) {
    if (i) topics += ',';
    topics += R"({"moduleId":"m)" + std::to_string(i) + R"(","title":"T","total":3})";
  }
  if (!kv_put("planner.review.topics", topics + "]")) std::abort();
}

void BM_planner_review_due_offline(benchmark::State& state) {
  build_fixture();
  // Generated due times run from 0 to 999,999, so 1,000,000 lies past them all.
  const std::int64_t until = state.range(0);
  size_t cards = 0;
  for (auto _ : state) {
    auto r = study::offline_due_answer(until, study::kPlannerOfflineCap);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    // Overwritten rather than summed, so the counter shows the size of one answer.
    cards = (*r)["cards"].size();
    benchmark::DoNotOptimize(r);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["cards"] = static_cast<double>(cards);
  // Linux gives ru_maxrss in KiB, so 204,800 becomes 200 MiB. The peak never falls, so it includes
  // the fixture's making and any earlier case.
  state.counters["peak_rss_mib"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
// Nearly every row due, and one in ten.
BENCHMARK(BM_planner_review_due_offline)->Arg(1000000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
