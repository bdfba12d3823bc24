// The shared parser threads: each takes the wanted job with the smallest sequence, obtains the
// document (the first thread parses it for all, the others wait in 50 ms steps), runs the job with
// failure isolation and posts its outcome. A crash retires the shared parse.
#include "pdf/jobs/raster_pool.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "pdf/syntax/document_open.h"
#include "pdf/text/failure.h"

namespace folaria::jobs {

using namespace folaria::text;

// ---- wake channel ----

bool WakeChannel::try_send() {
  {
    // A held message is enough for any number of sends: the receiver looks at the whole queue once
    // it runs, so a second message would tell it nothing more.
    std::lock_guard<std::mutex> l(m_);
    if (disconnected_ || message_) return false;
    message_ = true;
  }
  // Notified after the lock is released, so the woken receiver does not block again on m_.
  cv_.notify_one();
  return true;
}

bool WakeChannel::try_send_rousing(uint64_t& rousable, bool parse_retired) {
  bool sent, rouse;
  {
    // The decision to rouse must be made under the same lock that recv() holds between testing
    // message_ and falling asleep; otherwise a receiver could go to sleep just after it was judged
    // awake.
    std::lock_guard<std::mutex> l(m_);
    if (disconnected_) return false;
    // The result tells whether the message was new, not whether anyone was roused. With rousable
    // at 2 and three sleeping receivers, the three calls in turn all return true, but the third
    // finds the allowance at 0 and leaves its receiver asleep with the message held.
    sent = !message_;
    message_ = true;
    rouse = receiver_blocked_ && (rousable > 0 || (parse_retired && receiver_holds_parse_));
    if (rouse && rousable > 0) --rousable;
    // Counted once: a second send before the receiver runs must not rouse it again.
    if (rouse) receiver_blocked_ = false;
  }
  if (rouse) cv_.notify_one();
  return sent;
}

bool WakeChannel::recv(bool holds_shared_parse) {
  std::unique_lock<std::mutex> l(m_);
  receiver_holds_parse_ = holds_shared_parse;
  // The loop also covers spurious wake-ups. A message already held is returned without sleeping,
  // so a worker that was busy during a send makes one more pass over the queue before it rests.
  while (!message_ && !disconnected_) {
    // Set again on every turn, because a rousing send clears it; left false, the next rousing send
    // would take this sleeper for a running thread.
    receiver_blocked_ = true;
    cv_.wait(l);
  }
  receiver_blocked_ = false;
  // A held message wins over the disconnection, so false comes only when nothing is left to
  // receive.
  if (message_) {
    message_ = false;
    return true;
  }
  return false;
}

WakeChannel::Poll WakeChannel::try_recv() {
  std::lock_guard<std::mutex> l(m_);
  if (message_) {
    message_ = false;
    return Poll::Message;
  }
  return disconnected_ ? Poll::Disconnected : Poll::Empty;
}

void WakeChannel::disconnect() {
  {
    std::lock_guard<std::mutex> l(m_);
    disconnected_ = true;
  }
  // The loop in recv() tests disconnected_ itself, so no message has to be placed for the receiver
  // to end.
  cv_.notify_all();
}

namespace {
// The kernel's sched_attr (its size field versions the layout); the C library has no wrapper.
struct KernelSchedAttr {
  uint32_t size, policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime, deadline, period;
  uint32_t util_min, util_max;
};

// The normal policies' slice (0: the kernel's default); none for a thread of another policy or
// when the kernel cannot say.
std::optional<uint64_t> fair_slice(KernelSchedAttr& a) {
#if defined(SYS_sched_getattr)
  // Cleared first so that fields an older kernel does not fill read as 0.
  std::memset(&a, 0, sizeof a);
  if (::syscall(SYS_sched_getattr, 0, &a, sizeof a, 0) != 0) return std::nullopt;
  if (a.policy != SCHED_OTHER && a.policy != SCHED_BATCH) return std::nullopt;
  return a.runtime;
#else
  (void)a;
  return std::nullopt;
#endif
}

// Takes the record that fair_slice() has just filled: policy and nice value go back to the kernel
// as they were read, so only the slice changes.
bool set_fair_slice(KernelSchedAttr& a, uint64_t slice) {
#if defined(SYS_sched_setattr)
  a.size = sizeof a;
  a.flags &= 1;  // only "reset on fork" comes back from the kernel; it is kept
  a.runtime = slice;
  return ::syscall(SYS_sched_setattr, 0, &a, 0) == 0;
#else
  (void)a;
  (void)slice;
  return false;
#endif
}

constexpr uint64_t kShortestSlice = 100000;  // ns: the kernel's lower bound

}  // namespace

void prefer_prompt_wakeups() {
  KernelSchedAttr a;
  // The set is tried only when the read succeeded; its result is ignored because the thread works
  // the same without it.
  if (fair_slice(a)) set_fair_slice(a, kShortestSlice);
}

PromptWakeups::PromptWakeups() {
  KernelSchedAttr a;
  if (auto slice = fair_slice(a)) {
    slice_ = *slice;
    // Restoring is due only if this object changed something. In a nested scope the slice read is
    // already 100000, so restore_ stays false and the end of the inner scope does not lengthen the
    // outer one's slice.
    restore_ = *slice != kShortestSlice && set_fair_slice(a, kShortestSlice);
  }
}

PromptWakeups::~PromptWakeups() {
  KernelSchedAttr a;
  // The record is read afresh, so a nice value changed during the scope is kept and only the slice
  // is put back.
  if (restore_ && fair_slice(a)) set_fair_slice(a, slice_);
}

// ---- pool records ----

DocumentOpener syntax_layer_opener() {
  return [](DocumentBytes bytes, syntax::ByteView password) -> DocumentHandle {
    if (!bytes) return nullptr;
    syntax::PdfOpenResult r = syntax::syntax_open_document(std::move(bytes), password);
    // A failed open becomes a null handle, which the pool treats as "no document"; a successful
    // one is moved into shared, read-only ownership for the threads.
    if (!r.doc) return nullptr;
    return std::make_shared<const syntax::PdfDocument>(std::move(*r.doc));
  };
}

std::shared_ptr<RasterPool> raster_pool_new(DocumentBytes bytes,
                                            std::shared_ptr<const DocumentOptions> options,
                                            DocumentOpener opener, JobRunner runner) {
  auto pool = std::make_shared<RasterPool>();
  pool->bytes = std::move(bytes);
  // Null options are replaced by defaults here, since the workers dereference pool.options without
  // a test.
  pool->options = options ? std::move(options) : std::make_shared<const DocumentOptions>();
  pool->opener = std::move(opener);
  pool->runner = std::move(runner);
  return pool;
}

void shared_parser_retire(SharedParser& p) {
  {
    std::lock_guard<std::mutex> l(p.lock);
    // The flag and the state change under one lock, so a thread inside acquire() sees both or
    // neither. The flag is also read without the lock, to drop a retired document early.
    p.alive->store(false);
    const uint64_t was = p.state;
    // State 3 sends later jobs to private parses; 4 means that no finished parse was there to
    // retire. So 2 becomes 3, a repeated retirement leaves 3 as it is, and 0, 1 or 4 end as 4.
    p.state = (was == 2 || was == 3) ? 3 : 4;
    if (was == 2) {
      // Only the parser's own handles are dropped. A job still running on the document keeps it
      // alive through its thread's ThreadDocument.
      p.document.reset();
      p.fonts.reset();
    }
  }
  p.changed.notify_all();
}

bool pool_slot_set_timing(RasterPool& pool, uint64_t slot, uint8_t mode) {
  std::lock_guard<std::mutex> l(pool.slots_lock);
  // An empty slot means that the collector gave up on the job. The worker takes false as the order
  // to end its thread.
  if (slot >= pool.slots.size() || !pool.slots[slot].job) return false;
  WorkerSlot& s = pool.slots[slot];
  // The clock restarts only on a change of mode. A job that began at mode 0 and waited 3 s for the
  // parse starts from zero when it goes to 1, so the wait does not count as its own time; a call
  // with the same mode leaves the start alone.
  if (s.timing_mode != mode) {
    s.timing_mode = mode;
    s.start = MonoClock::now();
  }
  return true;
}

void pool_mark_page_failed(RasterPool& pool, uint64_t page_index, JobKind kind) {
  pool.failed_pages.insert({page_index, kind});
}

DocumentHandle pool_open_document(const DocumentOpener& opener, DocumentBytes bytes,
                                  const std::shared_ptr<const syntax::SecretBytes>& password) {
  if (!opener) return nullptr;
  // Whatever the opener throws ends here as a null handle, so a broken file fails its jobs and
  // does not end the process from a worker thread.
  try {
    syntax::ByteView pw = password ? password->view() : syntax::ByteView();
    return opener(std::move(bytes), pw);
  } catch (...) {
    return nullptr;
  }
}

// ---- the thread body ----

namespace {

// Hands the heap's free pages back to the system.
void return_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// What a worker keeps from job to job. A null document is kept too: it records that the open
// failed, so later jobs on this thread fail at once and the file is not parsed again.
struct ThreadDocument {
  render::RenderCache cache;
  DocumentHandle document;
  bool from_shared = false;
};

// A thread's caches of a document: its own, over the fonts of that document shared by its jobs.
ThreadDocument thread_document(DocumentHandle document,
                               std::shared_ptr<interpret::DocumentFontCache> fonts,
                               bool from_shared) {
  ThreadDocument d{render::pdf_render_cache_new(), std::move(document), from_shared};
  d.cache.interp.fonts->document = std::move(fonts);
  return d;
}

// One Worker lives on each thread. doc_ is touched by that thread alone and needs no lock, while
// the slot, the queue and the shared parser are also reached from outside. The slot doubles as a
// claim: whenever the worker finds it emptied by someone else, it must end without posting.
class Worker {
 public:
  Worker(std::shared_ptr<RasterPool> pool, uint64_t slot, std::shared_ptr<WakeChannel> wake,
         SharedFlag stop, std::shared_ptr<WarningCollector> collector)
      : pool_(std::move(pool)),
        queue_(pool_->queue),
        slot_(slot),
        wake_(std::move(wake)),
        stop_(std::move(stop)),
        collector_(std::move(collector)) {}

  void loop() {
    while (step()) {
    }
  }

 private:
  // One pass of the main loop; false ends the thread.
  bool step() {
    RasterPool& pool = *pool_;
    // 1.
    if (doc_ && doc_->from_shared && !pool.parser.alive->load()) doc_.reset();
    // 2.
    std::optional<PageJobKey> taken = pool_take_job(*queue_);
    // The queue is looked at before the channel, so a job added while this thread was busy is
    // found even if its wake message was used up earlier. recv() gives false only on
    // disconnection, which ends the loop.
    if (!taken) return wake_->recv(doc_ && doc_->from_shared);
    const PageJobKey key = *taken;
    // 3.
    if (pool_discard_if_unwanted(*queue_, key)) return true;
    // 4.
    SharedFlag abandon = shared_flag(false), valid = shared_flag(true);
    // 5.
    {
      std::unique_lock<std::mutex> l(pool.failed_lock);
      if (pool.failed_pages.count({key.page_index, key.job_kind})) {
        // Posting can wait for room in the outcome queue, so failed_lock must be free by then or
        // every other worker would stall on it.
        l.unlock();
        PageJobOutcome o;
        o.key = key;
        o.error = "page " + std::to_string(key.page_index + 1) +
                  " was skipped earlier because rendering failed or took too long";
        // pool_post_outcome() returns true once the queue is closed, hence the negation: the loop
        // goes on while the pool is open.
        return !pool_post_outcome(*queue_, std::move(o), {});
      }
    }
    // 6.
    const MonoTime start = MonoClock::now();
    pool.counters.jobs.fetch_add(1);
    if (key.tile) pool.counters.tile_jobs.fetch_add(1);
    if (key.job_kind == JobKind::Text) {
      pool.counters.text_jobs.fetch_add(1);
    } else {
      pool.counters.render_jobs.fetch_add(1);
      pool.counters.render_jobs_total.fetch_add(1);
    }
    // 7.
    {
      std::lock_guard<std::mutex> l(pool.slots_lock);
      if (slot_ < pool.slots.size()) {
        WorkerSlot& s = pool.slots[slot_];
        s.job = key;
        s.start = start;
        s.abandon = abandon;
        s.valid = valid;
        // Without a document the job must first wait or parse, so it starts untimed; a document
        // kept from an earlier job makes the time limit apply at once.
        s.timing_mode = !doc_ ? 0 : doc_->from_shared ? 1 : 2;
      }
    }
    // 8.
    if (pool_discard_if_unwanted(*queue_, key)) return clear_slot();
    // 9.
    if (!doc_) {
      Acquired a = acquire(key, abandon);
      if (a == Acquired::End) return false;
      if (a == Acquired::GaveBack) return true;
    }
    // 10.
    if (!pool_slot_set_timing(pool, slot_, doc_->from_shared ? 1 : 2)) return false;
    // 11.
    if (pool_discard_if_unwanted(*queue_, key)) return clear_slot();
    // 12.
    if (doc_->from_shared && !pool.parser.alive->load()) {
      if (!clear_slot()) return false;
      PageJobOutcome o;
      o.key = key;
      o.error = std::string("the shared parser was retired");
      doc_.reset();
      // The parser's flag is false here, so the post puts the job back in the queue and does not
      // deliver this error; a later pass runs it with another document.
      return !pool_post_outcome(*queue_, std::move(o), {valid, pool.parser.alive});
    }
    // 13.
    interpret::InterpreterSettings settings = pool_interpreter_settings(*pool.options);
    // The job's own abandon flag becomes the interpreter's stop flag; this is how the collector
    // reaches a job that is already drawing.
    settings.stop_flag = abandon;
    interpret::InterpreterSettings job = pool_job_settings(settings, collector_);
    // Throws away codes left over from before, so that they are not reported with this job.
    collector_->take();
    PageJobResult result;
    if (!doc_->document) {
      // Not marked as a crash: the page is not put on the failed list and the shared parse is not
      // retired.
      result = PageJobResult::failure("the document could not be parsed");
    } else {
      try {
        result = pool.runner(*doc_->document, doc_->cache, job, *pool.options, key);
      } catch (...) {
        result = PageJobResult::failure("renderer crashed on page " +
                                            std::to_string(key.page_index + 1) + ": " +
                                            failure_message(std::current_exception()),
                                        true);
      }
    }
    std::vector<uint8_t> codes = collector_->take();
    // A job given up midway freed its recording (often far more than its pixels) into this
    // thread's heap, which keeps it unless asked: nobody waits for this thread now.
    if (abandon->load()) return_free_memory();
    {
      std::lock_guard<std::mutex> l(pool.slots_lock);
      // The collector emptied the slot, so the result is dropped and the thread ends. Clearing the
      // slot under the same lock settles the race the other way too: a later time-out finds no job
      // and does nothing.
      if (slot_ >= pool.slots.size() || !pool.slots[slot_].job) return false;
      WorkerSlot& s = pool.slots[slot_];
      s.job.reset();
      s.abandon.reset();
      s.valid.reset();
    }
    if (result.crashed) {
      // Retired and listed as failed before the outcome is posted, so a caller that asks for the
      // same page as soon as it hears of the crash gets the skip message and not a second crash.
      shared_parser_retire(pool.parser);
      {
        std::lock_guard<std::mutex> l(pool.failed_lock);
        pool_mark_page_failed(pool, key.page_index, key.job_kind);
      }
      PageJobOutcome o = pool_job_outcome(key, start, std::move(result), std::move(codes));
      doc_.reset();
      // Only valid is passed. The parser's flag was cleared a moment ago, and passing it would
      // requeue the job and lose the crash report.
      return !pool_post_outcome(*queue_, std::move(o), {valid});
    }
    std::vector<SharedFlag> flags{valid};
    if (doc_->from_shared) {
      // A result drawn from the shared parse counts only while that parse is alive; if another
      // thread crashed meanwhile, the post requeues the job.
      flags.push_back(pool.parser.alive);
      if (!pool.parser.alive->load()) doc_.reset();
    }
    PageJobOutcome o = pool_job_outcome(key, start, std::move(result), std::move(codes));
    return !pool_post_outcome(*queue_, std::move(o), std::move(flags));
  }

  // Empties the slot; false (end the thread) when the collector took it away.
  bool clear_slot() {
    std::lock_guard<std::mutex> l(pool_->slots_lock);
    if (slot_ >= pool_->slots.size() || !pool_->slots[slot_].job) return false;
    WorkerSlot& s = pool_->slots[slot_];
    s.job.reset();
    s.abandon.reset();
    s.valid.reset();
    return true;
  }

  enum class Acquired { Ready, GaveBack, End };

  // Undoes the taking of a job that never ran. The slot is tested first: if the collector already
  // emptied it, the job is no longer this thread's to return.
  Acquired give_back(const PageJobKey& key) {
    {
      std::lock_guard<std::mutex> l(pool_->slots_lock);
      if (slot_ >= pool_->slots.size() || !pool_->slots[slot_].job) return Acquired::End;
      WorkerSlot& s = pool_->slots[slot_];
      s.job.reset();
      s.abandon.reset();
      s.valid.reset();
    }
    pool_return_job(*queue_, key);
    doc_.reset();
    return Acquired::GaveBack;
  }

  // Gets the thread its document and leaves it in doc_. The state decides: 0 parses for all, 1
  // waits, 2 shares the finished parse, 3 parses privately, and otherwise the document stays null
  // and the job fails later with a message.
  Acquired acquire(const PageJobKey& key, const SharedFlag& abandon) {
    RasterPool& pool = *pool_;
    SharedParser& sp = pool.parser;
    std::unique_lock<std::mutex> l(sp.lock);
    bool disconnected = false;
    while (true) {
      if (abandon->load() || stop_->load()) {
        l.unlock();
        return give_back(key);
      }
      // This may use up a wake message, which loses no work because step() searches the queue
      // again before it sleeps.
      if (wake_->try_recv() == WakeChannel::Poll::Disconnected) {
        disconnected = true;
        break;
      }
      if (sp.state != 1) break;
      // The wait is bounded because nobody signals sp.changed when the abandon, stop or disconnect
      // state changes; within 50 ms the loop looks at them again.
      sp.changed.wait_for(l, std::chrono::nanoseconds(50000000));
    }
    DocumentHandle document;
    std::shared_ptr<interpret::DocumentFontCache> fonts;
    bool from_shared = false, private_parse = false;
    if (!disconnected) {
      switch (sp.state) {
        case 0: {
          // Set before the lock is released, so that a second thread arriving now waits and does
          // not start a parse of its own.
          sp.state = 1;
          l.unlock();
          pool.counters.parses.fetch_add(1);
          DocumentHandle parsed =
              pool_open_document(pool.opener, pool.bytes, pool.options->password);
          l.lock();
          // The lock was free during the parse, so the state is tested again: a document is
          // published only if nobody retired the parser meanwhile. A null document is published as
          // well, so one failed parse answers for all threads.
          if (sp.state == 1) {
            sp.state = 2;
            sp.document = parsed;
            sp.fonts = std::make_shared<interpret::DocumentFontCache>();
            document = std::move(parsed);
            fonts = sp.fonts;
            from_shared = true;
          } else if (sp.state == 3) {
            private_parse = true;
          }
          l.unlock();
          sp.changed.notify_all();
          break;
        }
        case 2:
          document = sp.document;
          fonts = sp.fonts;
          from_shared = true;
          l.unlock();
          break;
        case 3:
          private_parse = true;
          l.unlock();
          break;
        default:
          l.unlock();
          break;
      }
    } else {
      l.unlock();
    }
    if (private_parse) {
      // A private parse is not held against the job's time limit. If the slot is gone the parse is
      // skipped, and the timing call in step() then ends the thread.
      if (pool_slot_set_timing(pool, slot_, 0)) {
        pool.counters.parses.fetch_add(1);
        document = pool_open_document(pool.opener, pool.bytes, pool.options->password);
      }
      fonts = std::make_shared<interpret::DocumentFontCache>();
      from_shared = false;
    }
    doc_ = thread_document(std::move(document), std::move(fonts), from_shared);
    // A parse can take long; a job cancelled during it is handed back and not run.
    if (abandon->load() || stop_->load()) return give_back(key);
    return Acquired::Ready;
  }

  // Must stay declared before queue_, whose initializer reads pool_->queue; members are built in
  // the order of declaration.
  std::shared_ptr<RasterPool> pool_;
  std::shared_ptr<PageJobQueue> queue_;
  uint64_t slot_;
  std::shared_ptr<WakeChannel> wake_;
  SharedFlag stop_;
  std::shared_ptr<WarningCollector> collector_;
  std::optional<ThreadDocument> doc_;
};

}  // namespace

void shared_parser_seed(SharedParser& p, DocumentHandle document) {
  if (!document) return;
  {
    std::lock_guard<std::mutex> l(p.lock);
    // Only an untouched parser accepts a document; a parse that is running, finished or retired is
    // left as it is.
    if (p.state != 0) return;
    p.state = 2;
    p.document = std::move(document);
    p.fonts = std::make_shared<interpret::DocumentFontCache>();
  }
  p.changed.notify_all();
}

bool shared_parser_spawn(const std::shared_ptr<RasterPool>& pool, std::function<void()> first) {
  uint64_t index;
  {
    std::lock_guard<std::mutex> l(pool->slots_lock);
    // The slot index must also be the position of the thread's stop flag and wake channel, since
    // one number is used to look up all three.
    index = pool->slots.size();
    pool->slots.emplace_back();
  }
  SharedFlag stop = shared_flag(false);
  {
    std::lock_guard<std::mutex> l(pool->stop_lock);
    pool->stop_flags.push_back(stop);
  }
  auto wake = std::make_shared<WakeChannel>();
  {
    std::lock_guard<std::mutex> l(pool->wake_lock);
    // The close disconnected every channel it found; one added after it would never be.
    if (pool->wakers_closed) {
      wake->disconnect();
    } else {
      if (pool->wakers.size() <= index) pool->wakers.resize(index + 1);
      pool->wakers[index] = wake;
    }
  }
  {
    std::lock_guard<std::mutex> l(pool->live_lock);
    // Counted before the thread exists, so raster_pool_wait_threads() cannot see zero while a
    // start is under way. The catch below takes it back.
    ++pool->live_threads;
  }
  try {
    // What the thread needs is made here: a thread that allocates nothing before its first job
    // takes no heap of its own meanwhile. Making one maps memory, which holds up the page faults
    // of every other thread, the first page's render among them, while a session's threads start.
    // Linux keeps 15 bytes of a thread name.
    const std::string name = ("folaria-render-" + std::to_string(index)).substr(0, 15);
    auto collector = std::make_shared<WarningCollector>();
    std::thread t([pool, index, wake, stop, name, collector, first = std::move(first)]() mutable {
      pthread_setname_np(pthread_self(), name.c_str());
      // It waits for jobs and renders while the viewer waits for it.
      prefer_prompt_wakeups();
      if (first) first();
      {
        // The inner scope destroys the worker, with its document and caches, before the thread is
        // counted as ended.
        Worker w(pool, index, std::move(wake), std::move(stop), std::move(collector));
        w.loop();
      }
      // This handle keeps the mutex and the condition variable alive through the notification, as
      // a waiter that sees zero may drop its own.
      std::shared_ptr<RasterPool> p = std::move(pool);
      {
        std::lock_guard<std::mutex> l(p->live_lock);
        --p->live_threads;
      }
      p->live_changed.notify_all();
    });
    t.detach();
  } catch (...) {
    std::lock_guard<std::mutex> l(pool->live_lock);
    --pool->live_threads;
    return false;
  }
  return true;
}

void raster_pool_want(RasterPool& pool, const PageJobKey& key, uint64_t sequence) {
  {
    std::lock_guard<std::mutex> l(pool.queue->lock);
    pool.queue->wanted[key] = sequence;
    // A job in flight only gets its new sequence; queued as well, it could be run by two threads
    // at once.
    if (!pool.queue->in_flight.count(key)) pool_requeue_if_wanted(*pool.queue, key);
  }
  pool_wake_parsers(pool);
}

uint64_t pool_startable_jobs(PageJobQueue& q) {
  std::lock_guard<std::mutex> l(q.lock);
  // At either limit a taken job could not post its outcome, so it counts as not startable and no
  // thread is roused for it.
  if (q.closed || q.outcomes.size() >= q.max_outcomes || q.queued_bytes >= q.byte_budget) return 0;
  return q.pending.size();
}

void pool_wake_parsers(RasterPool& pool) {
  // Read before the wake-list lock: the queue lock is never taken under it.
  uint64_t rousable = pool_startable_jobs(*pool.queue);
  const bool retired = !pool.parser.alive->load();
  std::lock_guard<std::mutex> l(pool.wake_lock);
  for (const auto& w : pool.wakers)
    if (w) w->try_send_rousing(rousable, retired);
}

std::optional<OutcomeEntry> raster_pool_next_outcome(RasterPool& pool,
                                                     std::chrono::milliseconds timeout) {
  PageJobQueue& q = *pool.queue;
  std::optional<OutcomeEntry> out;
  {
    std::unique_lock<std::mutex> l(q.lock);
    if (!q.queue_changed.wait_for(l, timeout, [&] { return !q.outcomes.empty(); })) return out;
    // The key stays in `wanted`; removing it is up to the caller.
    out = std::move(q.outcomes.front());
    q.outcomes.pop_front();
    // Clamped because the count is unsigned: 30 queued bytes less an outcome of 40 gives 0 and not
    // a huge number that would block every later job.
    q.queued_bytes = q.queued_bytes >= out->size ? q.queued_bytes - out->size : 0;
  }
  // Wakes workers that wait to post into a full queue; the call after it rouses idle ones, for
  // which the room just made may make jobs startable.
  q.queue_changed.notify_all();
  pool_wake_parsers(pool);
  return out;
}

void shared_parser_cancel_all(RasterPool& pool) {
  {
    std::lock_guard<std::mutex> l(pool.slots_lock);
    for (WorkerSlot& s : pool.slots) {
      if (!s.job) continue;
      if (s.abandon) s.abandon->store(true);
      if (s.valid) s.valid->store(false);
    }
  }
  // Taken after slots_lock is released: the two locks are never nested here. The slots keep their
  // jobs, so each worker empties its own.
  std::lock_guard<std::mutex> l(pool.stop_lock);
  for (const SharedFlag& f : pool.stop_flags) f->store(true);
}

void pool_close_queue(PageJobQueue& q) {
  {
    std::lock_guard<std::mutex> l(q.lock);
    q.closed = true;
    q.pending.clear();
    q.wanted.clear();
    q.outcomes.clear();
    q.queued_bytes = 0;
  }
  q.queue_changed.notify_all();
}

// Does not lock the queue itself, so the caller must keep in_flight from changing meanwhile.
std::vector<PageJobKey> pool_unscheduled_keys(
    std::vector<PageJobKey> keys, const PageJobQueue& q,
    const std::unordered_set<PageJobKey, PageJobKeyHash>& finished) {
  std::vector<PageJobKey> out;
  while (!keys.empty()) {
    PageJobKey k = std::move(keys.back());
    keys.pop_back();
    if (!q.in_flight.empty() && q.in_flight.count(k)) continue;
    if (!finished.empty() && finished.count(k)) continue;
    out.push_back(std::move(k));
  }
  return out;
}

void raster_pool_close(RasterPool& pool) {
  // Cancelled before the channels are disconnected, so that a worker which notices the
  // disconnection inside acquire() finds its stop flag set and hands the job back.
  shared_parser_cancel_all(pool);
  {
    std::lock_guard<std::mutex> l(pool.wake_lock);
    for (auto& w : pool.wakers)
      if (w) w->disconnect();
    // Cleared and marked closed under one lock: a thread started at the same time either has its
    // channel in the list above or sees the mark. A second close finds an empty list.
    pool.wakers.clear();
    pool.wakers_closed = true;
  }
  pool_close_queue(*pool.queue);
}

bool raster_pool_wait_threads(RasterPool& pool, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(pool.live_lock);
  return pool.live_changed.wait_for(l, timeout, [&] { return pool.live_threads == 0; });
}

bool raster_pool_abandon_slot(RasterPool& pool, uint64_t slot) {
  SharedFlag abandon, valid;
  {
    std::lock_guard<std::mutex> l(pool.slots_lock);
    if (slot >= pool.slots.size() || !pool.slots[slot].job) return false;
    WorkerSlot& s = pool.slots[slot];
    abandon = s.abandon;
    valid = s.valid;
    // Emptied before the abandon flag is set: a job that stops on the flag must find its slot
    // gone, or its worker would post the cut-off result and carry on.
    s.job.reset();
    s.abandon.reset();
    s.valid.reset();
  }
  if (abandon) abandon->store(true);
  if (valid) valid->store(false);
  std::lock_guard<std::mutex> l(pool.stop_lock);
  if (slot < pool.stop_flags.size()) pool.stop_flags[slot]->store(true);
  return true;
}

}  // namespace folaria::jobs
