// The viewing entry: a document opened, its jobs wanted and taken, unwanted jobs cancelled and
// dropped, and the close ending every thread.
#include "pdf/jobs/viewing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "testing/pdf/test_pdf_writer.h"

namespace folaria::jobs {
namespace {

using namespace std::chrono_literals;

PageJobKey viewed_key(uint64_t page, bool quick = false) {
  PageJobKey k;
  k.page_index = page;
  k.variant = 65536;
  k.skip_tiny_images = quick;
  return k;
}

// Pages of 100 x 100 points, each a black box over its left half.
DocumentBytes box_pages(int pages) {
  syntax::testing::PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  w.object(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  for (int i = 0; i < pages; ++i) {
    w.object(uint32_t(3 + 2 * i),
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents " +
                 std::to_string(4 + 2 * i) + " 0 R >>");
    w.stream(uint32_t(4 + 2 * i), "", "0 0 0 rg 0 0 50 100 re f");
  }
  w.xref_table(" /Root 1 0 R");
  const std::string b = w.bytes();
  return syntax::FileBytes::from_vector(syntax::Bytes(b.begin(), b.end()));
}

// What the collector handed over, for a test to wait on.
struct TakenOutcomes {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<PageJobOutcome> outcomes;
  ViewingTake take() {
    return [this](PageJobOutcome o) {
      std::lock_guard l(lock);
      outcomes.push_back(std::move(o));
      changed.notify_all();
      return true;
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock l(lock);
    return changed.wait_for(l, 10s, [&] { return outcomes.size() >= n; });
  }
};

TEST(Viewing, OpensWantsTakesAndClosesWithEveryThread) {
  for (bool threads : {true, false}) {
    ViewingSetup setup;
    setup.workers = 2;
    setup.no_parser_threads = !threads;
    auto opened =
        viewing_open(box_pages(3), std::nullopt, std::make_shared<const DocumentOptions>(), setup);
    ASSERT_TRUE(std::holds_alternative<ViewingOpened>(opened));
    ViewingOpened& v = std::get<ViewingOpened>(opened);
    ASSERT_EQ(v.pages.size(), 3u);
    EXPECT_EQ(v.pages[0], (std::array<float, 2>{100, 100}));
    EXPECT_EQ(v.viewing->in_place.has_value(), !threads);
    TakenOutcomes taken;
    ASSERT_FALSE(viewing_collect(v.viewing, taken.take()));
    viewing_want(*v.viewing, {viewed_key(1), viewed_key(3)});
    ASSERT_TRUE(taken.wait_for(2)) << threads;
    {
      std::lock_guard l(taken.lock);
      // Each job's outcome, in whichever order they finished.
      if (taken.outcomes[0].key != viewed_key(1)) std::swap(taken.outcomes[0], taken.outcomes[1]);
      const PageJobOutcome& page = taken.outcomes[0];
      EXPECT_EQ(page.key, viewed_key(1));
      EXPECT_EQ(page.width, 100u);
      ASSERT_EQ(page.pixels.size(), 100u * 100u) << page.error.value_or("");
      EXPECT_EQ(page.pixels[10 * 100 + 20], 0xFF000000u) << "black, opaque";
      EXPECT_EQ(taken.outcomes[1].error.value_or(""), "page 4 does not exist");
    }
    viewing_close(*v.viewing);
    EXPECT_TRUE(raster_pool_wait_threads(*v.viewing->pool, 5s)) << threads;
    EXPECT_EQ(v.viewing->parser_threads, threads ? 2u : 0u);
  }
  ViewingSetup setup;
  auto broken = viewing_open(syntax::FileBytes::from_vector(syntax::Bytes{'x'}), std::nullopt,
                             std::make_shared<const DocumentOptions>(), setup);
  EXPECT_TRUE(std::holds_alternative<inspect::InspectOpenError>(broken));
}

// The threads of this process named "folaria-render-N".
std::size_t render_threads_running() {
  std::size_t n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(t.path() / "comm"), comm);
    n += comm.rfind("folaria-render-", 0) == 0;
  }
  return n;
}

// Threads of earlier tests in the same process may still be ending: the count once it holds still.
std::size_t settled_render_threads() {
  std::size_t n = render_threads_running();
  for (int still = 0, i = 0; still < 20 && i < 1000; ++i) {
    std::this_thread::sleep_for(5ms);
    const std::size_t m = render_threads_running();
    still = m == n ? still + 1 : 0;
    n = m;
  }
  return n;
}

TEST(Viewing, TheOpenStartsEveryParserThreadBeforeAnyTakesAJob) {
  const std::size_t others = settled_render_threads();
  // Each job notes the threads counted as started when it began, then renders as usual.
  std::atomic<Viewing*> viewing{nullptr};
  std::mutex seen_lock;
  std::vector<uint64_t> seen;
  ViewingSetup setup;
  setup.workers = 3;
  setup.runner = [&](const syntax::PdfDocument& doc, render::RenderCache& cache,
                     const interpret::InterpreterSettings& settings, const DocumentOptions& options,
                     const PageJobKey& key) {
    Viewing& v = *viewing.load();
    uint64_t started;
    {
      std::lock_guard l(v.lock);
      started = v.parser_threads;
    }
    {
      std::lock_guard l(v.pool->live_lock);
      EXPECT_EQ(v.pool->live_threads, 3u) << "page " << key.page_index;
    }
    {
      std::lock_guard l(seen_lock);
      seen.push_back(started);
    }
    return pool_run_page_job(doc, cache, settings, options, key);
  };
  auto opened =
      viewing_open(box_pages(4), std::nullopt, std::make_shared<const DocumentOptions>(), setup);
  ASSERT_TRUE(std::holds_alternative<ViewingOpened>(opened));
  ViewingOpened& v = std::get<ViewingOpened>(opened);
  viewing.store(v.viewing.get());
  // Wanted at once: whichever thread takes the first job, every start is behind it.
  viewing_want(*v.viewing, {viewed_key(0), viewed_key(1), viewed_key(2)});
  {
    PageJobQueue& q = v.viewing->queue();
    std::unique_lock l(q.lock);
    EXPECT_TRUE(q.queue_changed.wait_for(l, 10s, [&] { return q.outcomes.size() == 3; }));
  }
  {
    std::lock_guard l(seen_lock);
    EXPECT_EQ(seen, (std::vector<uint64_t>{3, 3, 3}));
  }
  {
    std::lock_guard l(v.viewing->pool->slots_lock);
    EXPECT_EQ(v.viewing->pool->slots.size(), 3u);
  }
  // Each names itself as it begins.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (render_threads_running() < others + 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(render_threads_running(), others + 3);
  // The collector later hands over what they made.
  TakenOutcomes taken;
  ASSERT_FALSE(viewing_collect(v.viewing, taken.take()));
  EXPECT_TRUE(taken.wait_for(3));
  viewing_close(*v.viewing);
  EXPECT_TRUE(raster_pool_wait_threads(*v.viewing->pool, 5s));
  EXPECT_EQ(v.viewing->parser_threads, 3u) << "the collector starts none of its own";
}

// The open's first thread starts the others meanwhile; a close that comes first stops the starts,
// and a thread started into the closed pool ends rather than waiting for work forever.
TEST(Viewing, AClosingRightAfterTheOpenEndsEveryThread) {
  for (int round = 0; round < 20; ++round) {
    ViewingSetup setup;
    setup.workers = 6;
    auto opened =
        viewing_open(box_pages(1), std::nullopt, std::make_shared<const DocumentOptions>(), setup);
    ASSERT_TRUE(std::holds_alternative<ViewingOpened>(opened));
    ViewingOpened& v = std::get<ViewingOpened>(opened);
    viewing_close(*v.viewing);
    ASSERT_TRUE(raster_pool_wait_threads(*v.viewing->pool, 5s)) << "round " << round;
    std::lock_guard l(v.viewing->lock);
    EXPECT_GE(v.viewing->parser_threads, 1u);
    EXPECT_LE(v.viewing->parser_threads, 6u);
  }
}

OutcomeEntry finished_entry(const PageJobKey& k, uint64_t size,
                            std::vector<SharedFlag> flags = {}) {
  OutcomeEntry e;
  e.outcome.key = k;
  e.flags = std::move(flags);
  e.size = size;
  return e;
}

TEST(Viewing, RunningAndFinishedJobsFollowTheWantedList) {
  Viewing v;
  PageJobQueue& q = v.queue();
  const PageJobKey running = viewed_key(0), done = viewed_key(1), stale = viewed_key(2);
  auto cancel = shared_flag(false), keep = shared_flag(true);
  {
    std::lock_guard l(q.lock);
    q.in_flight.insert(running);
    q.outcomes.push_back(finished_entry(done, 100, {shared_flag(true)}));
    q.outcomes.push_back(finished_entry(stale, 50));
    q.queued_bytes = 150;
  }
  {
    std::lock_guard l(v.pool->slots_lock);
    v.pool->slots.emplace_back();
    // The running job was started as a quick one: it still counts as the same job.
    v.pool->slots[0].job = viewed_key(0, true);
    v.pool->slots[0].abandon = cancel;
    v.pool->slots[0].valid = keep;
  }
  viewing_want(v, {running, done, viewed_key(3)});
  {
    std::lock_guard l(q.lock);
    EXPECT_EQ(q.outcomes.size(), 1u) << "the unwanted finished outcome is dropped";
    EXPECT_EQ(q.queued_bytes, 100u);
    ASSERT_EQ(q.pending.size(), 1u) << "neither the running nor the finished job is queued again";
    EXPECT_EQ(q.pending[0], viewed_key(3));
  }
  EXPECT_FALSE(cancel->load());
  viewing_want(v, {done});
  EXPECT_TRUE(cancel->load()) << "the running job that left the list is cancelled";
  EXPECT_FALSE(keep->load());
  viewing_want(v, {});
  std::lock_guard l(q.lock);
  EXPECT_TRUE(q.outcomes.empty());
  EXPECT_EQ(q.queued_bytes, 0u);
  EXPECT_TRUE(q.pending.empty());
  EXPECT_TRUE(q.wanted.empty());
}

}  // namespace
}  // namespace folaria::jobs
