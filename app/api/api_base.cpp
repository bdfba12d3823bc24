#include "app/api/api_base.h"

#include <optional>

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
  auto base = api_base();
  if (!base) return base;
  base->append(path);
  return base;
}

void reset_api_base_for_tests() {
  if (auto w = holder().write()) (*w)->reset();
}

}  // namespace orvanta
