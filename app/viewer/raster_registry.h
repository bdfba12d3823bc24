#pragma once
// RasterRegistry: the open raster sessions of the page-raster scheme, by session id.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "app/core/poison_lock.h"

namespace orvanta {

class RasterSession;

using RasterSessionMap = std::map<std::uint32_t, std::shared_ptr<RasterSession>>;

PoisonMutex<RasterSessionMap>& raster_registry();
// Removes the session (if any) and empties its wish list outside the registry's lock.
void raster_session_close(std::uint32_t id);
// The ids of the open sessions; empty when the lock is poisoned.
std::vector<std::uint32_t> raster_session_ids();
// A new handle to the session under the id; none when there is none or the lock is poisoned.
std::shared_ptr<RasterSession> raster_session_lookup(std::uint32_t id);
// The number of open sessions; 0 when the lock is poisoned.
std::size_t raster_session_count();

}  // namespace orvanta
