#pragma once
// One-statement accessors of the small stores: each takes db_lock itself, so nobody who holds
// the guard may call them. Each write waits while another process keeps the database busy
// (busy_write.h).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/expected.h"

namespace orvanta {

class DbGuard;
namespace sql {
class Connection;
}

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

// Reads the entries of `keys` (none for a missing one), lets `change` edit them (none deletes the
// entry) and writes them back, all in one immediate transaction; `change` answers false to leave
// them as they were. While another process keeps the database busy it is tried again (it must
// compute from the values it is given, nothing it kept from an earlier try).
using KvValues = std::vector<std::optional<std::string>>;
Status kv_change(const std::vector<std::string>& keys,
                 const std::function<bool(KvValues& values)>& change);

// The same kv statements on a connection the caller already holds (read-change-write under
// one lock, or inside a transaction).
Result<std::optional<std::string>> kv_get_held(DbGuard& g, const std::string& key);
Status kv_put_held(DbGuard& g, const std::string& key, const std::string& value);
Status kv_delete_held(DbGuard& g, const std::string& key);
Result<std::optional<std::string>> kv_get_held(const sql::Connection& c, const std::string& key);
Status kv_put_held(const sql::Connection& c, const std::string& key, const std::string& value);
Status kv_delete_held(const sql::Connection& c, const std::string& key);

}  // namespace orvanta
