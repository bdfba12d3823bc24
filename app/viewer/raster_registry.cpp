#include "app/viewer/raster_registry.h"

namespace orvanta {

PoisonMutex<RasterSessionMap>& raster_registry() {
  static PoisonMutex<RasterSessionMap> r("raster registry lock poisoned");
  return r;
}

void raster_session_close(std::uint32_t id) {
  std::shared_ptr<RasterSession> session;
  {
    auto g = raster_registry().lock();
    if (!g) return;
    auto it = (*g)->find(id);
    if (it == (*g)->end()) return;
    session = std::move(it->second);
    (*g)->erase(it);
  }
  session->clear_wishes();
}

std::vector<std::uint32_t> raster_session_ids() {
  std::vector<std::uint32_t> ids;
  auto g = raster_registry().lock();
  if (!g) return ids;
  for (const auto& [id, _] : **g) ids.push_back(id);
  return ids;
}

}  // namespace orvanta
