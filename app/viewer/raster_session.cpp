#include "app/viewer/raster_session.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "app/core/decimal.h"
#include "app/core/log.h"
#include "app/core/path_guard.h"
#include "app/core/paths.h"
#include "pdf/inspect/inspect.h"
#include "pdf/interpret/font_settings.h"
#include "pdf/render/renderer.h"
#include "pdf/syntax/document.h"
#include "pdf/syntax/prefault.h"
#include "pdf/syntax/reader.h"
#include "pdf/text/failure.h"

namespace orvanta {
namespace fs = std::filesystem;
namespace syntax = folaria::syntax;
namespace text = folaria::text;
namespace jobs = folaria::jobs;

namespace {

std::size_t mix(std::size_t h, std::uint64_t v) {
  return h ^ (std::hash<std::uint64_t>{}(v) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
}

std::string os_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t pixel_bytes(const PageJobOutcome& o) { return 4 * std::uint64_t(o.pixels.size()); }

}  // namespace

RasterKey raster_key_of(const Want& w) { return RasterKey{w.page - 1, w.tag, w.tile, w.quick}; }

RasterKey raster_key_of(const PageJobKey& k) {
  RasterKey r{k.page_index, k.variant, std::nullopt, k.skip_tiny_images};
  if (k.tile) r.tile = RasterTile{k.tile->x, k.tile->y, k.tile->width, k.tile->height};
  return r;
}

bool same_raster(const Want& a, const Want& b) {
  return a.page == b.page && a.tag == b.tag && a.tile == b.tile && a.quick == b.quick;
}

std::size_t RasterKeyHash::operator()(const RasterKey& k) const {
  std::size_t h = mix(mix(0, k.page_index), k.tag);
  h = mix(h, k.tile.has_value());
  if (k.tile)
    for (auto v : *k.tile) h = mix(h, v);
  return mix(h, k.quick);
}

PageJobKey page_job_key_of(const Want& w) {
  PageJobKey k;
  k.page_index = w.page - 1;
  k.job_kind = jobs::JobKind::Render;
  if (w.tile) k.tile = jobs::JobTile{(*w.tile)[0], (*w.tile)[1], (*w.tile)[2], (*w.tile)[3]};
  k.scale = static_cast<float>(w.tag) * (1.0f / 65536.0f);
  k.variant = w.tag;
  k.skip_tiny_images = w.quick;
  return k;
}

// ---- the machine and the sizing ----

namespace {

// The whitespace-separated words of a text, as a stream's >> would read them (without the cost
// of a stream's set-up on the open's path).
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size() && space(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !space(text[j])) ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// The lines of a text, as getline would give them: the last one may lack its newline.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// CPUs the process may run on: its affinity mask, lowered by a control-group quota.
std::optional<std::uint64_t> usable_cpus(const fs::path& proc_root, const fs::path& sys_root) {
  std::optional<std::uint64_t> n;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    n = static_cast<std::uint64_t>(CPU_COUNT(&set));
  // cgroup v2: "0::/path" in /proc/self/cgroup, then "QUOTA PERIOD" (or "max ...") in cpu.max.
  if (auto groups = read_file(proc_root / "self" / "cgroup")) {
    for (std::string_view line : lines_of(*groups)) {
      if (line.substr(0, 3) != "0::") continue;
      std::string_view rel = line.substr(3);
      while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
      auto max = read_file(sys_root / "fs" / "cgroup" / rel / "cpu.max");
      if (!max) break;
      auto w = words_of(*max);
      auto q = parse_decimal_u64(w.size() > 0 ? w[0] : std::string_view());
      auto p = parse_decimal_u64(w.size() > 1 ? w[1] : std::string_view());
      if (q && p && *p > 0) {
        std::uint64_t limit = std::max<std::uint64_t>(1, (*q + *p - 1) / *p);
        n = n ? std::min(*n, limit) : limit;
      }
      break;
    }
  }
  return n;
}

std::uint64_t mem_total(const fs::path& proc_root) {
  auto text = read_file(proc_root / "meminfo");
  if (!text) return 0;
  for (std::string_view line : lines_of(*text)) {
    if (line.substr(0, 9) != "MemTotal:") continue;
    auto w = words_of(line.substr(9));
    if (w.empty()) return 0;
    auto kib = parse_decimal_u64(w[0]);
    if (!kib || w[0][0] == '+' || *kib > UINT64_MAX / 1024) return 0;
    return *kib * 1024;
  }
  return 0;
}

}  // namespace

RasterMachine raster_machine(const std::optional<std::string>& variable, const fs::path& proc_root,
                             const fs::path& sys_root) {
  if (variable) {
    const std::string& v = *variable;
    std::size_t x = v.find('x');
    if (x != std::string::npos) {
      auto a = parse_decimal_u64(std::string_view(v).substr(0, x));
      auto b = parse_decimal_u64(std::string_view(v).substr(x + 1));
      if (a && b) {
        RasterMachine m;
        m.memory = *a > (UINT64_MAX >> 30) ? UINT64_MAX : *a << 30;
        m.cpus = *b;
        return m;
      }
    }
  }
  RasterMachine m;
  m.cpus = usable_cpus(proc_root, sys_root).value_or(4);
  m.memory = mem_total(proc_root);
  return m;
}

RasterSizing raster_sizing(const RasterMachine& m, std::size_t open_sessions) {
  const std::uint64_t gib = m.memory >> 30;
  std::uint64_t cap = 3, budget = 96ull << 20;
  if (gib >= 33) {
    cap = 7;
    budget = 192ull << 20;
  } else if (gib >= 17) {
    cap = 6;
    budget = 192ull << 20;
  } else if (gib >= 13) {
    cap = 4;
  }
  const std::uint64_t spare = m.cpus > 0 ? m.cpus - 1 : 0;
  const std::uint64_t base = std::max<std::uint64_t>(2, std::min(spare, cap));
  const unsigned shift = static_cast<unsigned>(std::min<std::size_t>(open_sessions, 4));
  RasterSizing s;
  s.workers = static_cast<std::size_t>(std::max<std::uint64_t>(1, base >> shift));
  s.cache_budget = static_cast<std::size_t>(std::max<std::uint64_t>(32ull << 20, budget >> shift));
  return s;
}

std::string raster_give_up_text(const PageJobKey& key, std::chrono::nanoseconds limit) {
  float seconds = static_cast<float>(limit.count() / 1'000'000'000) +
                  static_cast<float>(limit.count() % 1'000'000'000) / 1e9f;
  seconds = std::max(seconds, 1.0f);
  return fmt::format(
      "{} {} took longer than {} s and was skipped; the page may be damaged or extremely complex",
      key.job_kind == jobs::JobKind::Text ? "text extraction for page" : "page", key.page_index + 1,
      static_cast<std::uint64_t>(std::round(seconds)));
}

// ---- wishes ----

void raster_session_want(RasterSession& s, std::vector<Want> wants) {
  std::unique_lock l(s.state_lock);
  if (s.state_poisoned) return;
  auto& st = s.state;
  st.wants = std::move(wants);
  std::unordered_set<RasterKey, RasterKeyHash> wished;
  for (const Want& w : st.wants) wished.insert(raster_key_of(w));
  for (auto it = st.cache.begin(); it != st.cache.end();) {
    if (wished.count(it->first)) {
      ++it;
      continue;
    }
    st.cache_bytes = saturating_sub(st.cache_bytes, pixel_bytes(it->second));
    it = st.cache.erase(it);
  }
  raster_schedule(s, st.wants);
  s.state_changed.notify_all();
}

// ---- the collector ----

namespace {

using Clock = std::chrono::steady_clock;

struct TimeOut {
  PageJobKey key;
  jobs::SharedFlag cancel, keep;
  std::uint8_t phase = 0;
};

jobs::PageJobOutcome error_outcome(const PageJobKey& key, std::string error) {
  jobs::PageJobOutcome o;
  o.key = key;
  o.error = std::move(error);
  return o;
}

}  // namespace

void raster_post_give_up(jobs::PageJobQueue& q, jobs::PageJobOutcome outcome) {
  {
    std::lock_guard l(q.lock);
    q.in_flight.erase(outcome.key);
    if (q.closed || !q.wanted.count(outcome.key)) return;
    const std::uint64_t cost = jobs::pool_outcome_size(outcome);
    while (!q.outcomes.empty() && (q.outcomes.size() >= q.max_outcomes ||
                                   saturating_add(q.queued_bytes, cost) > q.byte_budget)) {
      jobs::OutcomeEntry back = std::move(q.outcomes.back());
      q.outcomes.pop_back();
      q.queued_bytes = saturating_sub(q.queued_bytes, back.size);
      jobs::pool_requeue_if_wanted(q, back.outcome.key);
    }
    q.queued_bytes = saturating_add(q.queued_bytes, cost);
    q.outcomes.push_front(jobs::OutcomeEntry{std::move(outcome), {}, cost});
  }
  q.queue_changed.notify_all();
}

std::optional<jobs::PageJobOutcome> raster_take_finished(jobs::PageJobQueue& q) {
  std::optional<jobs::PageJobOutcome> out;
  {
    std::lock_guard l(q.lock);
    while (!out && !q.outcomes.empty()) {
      auto rank = [&](const jobs::OutcomeEntry& e) {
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
      jobs::OutcomeEntry e = std::move(*best);
      q.outcomes.erase(best);
      q.queued_bytes = saturating_sub(q.queued_bytes, e.size);
      if (q.wanted.empty() || !q.wanted.count(e.outcome.key)) continue;
      if (std::any_of(e.flags.begin(), e.flags.end(),
                      [](const jobs::SharedFlag& f) { return f && !f->load(); })) {
        jobs::pool_requeue_if_wanted(q, e.outcome.key);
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
std::optional<jobs::PageJobOutcome> collect_shared(RasterPool& pool) {
  jobs::RasterPool& engine = *pool.engine;
  std::vector<TimeOut> over;
  {
    std::lock_guard sl(engine.slots_lock);
    std::lock_guard rl(engine.stop_lock);
    const auto now = Clock::now();
    for (std::size_t k = 0; k < engine.slots.size(); ++k) {
      jobs::WorkerSlot& slot = engine.slots[k];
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
    jobs::shared_parser_retire(engine.parser);
    if (t.phase == 1) {
      jobs::pool_return_job(pool.queue(), t.key);
    } else {
      {
        std::lock_guard fl(engine.failed_lock);
        jobs::pool_mark_page_failed(engine, t.key.page_index, t.key.job_kind);
      }
      raster_post_give_up(pool.queue(),
                          error_outcome(t.key, raster_give_up_text(t.key, pool.job_time_limit)));
    }
    if (pool.respawns_left > 0 && jobs::shared_parser_spawn(pool.engine.shared())) {
      --pool.respawns_left;
      ++pool.parser_threads;
    }
  }
  std::optional<jobs::PageJobOutcome> out = raster_take_finished(pool.queue());
  jobs::pool_wake_parsers(engine);
  if (!out && pool.parser_threads > 0 && pool.timed_out_jobs >= pool.parser_threads) {
    if (auto key = jobs::pool_take_job(pool.queue())) {
      jobs::pool_forget_job(pool.queue(), *key);
      out = error_outcome(*key, kAllWorkersLost);
    }
  }
  return out;
}

// In-place mode: one job on the collector's own thread.
std::optional<jobs::PageJobOutcome> run_in_place(RasterPool& pool, const PageJobKey& key) {
  RasterPool::InPlace& ip = *pool.in_place;
  jobs::RasterPool& engine = *pool.engine;
  const jobs::MonoTime start = jobs::MonoClock::now();
  jobs::PageJobResult result;
  std::vector<std::uint8_t> warnings;
  if (!ip.document) {
    result = jobs::PageJobResult::failure("the document could not be parsed");
  } else {
    ++ip.jobs;
    if (key.tile) ++ip.tile_jobs;
    ++(key.job_kind == jobs::JobKind::Text ? ip.text_jobs : ip.raster_jobs);
    folaria::render::RenderCache cache = folaria::render::pdf_render_cache_new();
    auto collector = std::make_shared<jobs::WarningCollector>();
    folaria::interpret::InterpreterSettings settings =
        jobs::pool_job_settings(ip.settings, collector);
    const jobs::JobRunner& runner = engine.runner;
    try {
      result = runner(*ip.document, cache, settings, *engine.options, key);
    } catch (...) {
      result = jobs::PageJobResult::failure(
          fmt::format("renderer crashed on page {}: {}", key.page_index + 1,
                      text::failure_message(std::current_exception())),
          true);
    }
    warnings = collector->take();
    if (result.crashed) {
      // A crash may leave the parsed document in any state: the next job gets a fresh parse.
      ip.document = jobs::pool_open_document(engine.opener, engine.bytes, engine.options->password);
      ++ip.parse_count;
    }
  }
  jobs::PageJobOutcome out =
      jobs::pool_job_outcome(key, start, std::move(result), std::move(warnings));
  jobs::pool_forget_job(pool.queue(), key);
  return out;
}

void deliver(RasterSession& s, PageJobOutcome out, bool& end) {
  std::unique_lock l(s.state_lock);
  if (s.state_poisoned) {
    end = true;
    return;
  }
  auto& st = s.state;
  const PageJobKey& k = out.key;
  const RasterKey rk = raster_key_of(k);
  bool wanted = std::any_of(st.wants.begin(), st.wants.end(),
                            [&](const Want& w) { return raster_key_of(w) == rk; });
  if (wanted && pixel_bytes(out) > s.cache_budget) {
    // It could never be stored: rendering it again would only repeat this until the request
    // times out. An error outcome ends the request at once instead.
    PageJobOutcome too_big = error_outcome(
        k, fmt::format("the raster of page {} ({} x {} pixels) is larger than the document's "
                       "raster cache of {} "
                       "MiB",
                       k.page_index + 1, out.width, out.height, s.cache_budget >> 20));
    out = std::move(too_big);
  }
  const std::uint64_t cost = pixel_bytes(out);
  if (wanted && saturating_add(st.cache_bytes, cost) <= s.cache_budget) {
    st.cache_bytes += cost;
    auto it = st.cache.find(rk);
    if (it != st.cache.end()) {
      st.cache_bytes = saturating_sub(st.cache_bytes, pixel_bytes(it->second));
      it->second = std::move(out);
    } else {
      st.cache.emplace(rk, std::move(out));
    }
  }
  raster_schedule(s, st.wants);
  s.state_changed.notify_all();
}

// What an idle collector waits for: a finished outcome, the queue's close, jobs it would take
// itself (in place, or once every worker is lost), and the moment the earliest running job
// could pass the time limit.
struct IdleWait {
  std::shared_ptr<jobs::PageJobQueue> queue;
  bool takes_pending = false;
  std::optional<Clock::time_point> deadline;
};

// With the pool lock held, after a pass that yielded nothing.
IdleWait idle_wait(RasterPool& pool) {
  jobs::RasterPool& engine = *pool.engine;
  IdleWait w;
  w.queue = engine.queue;
  w.takes_pending = pool.in_place.has_value() ||
                    (pool.parser_threads > 0 && pool.timed_out_jobs >= pool.parser_threads);
  if (pool.in_place) return w;
  const auto now = Clock::now();
  bool busy = false;
  {
    std::lock_guard sl(engine.slots_lock);
    for (const jobs::WorkerSlot& slot : engine.slots) {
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
  jobs::PageJobQueue& q = *w.queue;
  std::unique_lock l(q.lock);
  if (q.closed) {
    // Only the session's end closes the queue; until the handle is gone, look again soon.
    q.queue_changed.wait_for(l, std::chrono::milliseconds(5));
    return;
  }
  auto ready = [&] {
    return q.closed || !q.outcomes.empty() || (w.takes_pending && !q.pending.empty()) ||
           (!w.deadline && (!q.pending.empty() || !q.in_flight.empty()));
  };
  if (w.deadline)
    q.queue_changed.wait_until(l, *w.deadline, ready);
  else
    q.queue_changed.wait(l, ready);
}

}  // namespace

void raster_collect_loop(std::weak_ptr<RasterSession> weak) {
  while (true) {
    std::shared_ptr<RasterSession> s = weak.lock();
    if (!s) return;
    std::optional<PageJobOutcome> out;
    std::optional<PageJobKey> in_place_job;
    std::optional<IdleWait> wait;
    {
      std::unique_lock pl(s->pool_lock);
      if (!s->pool_poisoned) {
        RasterPool& pool = s->pool();
        if (pool.in_place)
          in_place_job = jobs::pool_take_job(pool.queue());
        else
          out = collect_shared(pool);
        if (!out && !in_place_job) wait = idle_wait(pool);
      }
    }
    // An in-place job runs without the pool lock: the wish list's callers would otherwise wait
    // out a whole render. Only this thread touches the in-place state.
    if (in_place_job) out = run_in_place(s->pool(), *in_place_job);
    if (out) {
      bool end = false;
      deliver(*s, std::move(*out), end);
      if (end) return;
      continue;
    }
    // Only the queue is held while asleep, so that the session can end meanwhile; its end
    // closes the queue, which wakes this thread to leave.
    s.reset();
    if (wait)
      sleep_until_work(*wait);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ---- opening ----

namespace {

// Starts up to n more parser threads for the session, without holding its pool lock while a
// thread starts (a wish list waits on that lock).
void start_parsers(const std::weak_ptr<RasterSession>& weak, std::size_t n) {
  for (; n > 0; --n) {
    std::shared_ptr<RasterSession> s = weak.lock();
    if (!s) return;
    std::shared_ptr<jobs::RasterPool> engine;
    {
      std::unique_lock pl(s->pool_lock);
      if (s->pool_poisoned) return;
      engine = s->pool().engine.shared();
    }
    if (!jobs::shared_parser_spawn(engine)) continue;
    std::unique_lock pl(s->pool_lock);
    ++s->pool().parser_threads;
  }
}

std::atomic<std::uint32_t> g_next_id{1};

std::mutex& hooks_lock() {
  static std::mutex m;
  return m;
}
RasterJobHooks& hooks() {
  static RasterJobHooks h;
  return h;
}

Result<std::vector<std::uint8_t>> read_whole_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(os_text(errno));
  // Read straight into the buffer, sized from the file's length (and grown if it grows).
  std::vector<std::uint8_t> data;
  struct stat st {};
  std::size_t size = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const std::size_t want = static_cast<std::size_t>(st.st_size) + 1;
    data.reserve(want);
    // A large file is most of the open's time in page faults, one per 4 KiB as the buffer is
    // first touched: they are taken in one go (on huge pages where the system offers them).
    folaria::syntax::prefault_for_write(data.data(), want);
    data.resize(want);
  }
  while (true) {
    if (data.size() == size) data.resize(size + (1 << 16));
    ssize_t n = ::read(fd, data.data() + size, data.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Err(os_text(e));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  data.resize(size);
  ::close(fd);
  return data;
}

// The engine's syntax layer reads FileBytes; the inspection a shared vector. One read of the
// file serves both: the FileBytes view keeps the vector alive.
std::shared_ptr<syntax::FileBytes> shared_view(const folaria::inspect::InspectBytes& bytes) {
  struct Both {
    folaria::inspect::InspectBytes bytes;
    std::shared_ptr<syntax::FileBytes> view;
  };
  auto both = std::make_shared<Both>();
  both->bytes = bytes;
  both->view = syntax::FileBytes::borrow(syntax::ByteView(bytes->data(), bytes->size()));
  return std::shared_ptr<syntax::FileBytes>(both, both->view.get());
}

std::string open_error_text(const folaria::inspect::InspectOpenError& e) {
  using Kind = folaria::inspect::InspectOpenErrorKind;
  switch (e.kind) {
    case Kind::Unreadable:
      return "the file is not a readable PDF: " + e.message;
    case Kind::PasswordRequired:
      return "the document is protected by a password";
    case Kind::WrongPassword:
      return "the password is incorrect";
    default:
      return e.message;
  }
}

}  // namespace

void set_raster_job_hooks_for_tests(RasterJobHooks h) {
  std::lock_guard l(hooks_lock());
  hooks() = std::move(h);
}

Result<RasterOpenResult> pdf_raster_open_blocking(const std::string& path,
                                                  const std::optional<std::string>& password) {
  // The viewer waits for this open; on a busy machine the threads it hands work to get
  // processors sooner with short slices (they keep their own afterwards).
  jobs::PromptWakeups prompt;
  auto canon = guard_app_data_path(path);
  if (!canon) return Err(canon.take_error());
  auto read = read_whole_file(*canon);
  if (!read) return Err(read.take_error());
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*read));
  auto file = shared_view(bytes);
  RasterOpenResult result;
  // Of the inspection only its first step can fail the open or shape the page list; the
  // structure report that would follow is dropped here anyway, so it is not built. The document
  // that step parsed becomes the pool's shared parse, so the first page starts without a second
  // parse of the file.
  auto inspected = folaria::inspect::inspect_document_pages(file, password);
  if (auto* e = std::get_if<folaria::inspect::InspectOpenError>(&inspected))
    return Err(open_error_text(*e));
  auto& opened = std::get<folaria::inspect::InspectPages>(inspected);
  for (const auto& p : opened.pages) result.pages.push_back(p.size);

  const std::size_t open_now = raster_session_count();
  const char* var = std::getenv("OV_RASTER_MACHINE");
  RasterSizing size =
      raster_sizing(raster_machine(var ? std::optional<std::string>(var) : std::nullopt), open_now);

  RasterJobHooks h;
  {
    std::lock_guard l(hooks_lock());
    h = hooks();
  }
  auto options = std::make_shared<jobs::DocumentOptions>();
  if (password) options->password = std::make_shared<const syntax::SecretBytes>(*password);
  // Text that cannot be drawn for want of a system font is said once per document.
  options->notices = folaria::interpret::notice_sink_once(
      [](const std::string& text) { log_line("viewer", text); });
  auto engine =
      jobs::raster_pool_new(file, options, jobs::syntax_layer_opener(),
                            h.runner ? h.runner : jobs::JobRunner(jobs::pool_run_page_job));
  engine->queue->max_outcomes = 32;
  engine->queue->byte_budget = 32ull << 20;
  auto pool = std::make_unique<RasterPool>(engine);
  if (h.job_time_limit) pool->job_time_limit = *h.job_time_limit;
  pool->respawns_left = size.workers;
  jobs::shared_parser_seed(engine->parser, opened.document);
  // The open starts parser threads until one runs; the collector starts the rest as it begins.
  // Each start holds up the open by tens of microseconds, and the first page needs only one.
  std::size_t tried = 0;
  while (tried < size.workers && !h.no_parser_threads && pool->parser_threads == 0) {
    ++tried;
    if (jobs::shared_parser_spawn(engine)) ++pool->parser_threads;
  }
  const std::size_t later = h.no_parser_threads ? 0 : size.workers - tried;
  if (pool->parser_threads == 0) {
    RasterPool::InPlace ip;
    ip.document = opened.document;
    ip.settings = jobs::pool_interpreter_settings(*options);
    pool->in_place = std::move(ip);
  }
  auto session = std::make_shared<RasterSession>(size.workers, size.cache_budget, std::move(pool));
  if (h.request_limit) session->request_limit = *h.request_limit;
  const std::uint32_t id = g_next_id.fetch_add(1);
  try {
    std::thread([weak = std::weak_ptr<RasterSession>(session), later] {
      // The system keeps the first 15 bytes of a thread's name.
      ::pthread_setname_np(::pthread_self(),
                           std::string("pdf-raster-collect").substr(0, 15).c_str());
      // Its sleeps are short on purpose: the system's default slack of 50 us would stretch each
      // 250 us one by a fifth, and with it the wait for every finished page.
      ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
      // For the same reason each pass should find a processor soon after its sleep.
      jobs::prefer_prompt_wakeups();
      start_parsers(weak, later);
      raster_collect_loop(weak);
    }).detach();
  } catch (const std::system_error& e) {
    return Err(os_text(e.code().value()));
  }
  {
    auto g = raster_registry().lock();
    if (!g) return Err(g.take_error());
    (**g)[id] = session;
  }
  result.id = id;
  result.threads = size.workers;
  return result;
}

}  // namespace orvanta
