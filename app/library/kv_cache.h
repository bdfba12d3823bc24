#pragma once
// The read views that keep a stored copy for offline use: a GET whose last good answer stays in
// the kv table under a short name of the resource.
#include <string>
#include <string_view>

#include "app/core/expected.h"
#include "app/core/json.h"

namespace orvanta::library {

// GET with the token; a good answer is kept in kv under `key` and answers when offline.
Result<Json> fetch_json_with_kv_cache(std::string_view path, const std::string& key);

}  // namespace orvanta::library
