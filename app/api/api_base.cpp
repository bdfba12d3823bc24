#include "app/api/api_base.h"

#include <optional>

#include "app/api/api_control.h"
#include "app/core/poison_lock.h"

namespace orvanta {
namespace {
PoisonRwLock<std::optional<std::string>>& holder() {
  static PoisonRwLock<std::optional<std::string>> h("api base lock poisoned");
  return h;
}
}  // namespace

void set_api_base(std::string url) {
  if (auto w = holder().write()) **w = std::move(url);
}

Result<std::string> api_base() {
  auto r = holder().read();
  if (!r || !**r) return Err("API base URL not initialised");
  return ***r;
}

Result<std::string> api_url(std::string_view path) {
  // Ids are short: a segment that stands for more than 4 KiB is refused before any request
  // (in the HTTP client it would fail late and say nothing useful). "%XX" stands for one byte.
  constexpr size_t kMaxSegmentBytes = 4096;
  size_t bytes = 0;
  for (size_t i = 0; i < path.size() && path[i] != '?' && path[i] != '#'; ++i) {
    if (path[i] == '/') {
      bytes = 0;
      continue;
    }
    if (path[i] == '%' && i + 2 < path.size()) i += 2;
    if (++bytes > kMaxSegmentBytes) return Err("the id is too long");
  }
  auto base = api_base();
  if (!base) return base;
  base->append(path);
  return base;
}

void control::reset_api_base() {
  if (auto w = holder().write()) (*w)->reset();
}

}  // namespace orvanta
