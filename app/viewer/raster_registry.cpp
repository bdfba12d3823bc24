/*
 * Keeps the process's one map of open raster sessions, built on first use and read or changed
 * under its lock; lookups share ownership, so a session closed meanwhile stays alive for its
 * holders.
 */
#include "app/viewer/raster_registry.h"

#include "app/viewer/raster_session.h"

namespace orvanta {

PoisonMutex<RasterSessionMap>& raster_registry() {
  static PoisonMutex<RasterSessionMap> r("poisoned lock: another task failed inside");
  return r;
}

void raster_session_close(std::uint32_t id) {
  std::shared_ptr<RasterSession> session;
  {
    auto g = raster_registry().lock();
    if (!g) return;
    auto it = (*g)->find(id);
    if (it == (*g)->end()) return;
    // Moved out before the erase, so the session survives until its wishes are emptied after the
    // lock is released.
    session = std::move(it->second);
    (*g)->erase(it);
  }
  raster_session_want(*session, {});
}

std::vector<std::uint32_t> raster_session_ids() {
  std::vector<std::uint32_t> ids;
  auto g = raster_registry().lock();
  if (!g) return ids;
  for (const auto& [id, _] : **g) ids.push_back(id);
  return ids;
}

std::shared_ptr<RasterSession> raster_session_lookup(std::uint32_t id) {
  auto g = raster_registry().lock();
  if (!g) return nullptr;
  auto it = (*g)->find(id);
  return it == (*g)->end() ? nullptr : it->second;
}

std::size_t raster_session_count() {
  auto g = raster_registry().lock();
  return g ? (*g)->size() : 0;
}

}  // namespace orvanta
