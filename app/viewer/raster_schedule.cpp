// The session's wish list turned into the pool's plan of page jobs: visible rasters first, then
// as many prefetch rasters as the free workers allow; what is cached or hidden is not asked for.
#include <algorithm>
#include <unordered_set>

#include "app/viewer/raster_session.h"

namespace orvanta {

std::vector<Want> raster_plan(std::size_t workers, const std::vector<Want>& wants,
                              const RasterSession::State::Map& cache) {
  std::vector<const Want*> pending;
  for (const Want& w : wants)
    if (!cache.count(raster_key_of(w))) pending.push_back(&w);
  // A whole page under a visible tile of the same page and scale is not drawn on its own.
  auto hidden = [&](const Want& w) {
    if (w.tile || w.quick) return false;
    for (const Want* o : pending)
      if (o->visible && o->tile && o->page == w.page && o->tag == w.tag) return true;
    return false;
  };
  std::vector<Want> plan;
  for (const Want* w : pending)
    if (w->visible && !hidden(*w)) plan.push_back(*w);
  std::size_t room = workers > plan.size() ? workers - plan.size() : 0;
  for (const Want* w : pending) {
    if (room == 0) break;
    if (w->visible) continue;
    plan.push_back(*w);
    --room;
  }
  return plan;
}

namespace {

// A running job matches a stale key whatever its quick flag.
bool same_job_but_quick(const PageJobKey& a, const PageJobKey& b) {
  PageJobKey x = a;
  x.skip_tiny_images = b.skip_tiny_images;
  return x == b;
}

}  // namespace

void raster_schedule(RasterSession& s, const std::vector<Want>& wants) {
  namespace text = folaria::text;
  namespace jobs = folaria::jobs;
  std::vector<Want> plan = raster_plan(s.workers, wants, s.state.cache);
  std::lock_guard pl(s.pool_lock);
  if (s.pool_poisoned) return;
  RasterPool& pool = s.pool();
  std::vector<PageJobKey> keys;
  keys.reserve(plan.size());
  for (const Want& w : plan) keys.push_back(page_job_key_of(w));
  std::vector<PageJobKey> stale;
  jobs::PageJobQueue& q = pool.queue();
  {
    std::unique_lock ql(q.lock);
    if (!q.closed) {
      std::unordered_set<PageJobKey, PageJobKeyHash> wanted;
      std::vector<PageJobKey> unique;
      for (auto& k : keys)
        if (wanted.insert(k).second) unique.push_back(k);
      // Finished outcomes nobody wants any more free the queue's room for jobs that are wanted.
      std::unordered_set<PageJobKey, PageJobKeyHash> finished;
      std::uint64_t bytes = 0;
      for (auto it = q.outcomes.begin(); it != q.outcomes.end();) {
        const bool keep = wanted.count(it->outcome.key) &&
                          std::all_of(it->flags.begin(), it->flags.end(),
                                      [](const jobs::SharedFlag& f) { return !f || f->load(); });
        if (!keep) {
          it = q.outcomes.erase(it);
          continue;
        }
        finished.insert(it->outcome.key);
        bytes = bytes > UINT64_MAX - it->size ? UINT64_MAX : bytes + it->size;
        ++it;
      }
      q.queued_bytes = bytes;
      for (const PageJobKey& k : q.in_flight)
        if (!wanted.count(k)) stale.push_back(k);
      q.wanted.clear();
      for (std::size_t i = 0; i < unique.size(); ++i) q.wanted.emplace(unique[i], i);
      q.pending = jobs::pool_unscheduled_keys(std::move(unique), q, finished);
    }
  }
  q.queue_changed.notify_all();
  if (!stale.empty()) {
    jobs::RasterPool& engine = *pool.engine;
    std::lock_guard sl(engine.slots_lock);
    for (jobs::WorkerSlot& slot : engine.slots) {
      if (!slot.job) continue;
      for (const PageJobKey& k : stale) {
        if (!same_job_but_quick(*slot.job, k)) continue;
        if (slot.abandon) slot.abandon->store(true);
        if (slot.valid) slot.valid->store(false);
        break;
      }
    }
  }
  jobs::pool_wake_parsers(*pool.engine);
}

}  // namespace orvanta
