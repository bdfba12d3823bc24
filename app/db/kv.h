#pragma once
// One-statement accessors of the small stores: each takes db_lock itself, so nobody who holds
// the guard may call them.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/core/expected.h"

namespace orvanta {

class DbGuard;

Result<std::optional<std::string>> kv_get(const std::string& key);
Status kv_put(const std::string& key, const std::string& value);
Status db_kv_delete(const std::string& key);

struct ArtifactCacheEntry {
  std::string content;
  std::optional<std::string> media_path;
};
Result<std::optional<ArtifactCacheEntry>> artifact_cache_get(const std::string& kind,
                                                             const std::string& set_id);
// A write without a media path keeps the stored one.
Status artifact_cache_put(const std::string& kind, const std::string& set_id,
                          const std::string& module_id, const std::string& content,
                          const std::optional<std::string>& media_path);

Result<std::optional<std::string>> doc_cache_get(const std::string& doc_id);
Status doc_cache_put(const std::string& doc_id, const std::string& local_path);
// The document's extracted text beside its cached file.
Result<std::optional<std::string>> doc_content_get(const std::string& doc_id);
Status doc_content_put(const std::string& doc_id, const std::string& text);

// The one cached page of recent materials, as JSON text, and when it was fetched (Unix seconds).
Result<std::optional<std::string>> recent_materials_get();
Status recent_materials_put(const std::string& payload, std::int64_t fetched_at);

// The same kv statements on a connection the caller already holds (read-change-write under
// one lock, or inside a transaction).
Result<std::optional<std::string>> kv_get_held(DbGuard& g, const std::string& key);
Status kv_put_held(DbGuard& g, const std::string& key, const std::string& value);
Status kv_delete_held(DbGuard& g, const std::string& key);

}  // namespace orvanta
