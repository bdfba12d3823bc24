// The viewing entry: the open over the inspection's parse, the collector thread (time limit,
// replacement threads, in-place jobs, hand-over of finished outcomes), the wanted jobs and the
// close.
#include "pdf/jobs/viewing.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "pdf/text/failure.h"

namespace folaria::jobs {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::string raster_give_up_text(const PageJobKey& key, std::chrono::nanoseconds limit) {
  float seconds = static_cast<float>(limit.count() / 1'000'000'000) +
                  static_cast<float>(limit.count() % 1'000'000'000) / 1e9f;
  seconds = std::max(seconds, 1.0f);
  return std::string(key.job_kind == JobKind::Text ? "text extraction for page" : "page") + " " +
         std::to_string(key.page_index + 1) + " took longer than " +
         std::to_string(static_cast<uint64_t>(std::round(seconds))) +
         " s and was skipped; the page may be damaged or extremely complex";
}

namespace {

using Clock = std::chrono::steady_clock;

struct TimeOut {
  PageJobKey key;
  SharedFlag cancel, keep;
  std::uint8_t phase = 0;
};

PageJobOutcome error_outcome(const PageJobKey& key, std::string error) {
  PageJobOutcome o;
  o.key = key;
  o.error = std::move(error);
  return o;
}

}  // namespace

void raster_post_give_up(PageJobQueue& q, PageJobOutcome outcome) {
  {
    std::lock_guard l(q.lock);
    q.in_flight.erase(outcome.key);
    if (q.closed || !q.wanted.count(outcome.key)) return;
    const std::uint64_t cost = pool_outcome_size(outcome);
    while (!q.outcomes.empty() && (q.outcomes.size() >= q.max_outcomes ||
                                   saturating_add(q.queued_bytes, cost) > q.byte_budget)) {
      OutcomeEntry back = std::move(q.outcomes.back());
      q.outcomes.pop_back();
      q.queued_bytes = saturating_sub(q.queued_bytes, back.size);
      pool_requeue_if_wanted(q, back.outcome.key);
    }
    q.queued_bytes = saturating_add(q.queued_bytes, cost);
    q.outcomes.push_front(OutcomeEntry{std::move(outcome), {}, cost});
  }
  q.queue_changed.notify_all();
}

std::optional<PageJobOutcome> raster_take_finished(PageJobQueue& q) {
  std::optional<PageJobOutcome> out;
  {
    std::lock_guard l(q.lock);
    while (!out && !q.outcomes.empty()) {
      auto rank = [&](const OutcomeEntry& e) {
        auto it = q.wanted.find(e.outcome.key);
        return it == q.wanted.end() ? UINT64_MAX : it->second;
      };
      auto best = q.outcomes.begin();
      std::uint64_t best_rank = rank(*best);
      for (auto it = std::next(best); it != q.outcomes.end(); ++it) {
        std::uint64_t r = rank(*it);
        if (r < best_rank) {
          best = it;
          best_rank = r;
        }
      }
      OutcomeEntry e = std::move(*best);
      q.outcomes.erase(best);
      q.queued_bytes = saturating_sub(q.queued_bytes, e.size);
      if (q.wanted.empty() || !q.wanted.count(e.outcome.key)) continue;
      if (std::any_of(e.flags.begin(), e.flags.end(),
                      [](const SharedFlag& f) { return f && !f->load(); })) {
        pool_requeue_if_wanted(q, e.outcome.key);
        continue;
      }
      out = std::move(e.outcome);
    }
  }
  q.queue_changed.notify_all();
  return out;
}

namespace {

// One pass over the shared parser threads, with the pool lock held: jobs over the time limit
// are handed back or given up (their threads retired and replaced while the allowance lasts),
// then one finished outcome is taken; once every thread ever started has been lost, one waiting
// job is answered with the loss instead.
std::optional<PageJobOutcome> collect_shared(Viewing& pool) {
  RasterPool& engine = *pool.pool;
  std::vector<TimeOut> over;
  {
    std::lock_guard sl(engine.slots_lock);
    std::lock_guard rl(engine.stop_lock);
    const auto now = Clock::now();
    for (std::size_t k = 0; k < engine.slots.size(); ++k) {
      WorkerSlot& slot = engine.slots[k];
      if (!slot.job || slot.timing_mode == 0) continue;
      const auto elapsed = now > slot.start ? now - slot.start : Clock::duration::zero();
      if (elapsed <= pool.job_time_limit) continue;
      TimeOut t{*slot.job, slot.abandon, slot.valid, slot.timing_mode};
      slot.job.reset();
      slot.abandon.reset();
      slot.valid.reset();
      if (t.cancel) t.cancel->store(true);
      if (t.keep) t.keep->store(false);
      if (k < engine.stop_flags.size()) engine.stop_flags[k]->store(true);
      over.push_back(std::move(t));
    }
  }
  pool.timed_out_jobs = saturating_add(pool.timed_out_jobs, over.size());
  for (TimeOut& t : over) {
    shared_parser_retire(engine.parser);
    if (t.phase == 1) {
      pool_return_job(pool.queue(), t.key);
    } else {
      {
        std::lock_guard fl(engine.failed_lock);
        pool_mark_page_failed(engine, t.key.page_index, t.key.job_kind);
      }
      raster_post_give_up(pool.queue(),
                          error_outcome(t.key, raster_give_up_text(t.key, pool.job_time_limit)));
    }
    if (pool.respawns_left > 0 && shared_parser_spawn(pool.pool.shared())) {
      --pool.respawns_left;
      ++pool.parser_threads;
    }
  }
  std::optional<PageJobOutcome> out = raster_take_finished(pool.queue());
  pool_wake_parsers(engine);
  if (!out && pool.parser_threads > 0 && pool.timed_out_jobs >= pool.parser_threads) {
    if (auto key = pool_take_job(pool.queue())) {
      pool_forget_job(pool.queue(), *key);
      out = error_outcome(*key, kAllWorkersLost);
    }
  }
  return out;
}

// In-place mode: one job on the collector's own thread.
std::optional<PageJobOutcome> run_in_place(Viewing& pool, const PageJobKey& key) {
  Viewing::InPlace& ip = *pool.in_place;
  RasterPool& engine = *pool.pool;
  const MonoTime start = MonoClock::now();
  PageJobResult result;
  std::vector<std::uint8_t> warnings;
  if (!ip.document) {
    result = PageJobResult::failure("the document could not be parsed");
  } else {
    ++ip.jobs;
    if (key.tile) ++ip.tile_jobs;
    ++(key.job_kind == JobKind::Text ? ip.text_jobs : ip.raster_jobs);
    render::RenderCache cache = render::pdf_render_cache_new();
    auto collector = std::make_shared<WarningCollector>();
    interpret::InterpreterSettings settings = pool_job_settings(ip.settings, collector);
    const JobRunner& runner = engine.runner;
    try {
      result = runner(*ip.document, cache, settings, *engine.options, key);
    } catch (...) {
      result =
          PageJobResult::failure("renderer crashed on page " + std::to_string(key.page_index + 1) +
                                     ": " + text::failure_message(std::current_exception()),
                                 true);
    }
    warnings = collector->take();
    if (result.crashed) {
      // A crash may leave the parsed document in any state: the next job gets a fresh parse.
      ip.document = pool_open_document(engine.opener, engine.bytes, engine.options->password);
      ++ip.parse_count;
    }
  }
  PageJobOutcome out = pool_job_outcome(key, start, std::move(result), std::move(warnings));
  pool_forget_job(pool.queue(), key);
  return out;
}

// What an idle collector waits for: a finished outcome, the queue's close, jobs it would take
// itself (in place, or once every worker is lost), and the moment the earliest running job
// could pass the time limit.
struct IdleWait {
  std::shared_ptr<PageJobQueue> queue;
  bool takes_pending = false;
  std::optional<Clock::time_point> deadline;
};

// With the pool lock held, after a pass that yielded nothing.
IdleWait idle_wait(Viewing& pool) {
  RasterPool& engine = *pool.pool;
  IdleWait w;
  w.queue = engine.queue;
  w.takes_pending = pool.in_place.has_value() ||
                    (pool.parser_threads > 0 && pool.timed_out_jobs >= pool.parser_threads);
  if (pool.in_place) return w;
  const auto now = Clock::now();
  bool busy = false;
  {
    std::lock_guard sl(engine.slots_lock);
    for (const WorkerSlot& slot : engine.slots) {
      if (!slot.job) continue;
      busy = true;
      if (slot.timing_mode == 0) continue;
      // Past the limit, not at it: a wake at the limit itself would find nothing over it.
      const auto over = slot.start + pool.job_time_limit + std::chrono::milliseconds(1);
      if (!w.deadline || over < *w.deadline) w.deadline = over;
    }
  }
  {
    std::lock_guard ql(w.queue->lock);
    busy |= !w.queue->pending.empty() || !w.queue->in_flight.empty();
  }
  // A job taken from now on starts its timed phase later still, so it passes the limit no
  // sooner than this.
  if (busy) {
    const auto later = now + pool.job_time_limit + std::chrono::milliseconds(1);
    if (!w.deadline || later < *w.deadline) w.deadline = later;
  }
  return w;
}

// Sleeps until there is something to do. Every change that can give the collector work
// notifies the queue's condition variable (outcomes posted, plans replaced, the queue closed);
// the time limit is the one thing it must wake for by itself.
void sleep_until_work(const IdleWait& w) {
  PageJobQueue& q = *w.queue;
  std::unique_lock l(q.lock);
  // Only the close closes the queue, and it marks the viewing closed first.
  if (q.closed) return;
  auto ready = [&] {
    return q.closed || !q.outcomes.empty() || (w.takes_pending && !q.pending.empty()) ||
           (!w.deadline && (!q.pending.empty() || !q.in_flight.empty()));
  };
  if (w.deadline)
    q.queue_changed.wait_until(l, *w.deadline, ready);
  else
    q.queue_changed.wait(l, ready);
}

// The body of the collector thread: until the viewing is closed or the taker is done.
void collect_loop(const std::shared_ptr<Viewing>& v, const ViewingTake& take) {
  while (!v->closed.load()) {
    std::optional<PageJobOutcome> out;
    std::optional<PageJobKey> in_place_job;
    std::optional<IdleWait> wait;
    {
      std::unique_lock pl(v->lock);
      if (v->in_place)
        in_place_job = pool_take_job(v->queue());
      else
        out = collect_shared(*v);
      if (!out && !in_place_job) wait = idle_wait(*v);
    }
    // An in-place job runs without the lock: the viewer's wishes would otherwise wait out a whole
    // render. Only this thread touches the in-place state.
    if (in_place_job) out = run_in_place(*v, *in_place_job);
    if (out) {
      if (!take(std::move(*out))) return;
      continue;
    }
    sleep_until_work(*wait);
  }
}

// The open starts a session's first parser thread, and that thread the rest before it takes a
// job: each start costs tens of microseconds that the viewer would otherwise wait out before the
// open answers. The rest take no job before the last of them has started, so the first jobs find
// every thread there.
struct LaterStarts {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;

  void wait() {
    std::unique_lock l(lock);
    changed.wait(l, [&] { return done; });
  }
  void finish() {
    {
      std::lock_guard l(lock);
      done = true;
    }
    changed.notify_all();
  }
};

void start_later_parsers(const std::weak_ptr<Viewing>& weak, std::size_t n,
                         const std::shared_ptr<LaterStarts>& starts) {
  for (; n > 0; --n) {
    auto v = weak.lock();
    if (!v || v->closed.load()) break;
    if (!shared_parser_spawn(v->pool.shared(), [starts] { starts->wait(); })) continue;
    std::lock_guard l(v->lock);
    ++v->parser_threads;
  }
  starts->finish();
}

// A running job matches an unwanted key whatever its quick flag.
bool same_job_but_quick(const PageJobKey& a, const PageJobKey& b) {
  PageJobKey x = a;
  x.skip_tiny_images = b.skip_tiny_images;
  return x == b;
}

}  // namespace

std::variant<ViewingOpened, inspect::InspectOpenError> viewing_open(
    DocumentBytes bytes, const std::optional<std::string>& password,
    std::shared_ptr<const DocumentOptions> options, const ViewingSetup& setup) {
  // The viewer waits for this open; on a busy machine the threads it hands work to get
  // processors sooner with short slices (they keep their own afterwards).
  PromptWakeups prompt;
  // Of the inspection only its first step can fail the open or shape the page list; the
  // structure report that would follow is not wanted here, so it is not built. The document that
  // step parsed becomes the pool's shared parse, so the first page starts without a second parse.
  auto inspected = inspect::inspect_document_pages(bytes, password);
  if (auto* e = std::get_if<inspect::InspectOpenError>(&inspected)) return std::move(*e);
  auto& pages = std::get<inspect::InspectPages>(inspected);
  ViewingOpened opened;
  for (const auto& p : pages.pages) opened.pages.push_back(p.size);

  auto pool = raster_pool_new(bytes, options, syntax_layer_opener(),
                              setup.runner ? setup.runner : JobRunner(pool_run_page_job));
  pool->queue->max_outcomes = setup.max_outcomes;
  pool->queue->byte_budget = setup.byte_budget;
  auto v = std::make_shared<Viewing>(pool);
  v->job_time_limit = setup.job_time_limit;
  v->respawns_left = setup.workers;
  shared_parser_seed(pool->parser, pages.document);
  // Every parser thread is started from here, so that a session's first pages find all of them
  // ready: the first that starts starts the others.
  bool started = false;
  for (std::size_t tried = 0; !setup.no_parser_threads && !started && tried < setup.workers;) {
    ++tried;
    started = shared_parser_spawn(
        pool, [weak = std::weak_ptr<Viewing>(v), n = setup.workers - tried,
               starts = std::make_shared<LaterStarts>()] { start_later_parsers(weak, n, starts); });
  }
  if (started) {
    // The first thread counts the others under the same lock, meanwhile.
    std::lock_guard l(v->lock);
    ++v->parser_threads;
  } else {
    Viewing::InPlace ip;
    ip.document = pages.document;
    ip.settings = pool_interpreter_settings(*pool->options);
    v->in_place = std::move(ip);
  }
  opened.viewing = std::move(v);
  return opened;
}

std::optional<std::error_code> viewing_collect(const std::shared_ptr<Viewing>& v,
                                               ViewingTake take) {
  try {
    std::thread([v, take = std::move(take)] {
      // The system keeps the first 15 bytes of a thread's name.
      ::pthread_setname_np(::pthread_self(),
                           std::string("pdf-raster-collect").substr(0, 15).c_str());
      // Its sleeps are short on purpose: the system's default slack of 50 us would stretch each
      // 250 us one by a fifth, and with it the wait for every finished page.
      ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
      // For the same reason each pass should find a processor soon after its sleep.
      prefer_prompt_wakeups();
      collect_loop(v, take);
    }).detach();
  } catch (const std::system_error& e) {
    return e.code();
  }
  return std::nullopt;
}

void viewing_want(Viewing& v, const std::vector<PageJobKey>& keys) {
  std::lock_guard pl(v.lock);
  std::vector<PageJobKey> stale;
  PageJobQueue& q = v.queue();
  {
    std::unique_lock ql(q.lock);
    if (!q.closed) {
      std::unordered_set<PageJobKey, PageJobKeyHash> wanted;
      std::vector<PageJobKey> unique;
      for (const auto& k : keys)
        if (wanted.insert(k).second) unique.push_back(k);
      // Finished outcomes nobody wants any more free the queue's room for jobs that are wanted.
      std::unordered_set<PageJobKey, PageJobKeyHash> finished;
      uint64_t bytes = 0;
      for (auto it = q.outcomes.begin(); it != q.outcomes.end();) {
        const bool keep = wanted.count(it->outcome.key) &&
                          std::all_of(it->flags.begin(), it->flags.end(),
                                      [](const SharedFlag& f) { return !f || f->load(); });
        if (!keep) {
          it = q.outcomes.erase(it);
          continue;
        }
        finished.insert(it->outcome.key);
        bytes = saturating_add(bytes, it->size);
        ++it;
      }
      q.queued_bytes = bytes;
      for (const PageJobKey& k : q.in_flight)
        if (!wanted.count(k)) stale.push_back(k);
      q.wanted.clear();
      for (std::size_t i = 0; i < unique.size(); ++i) q.wanted.emplace(unique[i], i);
      q.pending = pool_unscheduled_keys(std::move(unique), q, finished);
    }
  }
  q.queue_changed.notify_all();
  if (!stale.empty()) {
    RasterPool& engine = *v.pool;
    std::lock_guard sl(engine.slots_lock);
    for (WorkerSlot& slot : engine.slots) {
      if (!slot.job) continue;
      for (const PageJobKey& k : stale) {
        if (!same_job_but_quick(*slot.job, k)) continue;
        if (slot.abandon) slot.abandon->store(true);
        if (slot.valid) slot.valid->store(false);
        break;
      }
    }
  }
  pool_wake_parsers(*v.pool);
}

void viewing_close(Viewing& v) {
  v.closed.store(true);
  raster_pool_close(*v.pool);
}

}  // namespace folaria::jobs
