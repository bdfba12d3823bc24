#pragma once
// The page-job pool of one open document: its queue, the shared parse that its worker threads
// use, one WorkerSlot per thread for the collector's time limit, the pages whose jobs crashed, and
// the threads themselves ("folaria-render-N"), each woken through a channel of capacity one.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "pdf/jobs/page_jobs.h"

namespace folaria::jobs {

using DocumentHandle = std::shared_ptr<const syntax::PdfDocument>;
// The whole file, shared by every parse of the pool.
using DocumentBytes = std::shared_ptr<syntax::FileBytes>;
// Opens the document bytes with a password (empty when there is none); none or a throw is "no
// document". The syntax layer's whole-document open is the default.
using DocumentOpener = std::function<DocumentHandle(DocumentBytes, syntax::ByteView)>;
DocumentOpener syntax_layer_opener();
// Runs one job on an opened document (pool_run_page_job unless a test puts a fake there).
using JobRunner = std::function<PageJobResult(const syntax::PdfDocument&, render::RenderCache&,
                                              const interpret::InterpreterSettings&,
                                              const DocumentOptions&, const PageJobKey&)>;

// A bounded channel of capacity one carrying empty messages.
class WakeChannel {
 public:
  // False when the channel already holds a message or is disconnected.
  bool try_send();
  // Sends as try_send() does, but rouses a receiver blocked in recv() only when waking it has a
  // purpose: while `rousable` is above 0 (counted down by each receiver roused), or when the
  // receiver still holds a shared parse and `parse_retired` says that parse is gone. An unroused
  // receiver keeps sleeping with the message held; a later rousing send wakes it.
  bool try_send_rousing(uint64_t& rousable, bool parse_retired);
  // Waits for a message (true) or the disconnection (false). `holds_shared_parse`: whether the
  // receiver keeps a document of the shared parse while it waits.
  bool recv(bool holds_shared_parse = false);
  enum class Poll { Message, Empty, Disconnected };
  Poll try_recv();
  void disconnect();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool message_ = false;
  bool disconnected_ = false;
  bool receiver_blocked_ = false;
  bool receiver_holds_parse_ = false;
};

struct SharedParser {
  SharedFlag alive = shared_flag(true);
  std::mutex lock;
  std::condition_variable changed;
  uint64_t state = 0;  // 0 idle, 1 parsing, 2 parsed, 3 retired after a parse, 4 retired without
  DocumentHandle document;
  // The fonts of the shared document, loaded once for the jobs of every thread.
  std::shared_ptr<interpret::DocumentFontCache> fonts;
};

struct WorkerSlot {
  std::optional<PageJobKey> job;
  MonoTime start{};
  SharedFlag abandon, valid;
  uint8_t timing_mode = 0;  // 0 not timed, 1 shared document, 2 private or missing document
};

struct FailedPageHash {
  size_t operator()(const std::pair<uint64_t, JobKind>& p) const {
    return std::hash<uint64_t>()(p.first * 2 + uint64_t(p.second));
  }
};

struct PoolCounters {
  std::atomic<uint64_t> parses{0}, jobs{0}, tile_jobs{0}, text_jobs{0}, render_jobs{0},
      render_jobs_total{0};
};

struct RasterPool {
  std::shared_ptr<PageJobQueue> queue = std::make_shared<PageJobQueue>();
  std::shared_ptr<const DocumentOptions> options;
  DocumentBytes bytes;
  DocumentOpener opener;
  JobRunner runner;
  SharedParser parser;
  std::mutex slots_lock;
  std::vector<WorkerSlot> slots;
  std::mutex failed_lock;
  std::unordered_set<std::pair<uint64_t, JobKind>, FailedPageHash> failed_pages;
  PoolCounters counters;
  std::mutex stop_lock;
  std::vector<SharedFlag> stop_flags;
  // The sending sides of the threads' wake channels, by slot index.
  std::mutex wake_lock;
  std::vector<std::shared_ptr<WakeChannel>> wakers;
  bool wakers_closed = false;  // under wake_lock: the pool was closed
  // Threads still running (they end on their own; nobody joins them).
  std::mutex live_lock;
  std::condition_variable live_changed;
  uint64_t live_threads = 0;
};

std::shared_ptr<RasterPool> raster_pool_new(DocumentBytes bytes,
                                            std::shared_ptr<const DocumentOptions> options,
                                            DocumentOpener opener = syntax_layer_opener(),
                                            JobRunner runner = pool_run_page_job);

// Asks the scheduler for the shortest time slices for the calling thread: on a busy machine a
// thread that sleeps and wakes often then gets a processor soon after it wakes, at the same share
// of processor time. Kernels without custom slices ignore the request; a refusal changes nothing.
void prefer_prompt_wakeups();
// prefer_prompt_wakeups() for the calling thread while the object lives; the thread's own slice
// comes back with its end.
class PromptWakeups {
 public:
  PromptWakeups();
  ~PromptWakeups();
  PromptWakeups(const PromptWakeups&) = delete;
  PromptWakeups& operator=(const PromptWakeups&) = delete;

 private:
  bool restore_ = false;
  uint64_t slice_ = 0;
};

// Starts one worker thread; false when it could not be started. `first`, when given, runs on the
// new thread before it takes any job. A thread started into a closed pool ends at once.
bool shared_parser_spawn(const std::shared_ptr<RasterPool>& pool, std::function<void()> first = {});
void shared_parser_retire(SharedParser& p);
// Makes the shared parse ready with a document its owner parsed already (from the same bytes and
// password), so that the first job does not parse the file again; a null document is ignored.
void shared_parser_seed(SharedParser& p, DocumentHandle document);
bool pool_slot_set_timing(RasterPool& pool, uint64_t slot, uint8_t mode);
// The caller holds pool.failed_lock.
void pool_mark_page_failed(RasterPool& pool, uint64_t page_index, JobKind kind);
DocumentHandle pool_open_document(const DocumentOpener& opener, DocumentBytes bytes,
                                  const std::shared_ptr<const syntax::SecretBytes>& password);

// Records a wanted job with its want sequence (smaller = sooner) and wakes an idle worker.
void raster_pool_want(RasterPool& pool, const PageJobKey& key, uint64_t sequence);
// Offers every worker one wake message (a channel holds at most one); never blocks. Of the
// workers asleep on their channel, only as many are roused as there are jobs they could take now
// (the earliest started first), and those holding a retired shared parse: waking any other one
// would only send it back to sleep.
void pool_wake_parsers(RasterPool& pool);
// Jobs that a worker could take now: the pending ones, unless the queue is closed or its
// finished outcomes are at a limit. Takes the queue lock.
uint64_t pool_startable_jobs(PageJobQueue& q);
// Sets the abandon flag and clears the valid flag of every running job, and every stop flag.
void shared_parser_cancel_all(RasterPool& pool);
// Closes the queue: pending, wanted and the outcomes are emptied; in_flight stays.
void pool_close_queue(PageJobQueue& q);
// From the end of `keys`: the keys neither in flight nor among `finished`, in walk order.
std::vector<PageJobKey> pool_unscheduled_keys(
    std::vector<PageJobKey> keys, const PageJobQueue& q,
    const std::unordered_set<PageJobKey, PageJobKeyHash>& finished);
// The next delivered outcome, waiting at most `timeout`; none on time-out.
std::optional<OutcomeEntry> raster_pool_next_outcome(RasterPool& pool,
                                                     std::chrono::milliseconds timeout);
// The teardown of a pool: cancels every job, disconnects every wake channel and closes the
// queue; returns at once (the threads end on their own).
void raster_pool_close(RasterPool& pool);

// Owns a pool: dropping it tears the pool down without waiting for its threads.
class RasterPoolHandle {
 public:
  explicit RasterPoolHandle(std::shared_ptr<RasterPool> p) : pool_(std::move(p)) {}
  RasterPoolHandle(const RasterPoolHandle&) = delete;
  RasterPoolHandle& operator=(const RasterPoolHandle&) = delete;
  ~RasterPoolHandle() {
    if (pool_) raster_pool_close(*pool_);
  }
  RasterPool& operator*() const { return *pool_; }
  RasterPool* operator->() const { return pool_.get(); }
  const std::shared_ptr<RasterPool>& shared() const { return pool_; }

 private:
  std::shared_ptr<RasterPool> pool_;
};
// Waits until every thread of the pool has ended, at most `timeout`; true when they have.
bool raster_pool_wait_threads(RasterPool& pool, std::chrono::milliseconds timeout);

// The collector's time-limit step for one slot: empties it, sets the job's abandon flag, clears
// its valid flag and stops the thread. False when the slot holds no job.
bool raster_pool_abandon_slot(RasterPool& pool, uint64_t slot);

}  // namespace folaria::jobs
