/*
 * Tries the request on each call; the copy in kv is read only after a failure, whatever its cause.
 */
#include "app/library/kv_cache.h"

#include <nlohmann/json.hpp>

#include "app/api/request_helpers.h"
#include "app/core/record_reader.h"
#include "app/db/kv.h"

namespace orvanta::library {

Result<Json> fetch_json_with_kv_cache(std::string_view path, const std::string& key) {
  auto fresh = api_call_json(HttpMethod::Get, path, std::nullopt, true);
  if (fresh) {
    (void)kv_put(key, fresh->dump());
    return fresh;
  }
  auto stored = kv_get(key);
  if (!stored) return Err(stored.take_error());
  // With no copy stored, the caller gets the request's own error, not one about the cache.
  if (!*stored) return Err(fresh.take_error());
  RecordReader r(**stored);
  auto v = r.read_value();
  if (!v || !r.finish()) return Err(r.error()->text());
  return std::move(*v);
}

}  // namespace orvanta::library
