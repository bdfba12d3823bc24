// The session's wish list turned into the pool's plan of page jobs: visible rasters first, then
// as many prefetch rasters as the free workers allow; what is cached or hidden is not asked for.
#include <algorithm>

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

void raster_schedule(RasterSession& s, const std::vector<Want>& wants) {
  std::vector<Want> plan = raster_plan(s.workers, wants, s.state.cache);
  std::vector<PageJobKey> keys;
  keys.reserve(plan.size());
  for (const Want& w : plan) keys.push_back(page_job_key_of(w));
  folaria::jobs::viewing_want(s.viewing(), keys);
}

}  // namespace orvanta
