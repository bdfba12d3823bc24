/*
 * Checks the job queue, the wake channel and the worker pool, first piece by piece and then with
 * real threads. Most pool tests replace the parser and the renderer by fakes that count calls,
 * block or throw, so that a crash, an overrun or a close happens at a chosen moment. They want
 * jobs, collect outcomes through next() and end with finish(), which must come before the fakes go
 * out of scope because the threads still refer to them. The later tests use the real opener, and
 * one the real renderer, on small documents built in memory.
 */
#include "pdf/jobs/raster_pool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testing/pdf/test_pdf_writer.h"

namespace folaria::jobs {

using namespace folaria::text;
namespace {

using namespace std::chrono_literals;

PageJobKey render_key(uint64_t page, float scale = 1) {
  PageJobKey k;
  k.page_index = page;
  k.scale = scale;
  return k;
}

PageJobKey text_key(uint64_t page) {
  PageJobKey k = render_key(page);
  k.job_kind = JobKind::Text;
  return k;
}

// ---- the queue ----

TEST(PageJobQueue, RequeueKeepsDescendingSequence) {
  PageJobQueue q;
  std::vector<PageJobKey> keys;
  for (uint64_t i = 0; i < 5; ++i) keys.push_back(render_key(i));
  // pending is kept in descending order and taken from the back, so the smallest sequence runs
  // first. The new key with 7 goes after the 9 but before the other 7s, which puts it behind them
  // in running order: equal sequences are served first come, first served.
  const uint64_t seq[] = {9, 7, 7, 3, 7};
  for (size_t i = 0; i < 5; ++i) q.wanted[keys[i]] = seq[i];
  q.pending = {keys[0], keys[1], keys[2], keys[3]};
  {
    // The requeue expects the queue lock to be held. The block ends before pool_take_job(), which
    // the workers call without it.
    std::lock_guard<std::mutex> l(q.lock);
    pool_requeue_if_wanted(q, keys[4]);
    pool_requeue_if_wanted(q, keys[4]);         // already pending: unchanged
    pool_requeue_if_wanted(q, render_key(42));  // not wanted: only leaves in_flight
  }
  const std::vector<PageJobKey> want = {keys[0], keys[4], keys[1], keys[2], keys[3]};
  EXPECT_EQ(q.pending, want);
  EXPECT_EQ(pool_take_job(q), keys[3]);
  EXPECT_TRUE(q.in_flight.count(keys[3]));
}

TEST(PageJobQueue, KeysDifferByEveryField) {
  PageJobKey a = render_key(1, 2.0f);
  // Plain float comparison would give the opposite answers: 0 equals -0 and NaN differs from
  // itself. A key that was unequal to itself could never be found again in the queue's sets.
  PageJobKey zero = render_key(1, 0.0f), negzero = render_key(1, -0.0f);
  PageJobKey nan1 = render_key(1, NAN), nan2 = render_key(1, NAN);
  EXPECT_FALSE(zero == negzero);
  EXPECT_TRUE(nan1 == nan2);
  PageJobKey tiled = a;
  // A tile of all zeros is still a tile and must not be mixed up with the whole page.
  tiled.tile = JobTile{0, 0, 0, 0};
  EXPECT_FALSE(tiled == a);
  PageJobKey var = a;
  var.variant = 1;
  PageJobKey tiny = a;
  tiny.skip_tiny_images = true;
  EXPECT_FALSE(var == a);
  EXPECT_FALSE(tiny == a);
  // Keys that compare equal must also hash alike, or the unordered containers would store them
  // twice.
  EXPECT_EQ(PageJobKeyHash()(nan1), PageJobKeyHash()(nan2));
}

TEST(PageJobQueue, FullOutcomesHoldBackTakesAndPosts) {
  auto q = std::make_shared<PageJobQueue>();
  // With room for one outcome, the first post fills the queue; after that b is pending but cannot
  // be taken.
  q->max_outcomes = 1;
  const PageJobKey a = render_key(0), b = render_key(1);
  q->wanted[a] = 1;
  q->wanted[b] = 2;
  q->pending = {b};
  // An outcome bigger than the whole budget still goes into an empty queue.
  q->byte_budget = 10;
  PageJobOutcome big;
  big.key = a;
  // 100 pixels are far over the budget of 10. Were the budget applied to an empty queue as well,
  // this post would wait forever.
  big.pixels.resize(100);
  EXPECT_FALSE(pool_post_outcome(*q, std::move(big), {}));
  ASSERT_EQ(q->outcomes.size(), 1u);
  EXPECT_EQ(pool_take_job(*q), std::nullopt);
  // A second post waits until the collector takes the first.
  std::thread collector([q] {
    // Gives the main thread time to block in its post. If it is slower than that, the test still
    // passes, only without having waited.
    std::this_thread::sleep_for(30ms);
    std::lock_guard<std::mutex> l(q->lock);
    // Does by hand what raster_pool_next_outcome() does: it gives back the bytes, removes the
    // entry and notifies, and without the notification the waiting post would not look again.
    q->queued_bytes -= q->outcomes.front().size;
    q->outcomes.pop_front();
    q->queue_changed.notify_all();
  });
  PageJobOutcome second;
  second.key = b;
  EXPECT_FALSE(pool_post_outcome(*q, std::move(second), {}));
  collector.join();
  ASSERT_EQ(q->outcomes.size(), 1u);
  EXPECT_EQ(q->outcomes.front().outcome.key, b);
}

TEST(PageJobQueue, ClearedValidityFlagRequeues) {
  PageJobQueue q;
  const PageJobKey a = render_key(0);
  q.wanted[a] = 5;
  q.in_flight.insert(a);
  PageJobOutcome o;
  o.key = a;
  // One cleared flag among several is enough. The job goes back to pending, leaves in_flight, and
  // nothing is delivered; false still tells the worker to carry on.
  EXPECT_FALSE(pool_post_outcome(q, std::move(o), {shared_flag(true), shared_flag(false)}));
  EXPECT_TRUE(q.outcomes.empty());
  EXPECT_EQ(q.pending, std::vector<PageJobKey>{a});
  EXPECT_FALSE(q.in_flight.count(a));
  // On a closed queue the post reports true, which is what ends a worker's loop.
  q.closed = true;
  PageJobOutcome late;
  late.key = a;
  EXPECT_TRUE(pool_post_outcome(q, std::move(late), {}));
}

TEST(PageJobQueue, ElapsedOfAFutureStartIsZero) {
  PageJobResult r;
  r.ok = true;
  // A start one hour ahead gives a negative span, which must come out as 0 and not wrap round to a
  // huge time.
  PageJobOutcome o = pool_job_outcome(render_key(0), MonoClock::now() + 1h, std::move(r), {1});
  EXPECT_EQ(o.elapsed, 0u);
  EXPECT_EQ(o.warning_codes, std::vector<uint8_t>{1});
  PageJobOutcome f =
      pool_job_outcome(render_key(0), MonoClock::now(), PageJobResult::failure("bad", true), {});
  EXPECT_EQ(f.error, "bad");
}

TEST(PageJobQueue, CloseKeepsInFlightAndUnscheduledWalk) {
  PageJobQueue q;
  const PageJobKey a = render_key(0), b = render_key(1), c = render_key(2), d = render_key(3);
  q.in_flight.insert(b);
  std::unordered_set<PageJobKey, PageJobKeyHash> finished{c};
  // The walk goes from the end: d is kept, c is finished, b is in flight, a is kept, so the result
  // is d, a.
  EXPECT_EQ(pool_unscheduled_keys({a, b, c, d}, q, finished), (std::vector<PageJobKey>{d, a}));
  EXPECT_TRUE(pool_unscheduled_keys({b, c}, q, finished).empty());
  q.wanted[a] = 1;
  q.pending = {a};
  pool_close_queue(q);
  EXPECT_TRUE(q.closed);
  EXPECT_TRUE(q.pending.empty());
  EXPECT_TRUE(q.wanted.empty());
  // The worker that runs b is still busy with it after the close, so its entry has to stay until
  // that job is forgotten.
  EXPECT_TRUE(q.in_flight.count(b));
  pool_forget_job(q, b);
  // Forgetting a key that is no longer there must do nothing.
  pool_forget_job(q, b);
  EXPECT_TRUE(q.in_flight.empty());
}

TEST(WakeChannel, HoldsOneMessageAndReportsDisconnection) {
  WakeChannel w;
  EXPECT_TRUE(w.try_send());
  EXPECT_FALSE(w.try_send());
  EXPECT_EQ(w.try_recv(), WakeChannel::Poll::Message);
  EXPECT_EQ(w.try_recv(), WakeChannel::Poll::Empty);
  // The message was taken before this, so the poll below reports the disconnection; a message
  // still held would have been returned first.
  w.disconnect();
  EXPECT_FALSE(w.try_send());
  EXPECT_EQ(w.try_recv(), WakeChannel::Poll::Disconnected);
  // Returns at once because the channel is disconnected; otherwise this call would block the test.
  EXPECT_FALSE(w.recv());
}

TEST(WakeChannel, SendWithoutBlockedReceiverHoldsTheMessageAndRousesNone) {
  // No receiver waits: whatever the allowance, nothing is roused and the message is kept.
  const struct {
    uint64_t rousable;
    bool retired;
  } cases[] = {{0, false}, {2, false}, {0, true}, {3, true}};
  for (const auto& c : cases) {
    WakeChannel w;
    uint64_t left = c.rousable;
    EXPECT_TRUE(w.try_send_rousing(left, c.retired));
    // False because the first message is still held. The allowance is not touched by either call,
    // as it is counted down only for a receiver that is asleep.
    EXPECT_FALSE(w.try_send_rousing(left, c.retired));
    EXPECT_EQ(left, c.rousable);
    EXPECT_EQ(w.try_recv(), WakeChannel::Poll::Message);
    EXPECT_EQ(w.try_recv(), WakeChannel::Poll::Empty);
  }
  WakeChannel gone;
  gone.disconnect();
  uint64_t left = 1;
  // A disconnected channel refuses before it looks at the allowance, so the budget is left for the
  // other receivers.
  EXPECT_FALSE(gone.try_send_rousing(left, true));
  EXPECT_EQ(left, 1u);
}

// ---- the pool over fakes ----

// A fake document of ten empty pages; counts the opens.
struct Fakes {
  std::atomic<int> opens{0};
  std::atomic<int> runs{0};
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m. A runner that waits for it keeps its job in flight until let_go() is called.
  bool release = false;

  // The returned function refers to this object, so the Fakes must outlive every thread of the
  // pool.
  DocumentOpener opener(std::chrono::milliseconds delay = 0ms) {
    return [this, delay](DocumentBytes, syntax::ByteView) -> DocumentHandle {
      opens++;
      // A delay holds the parse open long enough for a second worker to arrive and find it
      // running.
      std::this_thread::sleep_for(delay);
      auto d = std::make_shared<syntax::PdfDocument>();
      d->pages.resize(10);
      return d;
    };
  }
  void let_go() {
    {
      std::lock_guard<std::mutex> l(m);
      release = true;
    }
    cv.notify_all();
  }
};

// Starts the threads before any job is wanted. The file bytes may be null because the fake opener
// ignores them.
std::shared_ptr<RasterPool> pool_with(Fakes& f, JobRunner runner, int threads,
                                      std::chrono::milliseconds open_delay = 0ms) {
  auto pool = raster_pool_new(nullptr, std::make_shared<DocumentOptions>(), f.opener(open_delay),
                              std::move(runner));
  for (int i = 0; i < threads; ++i) EXPECT_TRUE(shared_parser_spawn(pool));
  return pool;
}

PageJobResult ok_result() {
  PageJobResult r;
  r.ok = true;
  r.pixels = {0xFF000000u};
  r.width = r.height = 1;
  return r;
}

OutcomeEntry next(RasterPool& pool) {
  // The 20 s only bound a failing run; a passing one returns as soon as an outcome is there.
  auto e = raster_pool_next_outcome(pool, 20s);
  EXPECT_TRUE(e.has_value());
  // EXPECT does not end the function, so the empty case is returned here before the optional is
  // dereferenced.
  if (!e) return {};
  std::lock_guard<std::mutex> l(pool.queue->lock);
  // Taking an outcome leaves its key wanted. It is removed here so that a test can want the same
  // page again as a new request.
  pool.queue->wanted.erase(e->outcome.key);
  return std::move(*e);
}

void finish(RasterPool& pool) {
  raster_pool_close(pool);
  // The close returns while threads may still be running, and their runners hold references to the
  // test's local variables. The wait must succeed before those go away.
  EXPECT_TRUE(raster_pool_wait_threads(pool, 20s));
}

TEST(RasterPool, TwoWorkersShareOneParse) {
  Fakes f;
  auto runner = [&](const syntax::PdfDocument&, render::RenderCache&,
                    const interpret::InterpreterSettings&, const DocumentOptions&,
                    const PageJobKey&) {
    f.runs++;
    return ok_result();
  };
  // The slow open makes it likely that the second worker meets a parse under way; whichever comes
  // first, one open must serve both.
  auto pool = pool_with(f, runner, 2, 120ms);
  raster_pool_want(*pool, render_key(0), 1);
  raster_pool_want(*pool, render_key(1), 2);
  OutcomeEntry a = next(*pool), b = next(*pool);
  EXPECT_FALSE(a.outcome.error);
  EXPECT_FALSE(b.outcome.error);
  // Both counts are checked: f.opens counts calls of the opener, the pool's counter the parses it
  // believes it made.
  EXPECT_EQ(f.opens.load(), 1);
  EXPECT_EQ(pool->counters.parses.load(), 1u);
  EXPECT_EQ(pool->counters.render_jobs.load(), 2u);
  finish(*pool);
}

TEST(RasterPool, SeededParseServesJobsWithoutOpening) {
  Fakes f;
  const syntax::PdfDocument* seen = nullptr;
  auto runner = [&](const syntax::PdfDocument& d, render::RenderCache&,
                    const interpret::InterpreterSettings&, const DocumentOptions&,
                    const PageJobKey&) {
    seen = &d;
    return ok_result();
  };
  auto pool = raster_pool_new(nullptr, std::make_shared<DocumentOptions>(), f.opener(), runner);
  auto parsed = std::make_shared<syntax::PdfDocument>();
  parsed->pages.resize(3);
  // Seeded before any thread exists, so the first job finds a finished parse and the opener is
  // never called.
  shared_parser_seed(pool->parser, parsed);
  shared_parser_seed(pool->parser, std::make_shared<syntax::PdfDocument>());  // a ready parse stays
  ASSERT_TRUE(shared_parser_spawn(pool));
  raster_pool_want(*pool, render_key(2), 1);
  OutcomeEntry a = next(*pool);
  EXPECT_FALSE(a.outcome.error);
  // Compares addresses: the job must get the very document of the first seed, not the second one
  // or a copy. The pointer was written on the worker thread, but the outcome passed through the
  // queue's lock first, so reading it here is ordered.
  EXPECT_EQ(seen, parsed.get());
  EXPECT_EQ(f.opens.load(), 0);
  finish(*pool);
}

TEST(RasterPool, CrashSkipsThatPageAndKindAfterwards) {
  Fakes f;
  std::atomic<int> page4_renders{0};
  auto runner = [&](const syntax::PdfDocument&, render::RenderCache&,
                    const interpret::InterpreterSettings&, const DocumentOptions&,
                    const PageJobKey& k) -> PageJobResult {
    // Only the render of this page throws; its text job runs normally, which shows that failures
    // are kept per page and kind.
    if (k.page_index == 4 && k.job_kind == JobKind::Render) {
      page4_renders++;
      throw std::runtime_error("boom");
    }
    // Not an exception object with a message, so the outcome has to carry the fallback text
    // "unknown panic".
    if (k.page_index == 5) throw 17;
    return ok_result();
  };
  auto pool = pool_with(f, runner, 1);
  raster_pool_want(*pool, render_key(4), 1);
  OutcomeEntry crashed = next(*pool);
  // Messages count pages from 1, so index 4 is reported as page 5.
  EXPECT_EQ(crashed.outcome.error, "renderer crashed on page 5: boom");
  raster_pool_want(*pool, render_key(4), 2);
  OutcomeEntry skipped = next(*pool);
  EXPECT_EQ(skipped.outcome.error,
            "page 5 was skipped earlier because rendering failed or took too long");
  // Still one: the second request was answered from the list of failed pages without calling the
  // runner.
  EXPECT_EQ(page4_renders.load(), 1);
  raster_pool_want(*pool, text_key(4), 3);
  OutcomeEntry text = next(*pool);
  EXPECT_FALSE(text.outcome.error);
  // The shared parse was retired: the thread parsed privately for the text job.
  EXPECT_EQ(f.opens.load(), 2);
  raster_pool_want(*pool, render_key(5), 4);
  // By now the thread works on its private parse. A crash there is reported in the same way,
  // although the shared parse was retired long before.
  EXPECT_EQ(next(*pool).outcome.error, "renderer crashed on page 6: unknown panic");
  finish(*pool);
}

TEST(RasterPool, OverrunIsNeverDeliveredAndItsThreadEnds) {
  Fakes f;
  std::atomic<bool> running{false};
  auto runner = [&](const syntax::PdfDocument&, render::RenderCache&,
                    const interpret::InterpreterSettings& s, const DocumentOptions&,
                    const PageJobKey&) {
    running = true;
    // The content walk ends when the abandon flag is set.
    while (!s.stop_flag->load()) std::this_thread::sleep_for(1ms);
    return ok_result();
  };
  auto pool = pool_with(f, runner, 1);
  raster_pool_want(*pool, render_key(7), 1);
  while (!running) std::this_thread::sleep_for(1ms);
  // There is one worker, so its job is in slot 0, and the loop above made sure that it is running.
  // Abandoning sets the flag the runner polls.
  EXPECT_TRUE(raster_pool_abandon_slot(*pool, 0));
  // The pool is not closed yet: the thread ends by itself, since it finds its slot emptied when
  // the runner returns.
  EXPECT_TRUE(raster_pool_wait_threads(*pool, 20s));
  // No wait is needed, as the only thread that could post has ended. The runner returned a good
  // result, and it must not appear.
  EXPECT_FALSE(raster_pool_next_outcome(*pool, 0ms).has_value());
  raster_pool_close(*pool);
}

TEST(RasterPool, ClosingMidJobReturnsAndTheThreadEndsAfterIt) {
  Fakes f;
  std::atomic<bool> running{false};
  auto runner = [&](const syntax::PdfDocument&, render::RenderCache&,
                    const interpret::InterpreterSettings&, const DocumentOptions&,
                    const PageJobKey&) {
    running = true;
    std::unique_lock<std::mutex> l(f.m);
    // This runner does not look at the stop flag, so the close meets a job that cannot be
    // interrupted and must not wait for it.
    f.cv.wait(l, [&] { return f.release; });
    return ok_result();
  };
  std::shared_ptr<RasterPool> shared;
  SharedFlag abandon, valid;
  {
    RasterPoolHandle pool(pool_with(f, runner, 2));
    // A second owner, so that the pool can still be examined after the handle has closed it.
    shared = pool.shared();
    raster_pool_want(*pool, render_key(0), 1);
    while (!running) std::this_thread::sleep_for(1ms);
    // Declared after the handle and therefore destroyed before it: the lock is free again when the
    // handle's destructor closes the pool, which takes slots_lock itself.
    std::lock_guard<std::mutex> l(pool->slots_lock);
    for (const WorkerSlot& s : pool->slots)
      if (s.job) {
        // The flags are copied because the worker empties its slot when the job ends; the copies
        // still show what the close did to them.
        abandon = s.abandon;
        valid = s.valid;
      }
  }  // the drop returns while the job still runs
  ASSERT_TRUE(abandon && valid);
  EXPECT_TRUE(abandon->load());
  EXPECT_FALSE(valid->load());
  f.let_go();
  EXPECT_TRUE(raster_pool_wait_threads(*shared, 20s));
  // The job did finish, but into a closed queue, so its outcome is dropped.
  EXPECT_FALSE(raster_pool_next_outcome(*shared, 0ms).has_value());
}

// Voluntary context switches of this process's threads of one name, by thread id.
std::map<std::string, uint64_t> switches_of(const std::string& name) {
  std::map<std::string, uint64_t> out;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(t.path() / "comm"), comm);
    // The tests' own thread and others of the process are left out. All workers match one name,
    // because the prefix alone fills the 15 bytes.
    if (comm != name) continue;
    std::ifstream status(t.path() / "status");
    // The match is anchored at the start of the line, so the "nonvoluntary" count is not taken for
    // this one. The label is 24 characters long, and the number is parsed from there.
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        out[t.path().filename().string()] = std::stoull(line.substr(24));
  }
  return out;
}

// Wakes that find no job to take leave idle workers asleep (each one woken would switch back
// out at once); a job wanted while the only worker is busy is taken when it comes back.
TEST(RasterPool, IdleWorkersSleepThroughWakesWithoutWork) {
  Fakes f, g;
  std::atomic<int> started{0};
  // The first job of each pool waits until its test lets it go.
  auto held_first = [&started](Fakes& fakes) {
    return [&started, &fakes](const syntax::PdfDocument&, render::RenderCache&,
                              const interpret::InterpreterSettings&, const DocumentOptions&,
                              const PageJobKey&) {
      // The counter is shared by both pools of this test, which is why it is set back to 0 before
      // the second one starts.
      if (started++ == 0) {
        std::unique_lock<std::mutex> l(fakes.m);
        fakes.cv.wait(l, [&] { return fakes.release; });
      }
      return ok_result();
    };
  };
  auto pool = pool_with(f, held_first(f), 3);
  // Once these are done the workers rest on their channels.
  for (uint64_t p = 0; p < 3; ++p) raster_pool_want(*pool, render_key(p), p);
  while (started < 1) std::this_thread::sleep_for(1ms);
  f.let_go();
  for (int i = 0; i < 3; ++i) next(*pool);
  // An outcome arrives before its worker is back on the channel; the pause lets all three fall
  // asleep before the first count.
  std::this_thread::sleep_for(50ms);
  const auto before = switches_of("folaria-render-");
  ASSERT_EQ(before.size(), 3u);
  for (int i = 0; i < 40; ++i) {
    // Nothing is pending, so the allowance is 0. The first call leaves a message in each channel
    // and the others find it held; none should rouse a worker.
    pool_wake_parsers(*pool);
    std::this_thread::sleep_for(1ms);
  }
  const auto after = switches_of("folaria-render-");
  uint64_t woken = 0;
  // The same three threads live through both counts, so each id is found in the first map.
  for (const auto& [tid, n] : after) woken += n - before.at(tid);
  // The limit leaves room for a few stray switches and is still far below 40 wakes times 3
  // workers.
  EXPECT_LT(woken, 10u);  // roused on every wake, they would switch 120 times
  // One worker, busy with a job, while a second one is wanted: held wake messages bring it to
  // the second as soon as the first is posted.
  started = 0;
  auto one = pool_with(g, held_first(g), 1);
  raster_pool_want(*one, render_key(0), 1);
  while (started < 1) std::this_thread::sleep_for(1ms);
  // The worker is inside its runner, not in recv(), so the message is only stored; the job itself
  // is found when the worker searches the queue again.
  raster_pool_want(*one, render_key(1), 2);
  g.let_go();
  EXPECT_FALSE(next(*one).outcome.error);
  EXPECT_FALSE(next(*one).outcome.error);
  finish(*one);
  finish(*pool);
}

// The calling thread's time slice as the kernel reports it; none where it has no such field.
std::optional<uint64_t> own_slice() {
  // Read from the proc file and not through the call that set it, so the test sees what the
  // scheduler really uses for this thread.
  std::ifstream sched("/proc/thread-self/sched");
  for (std::string line; std::getline(sched, line);)
    if (line.rfind("se.slice", 0) == 0) return std::stoull(line.substr(line.find(':') + 1));
  return std::nullopt;
}

TEST(PromptWakeups, ShortSlicesLastForTheOutermostScope) {
  const auto before = own_slice();
  if (!before) GTEST_SKIP() << "the kernel reports no slice";
  {
    PromptWakeups outer;
    const auto shortest = own_slice();
    // Assumes that the thread starts with a slice longer than the shortest one.
    EXPECT_LT(*shortest, *before);
    {
      PromptWakeups inner;
      EXPECT_EQ(own_slice(), shortest);
    }
    // The inner scope found the slice short already: it leaves it so.
    EXPECT_EQ(own_slice(), shortest);
  }
  // The outer scope is the one that changed the slice, so its end brings back the value from
  // before.
  EXPECT_EQ(own_slice(), before);
}

// The default opener is the whole-document open: a page object appended far after the last
// startxref replaces the indexed one, so the page is 100 points wide, not 612.
TEST(RasterPool, DefaultOpenerPrefersObjectsAppendedAfterTheLastStartxref) {
  syntax::testing::PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
  w.xref_table(" /Root 1 0 R");
  std::string tail = "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>\nendobj\n";
  while (tail.size() < 5000) tail += "% padding padding padding padding padding\n";
  // Written after the cross-reference table, which therefore still points to the first object 3.
  // The padding puts over 5000 bytes after the table, so the appended object is not found by
  // looking near the end alone.
  w.raw(tail);
  const std::string b = w.bytes();
  DocumentHandle doc = pool_open_document(
      syntax_layer_opener(), syntax::FileBytes::from_vector(syntax::Bytes(b.begin(), b.end())),
      nullptr);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->pages.size(), 1u);
  // Element 2 is the right edge of the box: 100 from the appended page, 612 if the indexed one had
  // been used.
  EXPECT_EQ(doc->pages[0].media_box[2], 100);
}

TEST(RasterPool, UnparsableDocumentFailsEveryJob) {
  Fakes f;
  auto pool = raster_pool_new(
      nullptr, std::make_shared<DocumentOptions>(),
      [](DocumentBytes, syntax::ByteView) -> DocumentHandle { throw std::runtime_error("x"); },
      [](const syntax::PdfDocument&, render::RenderCache&, const interpret::InterpreterSettings&,
         const DocumentOptions&, const PageJobKey&) { return ok_result(); });
  ASSERT_TRUE(shared_parser_spawn(pool));
  raster_pool_want(*pool, render_key(0), 1);
  raster_pool_want(*pool, text_key(0), 2);
  EXPECT_EQ(next(*pool).outcome.error, "the document could not be parsed");
  // The same message again, not the "skipped earlier" one: a missing document does not put the
  // page on the failed list.
  EXPECT_EQ(next(*pool).outcome.error, "the document could not be parsed");
  // The worker keeps the null document from its first attempt, so the second job does not open the
  // file again.
  EXPECT_EQ(pool->counters.parses.load(), 1u);
  finish(*pool);
}

TEST(RasterPool, ThreadsAreNamedWithinFifteenBytes) {
  Fakes f;
  std::string name;
  auto runner = [&](const syntax::PdfDocument&, render::RenderCache&,
                    const interpret::InterpreterSettings&, const DocumentOptions&,
                    const PageJobKey&) {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    return ok_result();
  };
  auto pool = raster_pool_new(nullptr, std::make_shared<DocumentOptions>(), f.opener(), runner);
  // Eleven threads reach index 10, the first with two digits, whose full name would have 17
  // characters; a name over the limit would be refused and not set at all.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(shared_parser_spawn(pool));
  // Only the eleventh thread can take the job: the others are given none.
  {
    // Filled by hand, because raster_pool_want() would rouse the earliest started sleeper and not
    // a chosen one.
    std::lock_guard<std::mutex> l(pool->queue->lock);
    pool->queue->wanted[render_key(0)] = 1;
    pool->queue->pending.push_back(render_key(0));
  }
  pool->wakers[10]->try_send();
  next(*pool);
  // "folaria-render-" is exactly 15 characters, so the number is cut off entirely.
  EXPECT_EQ(name, "folaria-render-");
  finish(*pool);
}

// Each thread keeps its own caches from page to page, and which pages a thread gets is the
// scheduler's choice: pages of the same words a whole pixel or two apart draw, through one
// thread or three, the very pixels each draws on a thread of its own.
TEST(RasterPool, PagesDrawTheSamePixelsWhateverThreadDrawsThem) {
  constexpr int kPages = 8;
  constexpr float kScale = 150.0f / 72;
  syntax::testing::PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  // Page i is object 10 + 2i and its content the number after it, so the last page is 24 with
  // content 25.
  for (int i = 0; i < kPages; ++i) kids += std::to_string(10 + 2 * i) + " 0 R ";
  w.object(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) +
                  " /MediaBox [0 0 100 60] /Resources << /Font << /F1 3 0 R /F2 4 0 R >> >> >>");
  w.object(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>");
  w.object(4, "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>");
  for (int i = 0; i < kPages; ++i) {
    // Dividing by the scale turns pixels into points: page 6 is shifted 2 pixels right and 1 up, a
    // whole number of pixels at this scale.
    const double right = (i % 4) / double(kScale), up = (i / 4) / double(kScale);
    std::string content;
    // Td moves add up, so the first one places the line and the second adds the page's shift.
    for (const char* f : {"/F1 8 Tf 3.3 40.7", "/F2 27.18 Tf 3.3 10.7"})
      content += "BT " + std::string(f) + " Td " + std::to_string(right) + " " +
                 std::to_string(up) + " Td (Managing gyq) Tj ET ";
    w.object(10 + 2 * i,
             "<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(11 + 2 * i) + " 0 R >>");
    w.stream(11 + 2 * i, "", content);
  }
  w.xref_table(" /Root 1 0 R");
  const std::string b = w.bytes();
  auto bytes = syntax::FileBytes::from_vector(syntax::Bytes(b.begin(), b.end()));
  auto options = std::make_shared<DocumentOptions>();
  DocumentHandle doc = pool_open_document(syntax_layer_opener(), bytes, nullptr);
  ASSERT_TRUE(doc);
  const interpret::InterpreterSettings settings = pool_interpreter_settings(*options);
  std::vector<std::vector<uint32_t>> alone;
  for (int i = 0; i < kPages; ++i) {
    // A new cache for every page, so each reference image is drawn without anything kept from
    // another page.
    render::RenderCache own = render::pdf_render_cache_new();
    PageJobResult r = pool_run_page_job(*doc, own, settings, *options, render_key(i, kScale));
    ASSERT_TRUE(r.ok) << r.message;
    alone.push_back(std::move(r.pixels));
  }
  // Shifted pages must really differ; if they were alike, a page drawn at its neighbour's position
  // would go unnoticed below.
  ASSERT_NE(alone[0], alone[1]);
  for (int threads : {1, 3}) {
    // The default opener and runner are used here, so the jobs pass through the real shared parse
    // and its shared fonts.
    auto pool = raster_pool_new(bytes, options);
    for (int t = 0; t < threads; ++t) ASSERT_TRUE(shared_parser_spawn(pool));
    for (int i = 0; i < kPages; ++i) raster_pool_want(*pool, render_key(i, kScale), i);
    for (int k = 0; k < kPages; ++k) {
      OutcomeEntry e = next(*pool);
      ASSERT_FALSE(e.outcome.error) << *e.outcome.error;
      // With several threads the outcomes come in any order, so each is matched by its page and
      // not by the loop's count.
      const uint64_t i = e.outcome.key.page_index;
      EXPECT_EQ(e.outcome.pixels, alone.at(i)) << "page " << i << " with " << threads << " threads";
    }
    finish(*pool);
  }
}

}  // namespace
}  // namespace folaria::jobs
