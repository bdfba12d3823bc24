// Raster sessions: sizing to the machine, the wish list's JSON, the job plan, the page-raster
// URI and its answers, and whole sessions over real PDFs (in-process and through ov-invoke).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/paths.h"
#include "app/viewer/raster_session.h"
#include "app/viewer/raster_uri.h"
#include "app/viewer/viewer_commands.h"
#include "app/viewer/viewer_control.h"
#include "testing/pdf/test_pdf_writer.h"
#include "testing/pdfium_standin/standin_child.h"
#include "testing/process/process.h"

namespace orvanta {
namespace {
namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1ull << 20;

// The expectations fit a split of the machine's figures by the sessions open plus the new one:
// 16x8 gives 4 workers and 96 MiB alone, 2 and 48 MiB as the second, 1 and 32 MiB as the third. A
// session keeps at least one worker, and in these rows the budget goes no lower than 32 MiB. The
// pairs 12x16/13x16 and 32x16/33x16 lie on either side of a memory step: one more GiB turns 3
// workers into 4 and 6 into 7, with the budget unchanged. `+16x+8` shows that a leading plus is
// accepted.
TEST(RasterSizing, WorkersAndBudgetFollowTheMachineAndTheOpenSessions) {
  struct Case {
    const char* machine;
    // Sessions already open before this one, so 0 describes the first.
    std::size_t open;
    std::size_t workers;
    std::uint64_t budget;
  } cases[] = {
      {"16x8", 0, 4, 96 * MiB},   {"16x8", 1, 2, 48 * MiB},   {"16x8", 2, 1, 32 * MiB},
      {"64x32", 0, 7, 192 * MiB}, {"64x32", 1, 3, 96 * MiB},  {"64x32", 4, 1, 32 * MiB},
      {"64x32", 9, 1, 32 * MiB},  {"8x2", 0, 2, 96 * MiB},    {"0x0", 0, 2, 96 * MiB},
      {"24x4", 0, 3, 192 * MiB},  {"+16x+8", 0, 4, 96 * MiB}, {"12x16", 0, 3, 96 * MiB},
      {"13x16", 0, 4, 96 * MiB},  {"32x16", 0, 6, 192 * MiB}, {"33x16", 0, 7, 192 * MiB},
      {"16x1", 0, 2, 96 * MiB},
  };
  for (const Case& c : cases) {
    // Well-formed text is taken as it stands and the real system is not consulted, so the rows
    // hold on whatever machine runs the test. `0x0` counts as well formed too: it means unknown
    // memory and still yields two workers.
    RasterSizing s = raster_sizing(raster_machine(std::string(c.machine)), c.open);
    EXPECT_EQ(s.workers, c.workers) << c.machine << " with " << c.open << " open";
    EXPECT_EQ(s.cache_budget, c.budget) << c.machine << " with " << c.open << " open";
  }
}

// A wrong variable must be ignored as a whole: neither half of `16x` or `x8` may be used. The
// fixture's answer, 24 GiB and 1 CPU, differs from the figures inside the bad texts, so a
// half-accepted one would show.
TEST(RasterSizing, AMalformedVariableFallsBackToTheSystem) {
  orvanta::testing::TempDir tmp("ov-machine");
  const fs::path proc = tmp / "proc", sys = tmp / "sys";
  // 25165824 kB / 1024 / 1024 = 24 GiB. The lines around it make sure the total is found by its
  // name and not by its position.
  testing::write_fixture(proc / "meminfo", "MemFree:  1 kB\nMemTotal:   25165824 kB\nSwap: 3 kB\n");
  // The path after `0::` is joined to `fs/cgroup` under the system root, which is where the next
  // fixture puts the quota file.
  testing::write_fixture(proc / "self" / "cgroup", "0::/app.slice/run.scope\n");
  // Quota, then period, in microseconds: 100000 / 100000 is one CPU.
  testing::write_fixture(sys / "fs/cgroup/app.slice/run.scope/cpu.max", "100000 100000\n");
  for (const char* bad : {"16 x 8", "16x", "x8", "-1x4", "16x8x2", "", "sixteen"}) {
    RasterMachine m = raster_machine(std::string(bad), proc, sys);
    EXPECT_EQ(m.memory, 24ull << 30) << bad;
    EXPECT_EQ(m.cpus, 1u) << bad << ": a quota of one CPU";
  }
  // A quota of 2.5 CPUs rounds up; "max" sets none.
  testing::write_fixture(sys / "fs/cgroup/app.slice/run.scope/cpu.max", "250000 100000\n");
  // 250000 / 100000 = 2.5, rounded up to 3, but a quota cannot give more CPUs than the machine
  // running the test has. That count comes from a process root that does not exist: without a
  // control group path no quota is found, so the second call returns the plain number.
  EXPECT_EQ(raster_machine(std::nullopt, proc, sys).cpus,
            std::min<std::uint64_t>(3, raster_machine(std::nullopt, tmp / "none", sys).cpus));
  // An amount that is not a number gives 0, the value for unknown memory, and not an error.
  testing::write_fixture(proc / "meminfo", "MemTotal: lots kB\n");
  EXPECT_EQ(raster_machine(std::nullopt, proc, sys).memory, 0u) << "the lowest tier";
  // Unknown memory limits the workers but does not remove them: with 16 CPUs the lowest tier gives
  // 3, the same as the 12 GiB row above.
  EXPECT_EQ(raster_sizing(RasterMachine{0, 16}, 0).workers, 3u);
}

// The system files as the kernel may write them: words apart by spaces or tabs, the last line
// with or without its newline, version-1 control groups listed before the unified one.
TEST(RasterSizing, TheSystemFilesAreReadWordByWord) {
  orvanta::testing::TempDir tmp("ov-machine-files");
  const fs::path proc = tmp / "proc", sys = tmp / "sys";
  // The CPU count without any quota, as neither root exists. Rows whose quota must be ignored
  // expect this value, and the others take the smaller of it and the quota, so the test also
  // passes on a machine with a single CPU.
  const auto all = raster_machine(std::nullopt, tmp / "none", tmp / "none").cpus;
  struct Case {
    const char* meminfo;
    const char* cgroup;
    const char* cpu_max;
    // A memory of 0 stands for a total that was missing or could not be read.
    std::uint64_t memory, cpus;
  };
  // In order: a tab as separator and no final newline; a longer name that merely starts like the
  // right one, with a quota of 200000 / 100000 = 2; a total without a number and a quota of `max`;
  // a plus sign, refused here though the variable allows it, with extra slashes in the group path
  // and 1.5 CPUs rounded up to 2; no `0::` line, so the quota file is not applied; a unit stuck to
  // its number and a quota without a period, both ignored.
  const Case cases[] = {
      {"MemTotal:\t16777216 kB", "0::/a\n", "100000 100000", 16ull << 30, 1},
      {"MemTotalX: 1 kB\nMemTotal: 1048576 kB\n", "4:memory:/x\n1:cpu:/\n0::/a\n",
       "200000\t100000\n", 1ull << 30, std::min<std::uint64_t>(2, all)},
      {"MemTotal:\n", "0::/a", "max 100000\n", 0, all},
      {"MemTotal: +1048576 kB\n", "0::///a\n", "150000 100000", 0, std::min<std::uint64_t>(2, all)},
      {"Swap: 1 kB\n", "1:cpu:/\n", "100000 100000", 0, all},
      {"MemTotal: 1048576kB\n", "0::/a\n", "100000", 0, all},
  };
  for (const Case& c : cases) {
    // The three files are rewritten at the same paths for each row, so a row has to give all three
    // or it would inherit the previous row's text.
    testing::write_fixture(proc / "meminfo", c.meminfo);
    testing::write_fixture(proc / "self" / "cgroup", c.cgroup);
    testing::write_fixture(sys / "fs/cgroup/a/cpu.max", c.cpu_max);
    RasterMachine m = raster_machine(std::nullopt, proc, sys);
    EXPECT_EQ(m.memory, c.memory) << c.meminfo;
    EXPECT_EQ(m.cpus, c.cpus) << c.cgroup << " / " << c.cpu_max;
  }
}

// A want comes either as an array in the order page, tag, tile, visible, quick or as an object
// with those names. Page and tag are required, the rest may be left out, and an unknown name such
// as `zoom` is skipped. Decoding checks form and integer type but not meaning: page 0 and tag 0
// pass here, while the raster URI refuses both. The error texts are compared to the letter,
// including the column, which for `[[5]]` is 4, the bracket that closes the short array.
TEST(RasterWants, JsonFormsOfAWant) {
  struct Case {
    const char* text;
    std::string expect;  // the wants as "page/tag[/x,y,w,h][ v][ q]", or the error
  } cases[] = {
      {R"([[5,65536]])", "5/65536"},
      {R"([{"page":5,"tag":65536}])", "5/65536"},
      {R"([[5,65536,null,true]])", "5/65536 v"},
      {R"([[5,65536,[0,0,256,256],false,true]])", "5/65536/0,0,256,256 q"},
      {R"([{"page":5,"tag":65536,"zoom":2,"visible":true}])", "5/65536 v"},
      {R"([{"page":0,"tag":65536},{"page":3,"tag":0}])", "0/65536 | 3/0"},
      {R"([{"page":5}])", "missing field `tag` at line 1 column 11"},
      {R"([[5]])", "invalid length 1, expected struct Want with 5 elements at line 1 column 4"},
      {R"([[5,1,null,false,false,7]])",
       "invalid length 6, expected fewer elements in array at line 1 column 25"},
      {R"([[5,1,[0,0,256]]])",
       "invalid length 3, expected an array of length 4 at line 1 column 15"},
      {R"([[5,1,[0,0,-1,4]]])", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"([{"page":5,"tag":1,"page":6}])", "duplicate field `page` at line 1 column 26"},
      {R"([[5.0,65536]])", "invalid type: floating point `5.0`, expected u64 at line 1 column 5"},
      {R"([[-1,65536]])", "invalid value: integer `-1`, expected u64 at line 1 column 4"},
      {R"([["5",65536]])", "invalid type: string \"5\", expected u64 at line 1 column 5"},
      {R"([7])", "invalid type: integer `7`, expected struct Want at line 1 column 2"},
  };
  for (const Case& c : cases) {
    auto r = decode_wants(c.text);
    std::string got;
    if (!r) {
      // Errors and decoded wants end up in the same string, so a row that should fail but decodes,
      // or the reverse, shows both texts in the failure message.
      got = r.error();
    } else {
      for (const Want& w : *r) {
        if (!got.empty()) got += " | ";
        got += std::to_string(w.page) + "/" + std::to_string(w.tag);
        // Without a tile nothing is added, which keeps a whole page distinct from a tile at 0,0.
        if (w.tile)
          got += "/" + std::to_string((*w.tile)[0]) + "," + std::to_string((*w.tile)[1]) + "," +
                 std::to_string((*w.tile)[2]) + "," + std::to_string((*w.tile)[3]);
        if (w.visible) got += " v";
        if (w.quick) got += " q";
      }
    }
    EXPECT_EQ(got, c.expect) << c.text;
  }
}

// A session with no document and no collector: what the scheduling plans stays in its queue.
std::shared_ptr<RasterSession> bare_session(std::size_t workers, std::size_t budget = 96 * MiB) {
  return std::make_shared<RasterSession>(workers, budget,
                                         std::make_shared<folaria::jobs::Viewing>());
}

// Builds a want for the tests. The parameter order differs from the order of the fields: `visible`
// comes before the tile here and after it in `Want`, so the two are not interchangeable as
// positional lists.
Want want(std::uint64_t page, std::uint64_t tag, bool visible, std::optional<RasterTile> tile = {},
          bool quick = false) {
  return Want{page, tag, tile, visible, quick};
}

// Writes the pending jobs in their stored order, which has the most wanted last. A job is its page
// number, then `t` for a tile, `q` for a quick raster and `@` with the scale word when that is not
// 65536. Page 3's tile at twice the size therefore reads `3t@131072`.
std::string pending_of(RasterSession& s) {
  // The function takes the queue's lock itself, so a caller must not be holding it.
  std::lock_guard l(s.viewing().queue().lock);
  std::string out;
  for (const auto& k : s.viewing().queue().pending) {
    if (!out.empty()) out += " ";
    // Job keys count pages from 0 and wants from 1. Adding one lets the expected strings use the
    // numbers from the wish lists.
    out += std::to_string(k.page_index + 1);
    if (k.tile) out += "t";
    if (k.skip_tiny_images) out += "q";
    if (k.variant != 65536) out += "@" + std::to_string(k.variant);
  }
  return out;
}

// Visible wants are queued whatever the number of workers: six of them with four workers give six
// jobs. Prefetch fills just the places left over: two visible and four workers leave two, so pages
// 1 and 2 are queued and 3 to 5 are not. The duplicate row shows that a place is counted before
// duplicates are removed: with two workers the single free place goes to the second want for page
// 1, and page 2 gets none.
TEST(RasterSchedule, VisibleFirstThenPrefetchWithinTheFreeWorkers) {
  const RasterTile t{0, 0, 256, 256};
  struct Case {
    const char* what;
    std::size_t workers;
    std::vector<Want> wants;
    // Rasters put in the cache beforehand. Their `visible` value may differ from the wish's, since
    // it is not part of the key, whereas `quick` is: a cached full page 1 does not satisfy a quick
    // page 1.
    std::vector<Want> cached;
    std::string pending;  // last = most wanted
  } cases[] = {
      {"2 visible, 5 prefetch, 4 workers",
       4,
       {want(10, 65536, true), want(11, 65536, true), want(1, 65536, false), want(2, 65536, false),
        want(3, 65536, false), want(4, 65536, false), want(5, 65536, false)},
       {},
       "2 1 11 10"},
      {"6 visible, 4 workers",
       4,
       {want(1, 65536, true), want(2, 65536, true), want(3, 65536, true), want(4, 65536, true),
        want(5, 65536, true), want(6, 65536, true), want(7, 65536, false)},
       {},
       "6 5 4 3 2 1"},
      {"a visible tile hides its whole page",
       4,
       {want(3, 131072, true), want(3, 131072, true, t)},
       {},
       "3t@131072"},
      {"not a quick page, nor one at another scale",
       4,
       {want(3, 131072, true, {}, true), want(4, 131072, true), want(3, 131072, true, t),
        want(4, 65536, true, t)},
       {},
       "4t 3t@131072 4@131072 3q@131072"},
      {"cached rasters are not asked for again",
       4,
       {want(1, 65536, true), want(1, 65536, true, {}, true)},
       {want(1, 65536, false)},
       "1q"},
      {"differing only in visible: one job at the visible place",
       4,
       {want(1, 65536, false), want(2, 65536, true), want(1, 65536, true)},
       {},
       "1 2"},
      {"a prefetch equal to a visible one still uses its place",
       2,
       {want(1, 65536, true), want(1, 65536, false), want(2, 65536, false)},
       {},
       "1"},
  };
  for (const Case& c : cases) {
    auto s = bare_session(c.workers);
    {
      // The lock is held in its own block because `raster_session_want` takes the same lock, which
      // is not recursive.
      std::lock_guard l(s->state_lock);
      // An empty outcome is enough, as the plan looks at whether the key is present and not at the
      // pixels.
      for (const Want& w : c.cached) s->state.cache[raster_key_of(w)] = PageJobOutcome{};
    }
    raster_session_want(*s, c.wants);
    EXPECT_EQ(pending_of(*s), c.pending) << c.what;
  }
  // Scale words become job scales.
  EXPECT_EQ(page_job_key_of(want(1, 65536, false)).scale, 1.0f);
  // 98304 / 65536 = 1.5. Dividing by a power of two loses nothing for these values, so an exact
  // comparison of floats is right here.
  EXPECT_EQ(page_job_key_of(want(1, 98304, false)).scale, 1.5f);
  EXPECT_EQ(page_job_key_of(want(1, 1, false)).scale, 1.0f / 65536);
}

// Three wish lists follow one another on one session, and each must leave the cache, its byte
// count and the queue in agreement: a raster no longer wished leaves the cache, one still wished
// stays without a new job, and one wished but not cached becomes a job.
TEST(RasterSchedule, ANewWishListPrunesTheCacheAndEmptiesThePlan) {
  auto s = bare_session(4);
  PageJobOutcome big;
  // 100 pixels at 4 bytes make 400 bytes.
  big.pixels.assign(100, 0);
  {
    std::lock_guard l(s->state_lock);
    s->state.cache[raster_key_of(want(5, 65536, false))] = big;
    s->state.cache[raster_key_of(want(6, 65536, false))] = big;
    // The entries were stored directly, so the count has to be set by hand to 2 x 400. Pruning
    // subtracts from it, and a wrong start would give a wrong result below.
    s->state.cache_bytes = 800;
  }
  // Page 5 changes from prefetch to visible here and must not lose its raster over that.
  raster_session_want(*s, {want(5, 65536, true), want(6, 65536, false)});
  EXPECT_EQ(s->state.cache.size(), 2u) << "the same rasters wished again stay";
  // Page 5 is gone from the list, so its 400 bytes go too. Page 6 is served from the cache, which
  // leaves page 7 as the one job.
  raster_session_want(*s, {want(6, 65536, true), want(7, 65536, false)});
  EXPECT_EQ(s->state.cache.size(), 1u);
  EXPECT_EQ(s->state.cache_bytes, 400u);
  EXPECT_EQ(pending_of(*s), "7");
  // An empty list is a valid wish: it clears the cache and takes back jobs that have not started.
  raster_session_want(*s, {});
  EXPECT_EQ(s->state.cache.size(), 0u);
  EXPECT_EQ(pending_of(*s), "");
  // Locked after `pending_of` has returned, since that function takes the same lock. The map of
  // wanted keys must be emptied along with the pending list, because a job's outcome is kept or
  // dropped by looking its key up there.
  std::lock_guard l(s->viewing().queue().lock);
  EXPECT_TRUE(s->viewing().queue().wanted.empty());
}

// The words name the page counted from 1, and tell a text job from a raster job. The limit is
// given in whole seconds: 400 ms reads as 1 s and 2600 ms as 3 s, so a short limit is not reported
// as 0 s.
TEST(RasterCollector, TheWatchdogsWords) {
  PageJobKey raster = page_job_key_of(want(3, 65536, true));
  // The two keys differ in nothing but the kind of job, so the different wording can come from
  // nowhere else.
  PageJobKey text = raster;
  text.job_kind = folaria::jobs::JobKind::Text;
  using std::chrono::milliseconds;
  struct Case {
    const PageJobKey* key;
    std::chrono::nanoseconds limit;
    std::string expect;
  } cases[] = {
      {&raster, std::chrono::seconds(20),
       "page 3 took longer than 20 s and was skipped; the page may be damaged or extremely "
       "complex"},
      {&text, std::chrono::seconds(20),
       "text extraction for page 3 took longer than 20 s and was skipped; the page may be "
       "damaged or extremely complex"},
      {&raster, milliseconds(400),
       "page 3 took longer than 1 s and was skipped; the page may be "
       "damaged or extremely complex"},
      {&raster, milliseconds(2600),
       "page 3 took longer than 3 s and was skipped; the page may "
       "be damaged or extremely complex"},
  };
  for (const Case& c : cases) EXPECT_EQ(raster_give_up_text(*c.key, c.limit), c.expect);
}

// Makes a finished outcome as a worker would post it. `size` is what the entry counts for in
// `queued_bytes`, chosen freely by the test and unrelated to any pixels. `flags` are the
// keep-result flags; with none, the outcome is not marked as unwanted by anyone.
folaria::jobs::OutcomeEntry entry(const Want& w, std::uint64_t size,
                                  std::vector<folaria::jobs::SharedFlag> flags = {}) {
  folaria::jobs::OutcomeEntry e;
  e.outcome.key = page_job_key_of(w);
  e.outcome.error = "page " + std::to_string(w.page);  // names the entry in the checks
  e.flags = std::move(flags);
  e.size = size;
  return e;
}

// Takes outcomes until none is left that can be taken and returns their names in that order. It
// reads `error` without a check, so entries must come from `entry` or carry an error of their own.
std::string taken_order(folaria::jobs::PageJobQueue& q) {
  std::string out;
  while (auto o = raster_take_finished(q)) out += (out.empty() ? "" : ", ") + *o->error;
  return out;
}

// Drives the queue by hand, with no threads, through taking, dropping, queuing again and giving
// up. The steps share one queue and build on one another, so the resets between them matter.
TEST(RasterCollector, FinishedOutcomesAreTakenInWantOrder) {
  using folaria::jobs::shared_flag;
  const Want a = want(1, 65536, true), b = want(2, 65536, true), c = want(3, 65536, true);
  folaria::jobs::PageJobQueue q;
  // The number is the rank in the wish list, lower meaning more wanted. Two keys share rank 1 to
  // show that the order of posting decides between equals.
  q.wanted = {{page_job_key_of(a), 5}, {page_job_key_of(b), 1}, {page_job_key_of(c), 1}};
  // Posted 5, 1, 1: the first posted of the two 1s, then the other, then the 5; an outcome
  // nobody wants is dropped on the way.
  q.outcomes.push_back(entry(a, 10));
  q.outcomes.push_back(entry(want(9, 65536, true), 10));
  q.outcomes.push_back(entry(b, 10));
  q.outcomes.push_back(entry(c, 10));
  // Four entries of 10 bytes. They were pushed directly, so the total has to be set to match.
  q.queued_bytes = 40;
  EXPECT_EQ(taken_order(q), "page 2, page 3, page 1");
  // Zero proves that the dropped outcome of page 9 gave its bytes back as well, not just the three
  // that were taken.
  EXPECT_EQ(q.queued_bytes, 0u);

  // A cleared keep-result flag: not taken, and queued again since it is still wanted.
  q.outcomes.push_back(entry(b, 10, {shared_flag(true), shared_flag(false)}));
  EXPECT_EQ(taken_order(q), "");
  ASSERT_EQ(q.pending.size(), 1u);
  EXPECT_EQ(q.pending[0], page_job_key_of(b));
  // Emptied so that the later check for one pending job counts just what the give-up hands back.
  q.pending.clear();

  // A give-up into a full queue goes to the front and pushes the last posted one out, back to
  // the pending list; one for a key nobody wants only leaves the in-flight set.
  for (int i = 0; i < 32; ++i) q.outcomes.push_back(entry(i == 31 ? a : c, 1));
  q.queued_bytes = 32;
  // A give-up ends a running job, so its key has to be among those in flight first.
  q.in_flight.insert(page_job_key_of(b));
  folaria::jobs::PageJobOutcome give_up;
  give_up.key = page_job_key_of(b);
  give_up.error = "given up";
  raster_post_give_up(q, give_up);
  EXPECT_EQ(q.outcomes.size(), 32u);
  EXPECT_EQ(*q.outcomes.front().outcome.error, "given up");
  EXPECT_EQ(*q.outcomes.back().outcome.error, "page 3");
  // Of the 32 bytes the entry pushed out takes 1 away, which leaves 31. The give-up adds its own
  // charge, in which the error text counts by the capacity of its string and not by its length.
  EXPECT_EQ(q.queued_bytes, 31 + 144 + std::string("given up").capacity());
  EXPECT_FALSE(q.in_flight.count(page_job_key_of(b)));
  ASSERT_EQ(q.pending.size(), 1u);
  // The outcome pushed out belonged to a page still wanted. Its result is lost, so the job returns
  // to the pending list to be done again.
  EXPECT_EQ(q.pending[0], page_job_key_of(a));
  q.in_flight.insert(page_job_key_of(want(9, 65536, true)));
  give_up.key = page_job_key_of(want(9, 65536, true));
  raster_post_give_up(q, give_up);
  EXPECT_EQ(q.outcomes.size(), 32u);
  EXPECT_TRUE(q.in_flight.empty());
}

// Slashes at either end are ignored, but an empty part in the middle is refused. `quick` counts as
// a bare, lower-case word in the query, so `quick=1` and `Quick` have no effect. Numbers are read
// as 64 bits, and the id and tile parts then keep their low 32: 4294967303 is 4294967296 + 7 and
// names id 7, and an x of 4294967297 becomes 1. A width of 4294967296 becomes 0 and is refused, as
// are page 0 and scale 0.
TEST(RasterUri, PathsAndQueries) {
  struct Case {
    const char* uri;
    std::string expect;  // "id page scale [x,y,w,h] [quick]" or "400"
  } cases[] = {
      {"ovraster://localhost/7/1/65536", "7 1 65536"},
      {"ovraster://localhost///7/1/65536//", "7 1 65536"},
      {"ovraster://localhost/7//1/65536", "400"},
      {"ovraster://localhost/7/1", "400"},
      {"ovraster://localhost/7/1/65536/0/0/256/256?quick", "7 1 65536 0,0,256,256 quick"},
      {"ovraster://localhost/7/1/65536/0/0/256/256?quick=1", "7 1 65536 0,0,256,256"},
      {"ovraster://localhost/7/1/65536?a=b&quick", "7 1 65536 quick"},
      {"ovraster://localhost/7/1/65536?Quick", "7 1 65536"},
      {"ovraster://localhost/+7/1/65536", "7 1 65536"},
      {"ovraster://localhost/-7/1/65536", "400"},
      {"ovraster://localhost/7a/1/65536", "400"},
      {"ovraster://localhost/18446744073709551616/1/65536", "400"},
      {"ovraster://localhost/18446744073709551615/1/65536", "4294967295 1 65536"},
      {"ovraster://localhost/4294967303/1/65536", "7 1 65536"},
      {"ovraster://localhost/7/0/65536", "400"},
      {"ovraster://localhost/7/1/0", "400"},
      {"ovraster://localhost/7/1/65536/0/0/4294967296/5", "400"},
      {"ovraster://localhost/7/1/65536/4294967297/0/5/5", "7 1 65536 1,0,5,5"},
      {"ovraster://localhost", "400"},
      {"ovraster:/7/1/65536", "7 1 65536"},
  };
  for (const Case& c : cases) {
    auto t = parse_raster_uri(c.uri);
    // Stays in place when the address cannot be parsed, which the caller of the scheme would see
    // as status 400.
    std::string got = "400";
    if (t) {
      got = std::to_string(t->id) + " " + std::to_string(t->want.page) + " " +
            std::to_string(t->want.tag);
      if (t->want.tile) {
        const auto& x = *t->want.tile;
        got += " " + std::to_string(x[0]) + "," + std::to_string(x[1]) + "," +
               std::to_string(x[2]) + "," + std::to_string(x[3]);
      }
      if (t->want.quick) got += " quick";
      // An address has no way to say that a raster is visible. Visibility comes from the wish list
      // alone, and the raster key leaves it out, so a request still meets a visible want for the
      // same raster.
      EXPECT_FALSE(t->want.visible);
    }
    EXPECT_EQ(got, c.expect) << c.uri;
  }
}

// Keeps the headers in the order in which they are sent, so comparing the whole text checks their
// order as well.
std::string headers_of(const RasterResponse& r) {
  std::string s;
  for (const auto& [k, v] : r.headers) s += k + ": " + v + "\n";
  return s;
}

TEST(RasterUri, EveryAnswerCarriesTheSevenHeaders) {
  // 100 x 50 pixels at 4 bytes are 20000, so body and size headers agree.
  auto ok = raster_respond(200, std::vector<std::uint8_t>(20000), 100, 50, 7);
  EXPECT_EQ(headers_of(ok),
            "Content-Type: application/octet-stream\n"
            "Access-Control-Allow-Origin: *\n"
            "Access-Control-Expose-Headers: x-w, x-h, x-ms\n"
            "Cache-Control: no-store\n"
            "x-w: 100\nx-h: 50\nx-ms: 7\n");
  // The size and time are passed in as before, yet the answer must show zeros: there is no raster
  // in it for them to describe.
  auto gone = raster_respond(410, {}, 100, 50, 7);
  EXPECT_NE(headers_of(gone).find("x-w: 0\nx-h: 0\nx-ms: 0\n"), std::string::npos);
  // Another webview is refused before the path is looked at; an unknown id is a 500.
  EXPECT_EQ(raster_serve("ovraster://localhost/not-a-path", false).status, 403);
  EXPECT_EQ(raster_serve("ovraster://localhost/not-a-path", true).status, 400);
  // This id fits in 32 bits, so the address parses and the request fails later, when the session
  // is looked up.
  auto none = raster_serve("ovraster://localhost/4000000000/1/65536", true);
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(std::string(none.body.begin(), none.body.end()), "no such document");
}

// A registered session that nobody renders for: the test plays the collector.
struct Registered {
  // Chosen by the test from a high range, far from the ids of real opens, which start at 1.
  std::uint32_t id;
  std::shared_ptr<RasterSession> s;
  explicit Registered(std::uint32_t id, std::size_t workers = 4)
      : id(id), s(bare_session(workers)) {
    // The registry is shared by the whole process, so the session is entered under its lock; from
    // then on `raster_serve` can find it by id.
    auto g = raster_registry().lock();
    (**g)[id] = s;
  }
  // Closing in the destructor ends the registration even when an ASSERT leaves the test early.
  ~Registered() { raster_session_close(id); }
  // Does the collector's last step for one raster: store it, count its bytes and wake the waiting
  // requests. The first two happen under the state lock, so a request that wakes sees both or
  // neither.
  void deliver(const Want& w, std::uint32_t width, std::uint32_t height) {
    PageJobOutcome o;
    o.key = page_job_key_of(w);
    // The product is formed in `std::size_t`, as two 32-bit sides could overflow their own type.
    o.pixels.assign(std::size_t(width) * height, 0x7F7F7F7F);
    o.width = width;
    o.height = height;
    std::lock_guard l(s->state_lock);
    s->state.cache[raster_key_of(w)] = std::move(o);
    // Computed from the sides again, because the outcome with its pixels has been moved away by
    // the line above.
    s->state.cache_bytes += std::size_t(width) * height * 4;
    s->state_changed.notify_all();
  }
  // Compares with `same_raster` and not with `==`, so a listed want is found whether it is marked
  // visible or not.
  bool wanted(const Want& w) {
    std::lock_guard l(s->state_lock);
    return std::any_of(s->state.wants.begin(), s->state.wants.end(),
                       [&](const Want& x) { return same_raster(x, w); });
  }
  // Tells how many requests have joined and not yet been answered. The wish list cannot show this,
  // since two requests for one raster share a single entry.
  std::size_t waiting() {
    std::lock_guard l(s->state_lock);
    return s->state.waiting_requests;
  }
};

TEST(RasterUri, WaitingRequestsMeetTheWishListAndTheCache) {
  Registered doc(3'000'000'001u);
  // The session and this text are declared before the futures, whose destructors wait for their
  // threads. The threads therefore cannot outlive what they refer to, even if the test stops
  // halfway.
  const std::string base = "ovraster://localhost/3000000001/";
  // Two requests for one raster: one gets it, the other finds it gone.
  auto a = std::async(std::launch::async, [&] { return raster_serve(base + "2/65536", true); });
  // Asks for the same raster as the first request. A served raster is taken out of the cache, so
  // one delivery can satisfy just one of the two.
  auto b = std::async(std::launch::async, [&] { return raster_serve(base + "2/65536", true); });
  // The raster is listed once the first request waits; the second must be waiting too before
  // it comes, or that request could begin only after the first was served, list the raster
  // again and wait out its time limit for a render that nobody makes.
  ASSERT_TRUE(
      orvanta::testing::wait_until([&] { return doc.waiting() == 2; }, std::chrono::seconds(20)));
  ASSERT_TRUE(doc.wanted(want(2, 65536, false)));
  doc.deliver(want(2, 65536, false), 100, 50);
  auto ra = a.get(), rb = b.get();
  // Either thread may get to the raster first, so the two statuses are compared without regard to
  // order.
  std::multiset<int> statuses = {ra.status, rb.status};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 410}));
  const auto& ok = ra.status == 200 ? ra : rb;
  EXPECT_EQ(ok.body.size(), 20000u);
  EXPECT_NE(headers_of(ok).find("x-w: 100\nx-h: 50\n"), std::string::npos);
  EXPECT_FALSE(doc.wanted(want(2, 65536, false))) << "the served raster leaves the list";
  EXPECT_EQ(doc.waiting(), 0u) << "answered requests no longer wait";

  // A wish list without the raster ends the waiting request.
  auto c = std::async(std::launch::async, [&] { return raster_serve(base + "4/65536", true); });
  // Seeing the page on the list is enough here, as a single request asks for it and nothing is
  // delivered.
  ASSERT_TRUE(orvanta::testing::wait_until([&] { return doc.wanted(want(4, 65536, false)); },
                                           std::chrono::seconds(20)));
  // The new list replaces the old one, including the entry that the request itself had added. The
  // request notices that its raster is no longer listed and answers 410 at once, without waiting
  // for its time limit.
  raster_session_want(*doc.s, {want(9, 65536, true)});
  EXPECT_EQ(c.get().status, 410);

  // A raster already cached is answered at once, without joining the list.
  doc.deliver(want(9, 65536, false), 4, 4);
  auto d = raster_serve(base + "9/65536", true);
  EXPECT_EQ(d.status, 200);
  // 4 x 4 pixels at 4 bytes.
  EXPECT_EQ(d.body.size(), 64u);
  // A failed job is a 500 with its words.
  PageJobOutcome failed;
  failed.error = "page 40 is not in the document (3 pages)";
  {
    std::lock_guard l(doc.s->state_lock);
    // Nobody is waiting for this page yet, so no wake-up is needed: the request below finds the
    // outcome on its first look.
    doc.s->state.cache[raster_key_of(want(40, 65536, false))] = failed;
  }
  auto e = raster_serve(base + "40/65536", true);
  EXPECT_EQ(e.status, 500);
  EXPECT_EQ(std::string(e.body.begin(), e.body.end()), *failed.error);
}

// --- Whole sessions on real files -----------------------------------------------------------

// Pages of the given sizes (and rotations); each a black box over its left half.
std::string real_pdf(const std::vector<std::array<int, 3>>& pages) {
  // Object 1 is the catalog and 2 the page tree. Page i, counted from 0, is object 3 + 2i and its
  // contents 4 + 2i, so the second page uses 5 and 6. The list of kids and the loop below must
  // follow the same numbering.
  folaria::syntax::testing::PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  w.object(2,
           "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // Width and height in points before turning, then the rotation in degrees.
    auto [pw, ph, rot] = pages[i];
    w.object(static_cast<std::uint32_t>(3 + 2 * i),
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(pw) + " " +
                 std::to_string(ph) + "] /Rotate " + std::to_string(rot) + " /Contents " +
                 std::to_string(4 + 2 * i) + " 0 R >>");
    w.stream(static_cast<std::uint32_t>(4 + 2 * i), "",
             "0 0 0 rg 0 0 " + std::to_string(pw / 2) + " " + std::to_string(ph) + " re f");
  }
  w.xref_table(" /Root 1 0 R");
  return w.bytes();
}

// Gives each test a data folder of its own and runs the command program in it. The calls of one
// `invoke` share a process, so sessions and ids carry over from call to call; the next `invoke`
// starts again from id 1.
class RasterSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // Documents are opened from this folder, which the program finds through XDG_DATA_HOME. A PDF
    // placed outside it is refused.
    data_ = fs::path(tmp_.path()) / "data" / "com.orvanta.desktop";
    fs::create_directories(data_);
    // The second page is 200 x 300 with a quarter turn, so it is reported and drawn as 300 x 200.
    doc_ = testing::write_fixture(data_ / "doc.pdf", real_pdf({{612, 792, 0}, {200, 300, 90}}));
  }
  // Passes the calls as groups of name, argument and `--`, and returns one output line per call,
  // in the same order. Tests can therefore index the result by the position of the call.
  std::vector<std::string> invoke(const std::vector<std::pair<std::string, std::string>>& calls,
                                  std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = {OV_INVOKE_BINARY};
    for (const auto& [name, arg] : calls) {
      argv.push_back(name);
      argv.push_back(arg);
      argv.push_back("--");
    }
    // Set after the caller's variables, so the folder cannot be overridden. The machine below is a
    // default instead: 16x8 gives the first session 4 workers and 96 MiB.
    env["XDG_DATA_HOME"] = (fs::path(tmp_.path()) / "data").string();
    env["HOME"] = tmp_.path();
    if (!env.count("OV_RASTER_MACHINE")) env["OV_RASTER_MACHINE"] = "16x8";
    orvanta::testing::Child child;
    EXPECT_TRUE(child.start(argv, env, tmp_.path(), "invoke-" + std::to_string(runs_++)));
    EXPECT_TRUE(child.wait(std::chrono::seconds(120)).has_value());
    std::vector<std::string> lines;
    std::string all = child.stdout_text();
    for (std::size_t at = 0; at < all.size();) {
      // A last line without its newline is still taken: the end of the text stands in for the
      // newline and ends the loop.
      std::size_t nl = std::min(all.find('\n', at), all.size());
      lines.push_back(all.substr(at, nl - at));
      at = nl + 1;
    }
    EXPECT_EQ(lines.size(), calls.size()) << child.stderr_text();
    // A wrong count has been reported but does not stop the test. Padding with empty lines keeps
    // the indexing in the tests within range.
    lines.resize(calls.size());
    return lines;
  }
  // Built as JSON and not by joining strings, so special characters in the path are escaped.
  static std::string open_args(const fs::path& p) { return Json{{"path", p.string()}}.dump(); }
  // "STATUS W H LENGTH" of an ovraster line (the time and the hash left out).
  static std::string raster_shape(const std::string& line) {
    std::istringstream in(line);
    std::string status, w, h, ms, len;
    in >> status >> w >> h >> ms >> len;
    return status + " " + w + " " + h + " " + len;
  }
  orvanta::testing::TempDir tmp_{"ov-raster"};
  fs::path data_, doc_;
  int runs_ = 0;
};

TEST_F(RasterSessions, OpenReportsPagesAndThreadsAndServesRasters) {
  // A valid PDF, so that its refusal can be due to nothing but its place.
  fs::path outside =
      testing::write_fixture(fs::path(tmp_.path()) / "outside.pdf", real_pdf({{612, 792, 0}}));
  auto lines = invoke({
      {"pdf_raster_open", open_args(doc_)},
      {"ovraster", "1/1/65536"},
      {"ovraster", "1/1/65536/0/0/256/256?quick"},
      {"ovraster", "1/2/131072"},
      {"ovraster", "1/9/65536"},
      {"ovraster-other", "1/1/65536"},
      {"ovraster-other", "x"},
      {"ovraster", "1/1"},
      {"ovraster", "99/1/65536"},
      {"pdf_raster_open", open_args(doc_)},
      {"pdf_raster_close", R"({"id":1})"},
      {"ovraster", "1/1/65536"},
      {"pdf_raster_close", R"({"id":1})"},
      {"pdf_raster_want", R"({"id":77,"wanted":[[1,65536]]})"},
      {"pdf_raster_open", open_args(outside)},
      {"pdf_raster_open", open_args(data_)},
  });
  EXPECT_EQ(lines[0], R"({"id":1,"pages":[[612.0,792.0],[300.0,200.0]],"threads":4})");
  // 612 x 792 pixels x 4 bytes = 1938816: scale 65536 is one pixel per point.
  EXPECT_EQ(raster_shape(lines[1]), "200 612 792 1938816");
  EXPECT_EQ(raster_shape(lines[2]), "200 256 256 262144");
  // Scale 131072 is two pixels per point, so 300 x 200 becomes 600 x 400, or 960000 bytes.
  EXPECT_EQ(raster_shape(lines[3]), "200 600 400 960000") << "turned a quarter";
  EXPECT_EQ(lines[4].substr(0, 10), "500 0 0 0 ") << lines[4];
  EXPECT_EQ(raster_shape(lines[5]), "403 0 0 0");
  // The path `x` is malformed, yet the answer is 403 and not 400: the sender is checked first.
  EXPECT_EQ(raster_shape(lines[6]), "403 0 0 0");
  EXPECT_EQ(raster_shape(lines[7]), "400 0 0 0");
  EXPECT_EQ(lines[8], "500 0 0 0 16 no such document");
  // The first session is still open, so the 4 workers are split in two. The first keeps the 4 it
  // was given.
  EXPECT_EQ(lines[9], R"({"id":2,"pages":[[612.0,792.0],[300.0,200.0]],"threads":2})")
      << "the second open session gets half";
  EXPECT_EQ(lines[10], "null");
  EXPECT_EQ(lines[11], "500 0 0 0 16 no such document");
  // Closing an id that is already closed is no error, nor is sending a wish list to an unknown one
  // below.
  EXPECT_EQ(lines[12], "null");
  EXPECT_EQ(lines[13], "null");
  EXPECT_EQ(lines[14], "error:refused: path is outside the app data directory");
  // The folder itself lies inside the permitted area, so it passes that check and fails when it is
  // read as a file.
  EXPECT_EQ(lines[15], "error:Is a directory (os error 21)");
}

TEST_F(RasterSessions, ALargeFileIsReadWhole) {
  // Several MiB and not a whole number of 2 MiB blocks: the pages and their contents lie after
  // the bulk, so a buffer read short or out of place would lose them.
  folaria::syntax::testing::PdfWriter w;
  // 5 x 1048576 + 12345 = 5255225 bytes, which is two full blocks of 2 MiB and part of a third.
  std::string bulk(5 * (1u << 20) + 12345, '\0');
  std::uint32_t x = 3;
  // A generator with a fixed start gives the same bytes in each run. Their irregular pattern means
  // that a block read into the wrong place does not pass for the right one.
  for (char& c : bulk) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  w.stream(7, "", bulk);
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R >>");
  w.stream(4, "", "0 0 1 rg 0 0 150 200 re f");
  w.xref_table(" /Root 1 0 R");
  fs::path doc = testing::write_fixture(data_ / "large.pdf", w.bytes());
  auto lines = invoke({{"pdf_raster_open", open_args(doc)}, {"ovraster", "1/1/65536"}});
  // Parsing without exceptions: text that is not JSON gives a value without `pages`, so the check
  // below fails and prints the line itself.
  Json got = Json::parse(lines[0], nullptr, false);
  ASSERT_TRUE(got.contains("pages")) << lines[0];
  EXPECT_EQ(got["pages"], Json::parse("[[300.0,200.0]]"));
  EXPECT_EQ(raster_shape(lines[1]), "200 300 200 240000");
}

TEST_F(RasterSessions, PageSizesAgreeWithPdfinfo) {
  if (!orvanta::testing::program_exists("pdfinfo")) GTEST_SKIP() << "pdfinfo is not installed";
  // Boxes with fractions, a crop box inside the media box, and every quarter turn.
  const char* boxes[] = {
      "/MediaBox [0 0 595.276 841.89]",
      "/MediaBox [0 0 612 792] /CropBox [10.5 20 400.25 700] /Rotate 90",
      "/MediaBox [0 0 300 200] /Rotate 180",
      "/MediaBox [0 0 419.53 595.28] /Rotate 270",
  };
  folaria::syntax::testing::PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  // Pages 5 and 6 repeat the sizes of pages 4 and 1: the answer writes each page's own.
  w.object(2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R 7 0 R 8 0 R] /Count 6 >>");
  for (std::uint32_t i = 0; i < 6; ++i)
    w.object(3 + i, std::string("<< /Type /Page /Parent 2 0 R ") +
                        boxes[i < 4 ? i : (i == 4 ? 3 : 0)] + " >>");
  w.xref_table(" /Root 1 0 R");
  fs::path doc = testing::write_fixture(data_ / "sizes.pdf", w.bytes());
  // Asks for four pages to match the four expected sizes. The two repeated pages are covered by
  // the text comparison at the end.
  auto info = orvanta::testing::run_process({"pdfinfo", "-f", "1", "-l", "4", doc.string()}, {});
  std::vector<std::array<double, 2>> expect(4);
  std::istringstream lines(info.out);
  for (std::string line; std::getline(lines, line);) {
    unsigned n = 0;
    double a = 0, b = 0;
    int rot = 0;
    if (std::sscanf(line.c_str(), "Page %u size: %lf x %lf", &n, &a, &b) == 3 && n >= 1 && n <= 4)
      expect[n - 1] = {a, b};
    // `pdfinfo` gives the size before rotation, so the sides are swapped for 90 and 270 degrees.
    // This relies on the size line of a page coming before its rotation line; a later size would
    // overwrite the swap.
    if (std::sscanf(line.c_str(), "Page %u rot: %d", &n, &rot) == 2 && n >= 1 && n <= 4 &&
        rot % 180 == 90)
      std::swap(expect[n - 1][0], expect[n - 1][1]);
  }
  auto lines_out = invoke({{"pdf_raster_open", open_args(doc)}});
  Json got = Json::parse(lines_out[0], nullptr, false);
  ASSERT_TRUE(got.contains("pages")) << lines_out[0];
  ASSERT_EQ(got["pages"].size(), 6u);
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t k = 0; k < 2; ++k)
      EXPECT_NEAR(got["pages"][i][k].get<double>(), expect[i][k], 0.01) << "page " << i + 1;
  // Sides are written in their shortest 32-bit form.
  EXPECT_NE(lines_out[0].find(
                "[[595.276,841.89],[680.0,389.75],[300.0,200.0],[595.28,419.53],[595.28,419.53],"
                "[595.276,841.89]]"),
            std::string::npos)
      << lines_out[0];
}

// Such a raster could not be kept even in an empty cache, so the request is told so instead of
// waiting until it times out.
TEST_F(RasterSessions, ARasterLargerThanTheWholeCacheEndsAtOnce) {
  // The fifth open session gets the smallest cache, 32 MiB: a 4096 x 4096 tile needs 64 MiB.
  const std::string text =
      "the raster of page 1 (4096 x 4096 pixels) is larger than the document's raster cache of 32 "
      "MiB";
  auto lines = invoke({
      {"pdf_raster_open", open_args(doc_)},
      {"pdf_raster_open", open_args(doc_)},
      {"pdf_raster_open", open_args(doc_)},
      {"pdf_raster_open", open_args(doc_)},
      {"pdf_raster_open", open_args(doc_)},
      {"ovraster", "5/1/65536/0/0/4096/4096"},
      {"ovraster", "1/1/65536/0/0/4096/4096"},
  });
  EXPECT_EQ(lines[5], "500 0 0 0 " + std::to_string(text.size()) + " " + text);
  // 4096 x 4096 x 4 = 67108864 bytes, or 64 MiB. The first session still has the 96 MiB from its
  // opening, as the budget is fixed for its lifetime and later opens do not shrink it.
  EXPECT_EQ(raster_shape(lines[6]), "200 4096 4096 67108864") << "it fits the first session's";
}

// The password is needed twice: when the open inspects the document and again when the worker
// threads parse it. The rendered page at the end proves the second use, which the answer to the
// open could not.
TEST_F(RasterSessions, PasswordsReachTheInspectionAndThePool) {
  if (!orvanta::testing::program_exists("qpdf")) GTEST_SKIP() << "qpdf is not installed";
  const fs::path locked = data_ / "locked.pdf";
  auto made = orvanta::testing::run_process(
      {"qpdf", "--encrypt", "open sesame", "owner", "256", "--", doc_.string(), locked.string()});
  // Without the encrypted file the remaining checks would mean nothing, so the test stops here.
  ASSERT_EQ(made.status, 0) << made.err;
  auto with = [&](const char* pw) {
    return Json{{"path", locked.string()}, {"password", pw}}.dump();
  };
  auto lines = invoke({
      {"pdf_raster_open", open_args(locked)},
      {"pdf_raster_open", Json{{"path", locked.string()}, {"password", nullptr}}.dump()},
      {"pdf_raster_open", with("")},
      {"pdf_raster_open", with("open says me")},
      {"pdf_raster_open", with("open sesame")},
      {"ovraster", "1/1/65536"},
  });
  EXPECT_EQ(lines[0], "error:the document is protected by a password");
  EXPECT_EQ(lines[1], "error:the document is protected by a password") << "null is no password";
  EXPECT_EQ(lines[2], "error:the password is incorrect") << "an empty text is a password";
  EXPECT_EQ(lines[3], "error:the password is incorrect");
  // `rfind` with position 0 tests whether the line starts with the text. The id is 1 although four
  // opens failed before.
  EXPECT_EQ(lines[4].rfind(R"({"id":1,"pages":[[612.0,792.0],)", 0), 0u) << lines[4];
  EXPECT_EQ(raster_shape(lines[5]), "200 612 792 1938816") << "the parser threads open it too";
}

// Covers opens that fail at different stages: arguments, reading the file, parsing it and finding
// pages. The last call then checks that none of them left a session behind.
TEST_F(RasterSessions, OpenFailures) {
  fs::path text = testing::write_fixture(data_ / "notes.pdf", "plain text, no PDF\n");
  fs::path none = testing::write_fixture(data_ / "empty.pdf", [] {
    folaria::syntax::testing::PdfWriter w;
    w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
    w.xref_table(" /Root 1 0 R");
    return w.bytes();
  }());
  auto lines = invoke({
      {"pdf_raster_open", open_args(text)},
      {"pdf_raster_open", open_args(none)},
      {"pdf_raster_open", open_args(data_ / "missing.pdf")},
      {"pdf_raster_open", R"({"path":5})"},
      {"pdf_raster_want", R"({"id":1,"wanted":[{"page":5}]})"},
      {"pdf_raster_open", open_args(doc_)},
  });
  EXPECT_EQ(lines[0].rfind("error:the file is not a readable PDF: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "error:the file is not a readable PDF: the document has no pages");
  EXPECT_EQ(lines[2], "error:No such file or directory (os error 2)");
  EXPECT_EQ(lines[3].rfind("error:invalid args `path` for command `pdf_raster_open`", 0), 0u)
      << lines[3];
  // The same words as from `decode_wants`, but without the line and column. No session with id 1
  // is open yet, and an unknown id alone would give `null`, so the arguments are decoded before
  // the id is looked up.
  EXPECT_EQ(lines[4],
            "error:invalid args `wanted` for command `pdf_raster_want`: missing field `tag`");
  EXPECT_EQ(lines[5].rfind(R"({"id":1,)", 0), 0u) << "failed opens give out no id: " << lines[5];
}

// Runs the refusals through the whole command path. A repeated name is an error both among a
// command's arguments and inside a want, so a second value cannot silently replace the first.
// Numbers with a fraction, such as 5.0, are refused even when they are whole.
TEST_F(RasterSessions, MalformedArgumentsFailThroughTheProgram) {
  const std::string want = "error:invalid args `wanted` for command `pdf_raster_want`: ";
  const std::string id = "error:invalid args `id` for command `pdf_raster_want`: ";
  auto lines = invoke({
      {"pdf_raster_open", open_args(doc_)},
      {"pdf_raster_want", R"({"id":1,"wanted":[{"page":1,"tag":65536,"page":2}]})"},
      {"pdf_raster_want", R"({"id":1,"id":1,"wanted":[]})"},
      {"pdf_raster_want", R"({"id":1,"wanted":[[1.0,65536]]})"},
      {"pdf_raster_want", R"({"id":1,"wanted":[[1,-1]]})"},
      {"pdf_raster_want", R"({"id":1,"wanted":[{"page":"1","tag":65536}]})"},
      {"pdf_raster_want", R"({"id":5.0,"wanted":[]})"},
      {"pdf_raster_want", R"({"id":-1,"wanted":[]})"},
      {"pdf_raster_want", R"({"id":"1","wanted":[]})"},
      {"pdf_raster_close", R"({"id":1,"id":2})"},
      {"pdf_raster_open", R"({"path":"a","path":"b"})"},
      {"pdf_raster_want", R"({"id":1,"wanted":[[1,65536,null,true]]})"},
  });
  EXPECT_EQ(lines[1], want + "duplicate field `page`");
  EXPECT_EQ(lines[2], id + "duplicate field `id`");
  EXPECT_EQ(lines[3], want + "invalid type: floating point `1.0`, expected u64");
  EXPECT_EQ(lines[4], want + "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(lines[5], want + "invalid type: string \"1\", expected u64");
  // Ids are read as 32 bits, while page and tag are read as 64, which is why the expected type
  // differs from the lines above.
  EXPECT_EQ(lines[6], id + "invalid type: floating point `5.0`, expected u32");
  EXPECT_EQ(lines[7], id + "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(lines[8], id + "invalid type: string \"1\", expected u32");
  EXPECT_EQ(lines[9],
            "error:invalid args `id` for command `pdf_raster_close`: duplicate field `id`");
  EXPECT_EQ(lines[10],
            "error:invalid args `path` for command `pdf_raster_open`: duplicate field `path`");
  EXPECT_EQ(lines[11], "null") << "the session is still served after the refusals";
}

// The names of this process's threads that begin with `prefix`.
int threads_named(const std::string& prefix) {
  int n = 0;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    // A comparison adds 1 when it holds. A thread that ends before its file is read gives an empty
    // name and is not counted.
    n += comm.rfind(prefix, 0) == 0;
  }
  return n;
}

std::string body_text(const RasterResponse& r) {
  return std::to_string(r.status) + " " + std::string(r.body.begin(), r.body.end());
}

// Two workers and a limit of one second let the session run out of threads quickly. Threads given
// up are replaced for a while; after the fourth time-out the session answers each new raster with
// the error for lost workers.
TEST_F(RasterSessions, TheWatchdogGivesUpSlowPagesAndThenEveryWorker) {
  // Runs in a child process, so the environment, the hooks and the stuck threads do not reach
  // other tests. The returned text arrives in `out.result`.
  auto out = testing::in_child([&] {
    ::setenv("XDG_DATA_HOME", (fs::path(tmp_.path()) / "data").c_str(), 1);
    ::setenv("OV_RASTER_MACHINE", "0x0", 1);  // two workers
    // From page 3 on every page is a stand-in that renders until the watchdog stops it.
    RasterJobHooks hooks;
    hooks.job_time_limit = std::chrono::seconds(1);
    hooks.runner = [](const folaria::syntax::PdfDocument& doc, folaria::render::RenderCache& cache,
                      const folaria::interpret::InterpreterSettings& settings,
                      const folaria::jobs::DocumentOptions& options, const PageJobKey& key) {
      // The first two pages are really rendered, which shows that the session works before it
      // meets a slow page.
      if (key.page_index < 2)
        return folaria::jobs::pool_run_page_job(doc, cache, settings, options, key);
      // Waits for the stop flag as a well-behaved renderer would. The result returned afterwards
      // is not what the request sees; it gets the words of the give-up.
      while (!settings.stop_flag || !settings.stop_flag->load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return folaria::jobs::PageJobResult::failure("stopped");
    };
    control::set_raster_job_hooks(hooks);
    fs::path doc = testing::write_fixture(data_ / "slow.pdf", real_pdf({{100, 100, 0},
                                                                        {100, 100, 0},
                                                                        {100, 100, 0},
                                                                        {100, 100, 0},
                                                                        {100, 100, 0},
                                                                        {100, 100, 0}}));
    auto a = pdf_raster_open_blocking(doc.string(), std::nullopt);
    if (!a) return a.error();
    const std::string base = "ovraster://localhost/" + std::to_string(a->id) + "/";
    // Just the status is kept, as the rest of the text would be pixels.
    std::string log = body_text(raster_serve(base + "1/65536", true)).substr(0, 3);
    // Page 3 is handed back once (it ran on the shared parse), then given up.
    log += " | " + body_text(raster_serve(base + "3/65536", true));
    // Pages 4 and 5 at once take the last two workers: four time-outs for four threads started.
    auto four =
        std::async(std::launch::async, [&] { return raster_serve(base + "4/65536", true); });
    auto five =
        std::async(std::launch::async, [&] { return raster_serve(base + "5/65536", true); });
    log += " | " + body_text(four.get()) + " | " + body_text(five.get());
    // Page 6 would be slow too, but with no worker left it must fail at once and with the other
    // message.
    log += " | " + body_text(raster_serve(base + "6/65536", true));
    // Page 1 is not slow, and at twice the scale it is a new raster that cannot come from the
    // cache. Its failure shows that the loss of the workers holds for the whole session.
    log += " | " + body_text(raster_serve(base + "1/131072", true));
    raster_session_close(a->id);
    return log;
  });
  EXPECT_EQ(out.result,
            "200 | 500 page 3 took longer than 1 s and was skipped; the page may be damaged or "
            "extremely complex | 500 page 4 took longer than 1 s and was skipped; the page may be "
            "damaged or extremely complex | 500 page 5 took longer than 1 s and was skipped; the "
            "page may be damaged or extremely complex | 500 all render workers exceeded their time "
            "limits; close and reopen the document to "
            "try again | 500 all render workers exceeded their time limits; close and reopen the "
            "document to try again")
      << out.err;
}

// A page that draws a small image, stretched over the whole page and half transparent, hundreds
// of times: at three pixels per point about a second of reading, then two of rasterising.
std::string heavy_pdf() {
  // The graphics state sets the opacity to one half, so each image has to be blended with what is
  // already on the page.
  std::string content = "/G gs\n", image;
  for (int i = 0; i < 400; ++i) content += "q 612 0 0 792 0 0 cm /Im Do Q\n";
  // 8 x 8 pixels with 3 colour bytes make 192 bytes; the multiplication spreads the values so that
  // the image is not one flat colour.
  for (int i = 0; i < 8 * 8 * 3; ++i) image += static_cast<char>(i * 37 % 256);
  folaria::syntax::testing::PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.object(3,
           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /ExtGState << /G "
           "<< /ca 0.5 >> >> /XObject << /Im 5 0 R >> >> /Contents 4 0 R >>");
  w.stream(4, "", content);
  w.stream(5,
           " /Type /XObject /Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceRGB "
           "/BitsPerComponent 8",
           image);
  w.xref_table(" /Root 1 0 R");
  return w.bytes();
}

// Processor time (clock ticks) of each of this process's render threads, by thread id.
std::map<std::string, long> render_thread_ticks() {
  std::map<std::string, long> out;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    // A thread may end between the listing and the read: its file then reads as nothing.
    std::string stat(1024, '\0');
    const int fd = ::open((t.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd < 0 ? 0 : ::read(fd, stat.data(), stat.size());
    if (fd >= 0) ::close(fd);
    // A failed open counts as 0 bytes and a failed read returns -1; both leave an empty text,
    // which the next checks skip.
    stat.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    // The thread's name stands in parentheses and may itself contain spaces or brackets, so the
    // end is found by the last closing one.
    const std::size_t name = stat.find('('), after = stat.rfind(')');
    if (name == std::string::npos || after == std::string::npos) continue;
    if (stat.compare(name + 1, 14, "folaria-render") != 0) continue;
    // Skips the bracket and the space after it, so the first word read is field 3 of the line, the
    // state.
    std::istringstream fields(stat.substr(after + 2));
    std::string f;
    long utime = 0, stime = 0;
    // Fields are numbered as in the kernel's description of this file: 14 is time in user mode and
    // 15 time in the kernel.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stol(f);
      if (i == 15) stime = std::stol(f);
    }
    out[t.path().filename().string()] = utime + stime;
  }
  return out;
}

// Ticks the render threads that lived through both samples spent between them.
long ticks_between(const std::map<std::string, long>& a, const std::map<std::string, long>& b) {
  // With 5 ticks for thread 10 in the first sample, and 9 for thread 10 and 3 for a new thread 11
  // in the second, the result is 4. A new thread's earlier time cannot be told apart, so it is
  // left out.
  long n = 0;
  for (const auto& [tid, ticks] : b)
    if (auto it = a.find(tid); it != a.end()) n += ticks - it->second;
  return n;
}

// However the user leaves a heavy page while it is rasterised, the real renderer stops within
// moments (100-200 ms on an idle machine; seconds before the page would be done): its request
// timing out, a wish list without it, or the close of its document.
TEST_F(RasterSessions, AHeavyPageStopsRenderingOnceNobodyWantsIt) {
  fs::path heavy = testing::write_fixture(data_ / "heavy.pdf", heavy_pdf());
  for (const std::string how : {"time-out", "empty wish list", "close"}) {
    auto out = testing::in_child([&] {
      ::setenv("XDG_DATA_HOME", (fs::path(tmp_.path()) / "data").c_str(), 1);
      ::setenv("OV_RASTER_MACHINE", "0x0", 1);
      RasterJobHooks hooks;
      // Longer than the 1100 ms of waiting and sampling below, so the request is still open while
      // the render is being confirmed.
      if (how == "time-out") hooks.request_limit = std::chrono::milliseconds(1200);
      control::set_raster_job_hooks(hooks);
      auto a = pdf_raster_open_blocking(heavy.string(), std::nullopt);
      if (!a) return a.error();
      // 196608 = 3 x 65536, the three pixels per point that the page was made for.
      const std::string page = "ovraster://localhost/" + std::to_string(a->id) + "/1/196608";
      std::future<RasterResponse> request;
      if (how == "time-out") {
        request = std::async(std::launch::async, [&] { return raster_serve(page, true); });
      } else {
        Want w;
        w.page = 1;
        w.tag = 3 * 65536;
        w.visible = true;
        // No request is made in these two cases: the wish list alone must start the render, and so
        // its removal or the close must end it.
        raster_session_want(*raster_session_lookup(a->id), {w});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(900));
      auto before = render_thread_ticks();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      auto busy = render_thread_ticks();
      std::string log = "left";
      // Blocks until the request gives up at 1200 ms, so the clock below starts when the page is
      // really left.
      if (how == "time-out") log = body_text(request.get());
      if (how == "empty wish list") raster_session_want(*raster_session_lookup(a->id), {});
      if (how == "close") raster_session_close(a->id);
      // From the moment it was left: the first 100 ms in which the render threads do nothing.
      const auto left = std::chrono::steady_clock::now();
      auto last = render_thread_ticks();
      bool idle = false;
      while (!idle && std::chrono::steady_clock::now() - left < std::chrono::seconds(3)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto now = render_thread_ticks();
        // With the usual 100 ticks a second a busy thread uses about 10 in this window. One tick
        // is allowed for the work of waking up and stopping. After a close the threads are gone
        // from the second sample, which counts as idle.
        idle = ticks_between(last, now) <= 1;
        // Moves the window on, so each round judges its own 100 ms and not the time since the page
        // was left.
        last = std::move(now);
      }
      const auto took = std::chrono::steady_clock::now() - left;
      // Without this check a render that had not begun, or was already done, would pass as
      // stopped. One busy thread uses about 20 ticks in the 200 ms between the samples.
      log += ticks_between(before, busy) > 2 ? " | was rendering" : " | was idle already";
      // The time includes the quiet 100 ms window itself. Being idle is not enough: after a second
      // or more the page might simply have been finished.
      log += idle && took < std::chrono::seconds(1) ? " | stopped" : " | still rendering";
      if (how != "close") raster_session_close(a->id);
      return log;
    });
    const std::string left = how == "time-out" ? "500 timed out" : "left";
    EXPECT_EQ(out.result, left + " | was rendering | stopped") << how << ": " << out.err;
  }
}

// A session must still work when it has no threads for parsing: the collector then runs the page
// jobs itself. The reported thread count stays at the planned 4, since it comes from the sizing
// and not from counting threads.
TEST_F(RasterSessions, WithoutParserThreadsTheCollectorRendersInPlace) {
  auto out = testing::in_child([&] {
    ::setenv("XDG_DATA_HOME", (fs::path(tmp_.path()) / "data").c_str(), 1);
    ::setenv("OV_RASTER_MACHINE", "16x8", 1);
    RasterJobHooks hooks;
    hooks.no_parser_threads = true;
    // Set before the open, because the open is what starts the parser threads.
    control::set_raster_job_hooks(hooks);
    auto a = pdf_raster_open_blocking(doc_.string(), std::nullopt);
    if (!a) return a.error();
    const std::string base = "ovraster://localhost/" + std::to_string(a->id) + "/";
    auto page = raster_serve(base + "2/65536", true);
    // The turned page 2 gives 300 x 200 x 4 = 240000 bytes. Page 3 is past the end of the two-page
    // document and must fail with words of its own instead of waiting.
    std::string log = "threads " + std::to_string(a->threads) + " | " +
                      std::to_string(page.status) + " " + std::to_string(page.body.size()) + " | " +
                      body_text(raster_serve(base + "3/65536", true)) + " | parsers " +
                      std::to_string(threads_named("folaria-render"));
    raster_session_close(a->id);
    return log;
  });
  EXPECT_EQ(out.result, "threads 4 | 200 240000 | 500 page 3 does not exist | parsers 0")
      << out.err;
}

// The collector belongs to one session: opening starts exactly one, and closing ends it. A thread
// left behind would stay for the rest of the process and could go on using a closed document.
TEST_F(RasterSessions, TheCollectorThreadLivesAsLongAsTheSession) {
  auto count = [] {
    int n = 0;
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
      std::ifstream in(t.path() / "comm");
      std::string comm;
      std::getline(in, comm);
      // Linux keeps at most 15 characters of a thread's name, and this text has exactly 15, so it
      // is compared as a whole.
      n += comm == "pdf-raster-coll";
    }
    return n;
  };
  auto out = testing::in_child([&] {
    ::setenv("XDG_DATA_HOME", (fs::path(tmp_.path()) / "data").c_str(), 1);
    ::setenv("OV_RASTER_MACHINE", "16x8", 1);
    auto a = pdf_raster_open_blocking(doc_.string(), std::nullopt);
    if (!a) return a.error();
    // Polls, as a new thread may not have started or taken its name when the open returns.
    bool started = orvanta::testing::wait_until(
        [&] { return count() == 1; }, std::chrono::seconds(20), std::chrono::milliseconds(5));
    std::string log = started ? "open 1" : "open " + std::to_string(count());
    // The open starts one parser thread and the collector the others.
    const int workers = int(a->threads);
    bool parsers =
        orvanta::testing::wait_until([&] { return threads_named("folaria-render") == workers; },
                                     std::chrono::seconds(20), std::chrono::milliseconds(5));
    log += parsers ? " parsers " + std::to_string(workers)
                   : " parsers " + std::to_string(threads_named("folaria-render"));
    raster_session_close(a->id);
    // Polls here too, so the thread may finish shortly after the close has returned. If it is
    // still there after 20 seconds, the log says so.
    bool gone = orvanta::testing::wait_until([&] { return count() == 0; }, std::chrono::seconds(20),
                                             std::chrono::milliseconds(5));
    return log + (gone ? " closed 0" : " closed, thread still there");
  });
  EXPECT_EQ(out.result, "open 1 parsers 4 closed 0");
}

}  // namespace
}  // namespace orvanta
