#include "app/db/kv.h"

#include <sqlite3.h>

#include "app/core/utf8.h"
#include "app/db/busy_write.h"
#include "app/db/local_db.h"

namespace orvanta {
namespace {

Result<std::optional<std::string>> lookup_text(const char* sql, const std::string& a,
                                               const std::string* b = nullptr) {
  auto g = db_lock();
  if (!g) return Err(g.take_error());
  auto st = sql::Statement::prepare(g->conn(), sql);
  if (!st) return Err(st.take_error());
  OV_TRY(st->bind_text(1, a));
  if (b) OV_TRY(st->bind_text(2, *b));
  auto row = st->step();
  if (!row) return Err(row.take_error());
  if (!*row) return std::optional<std::string>{};
  return st->opt_text(0);
}

}  // namespace

Result<std::optional<std::string>> kv_get(const std::string& key) {
  auto g = db_lock();
  if (!g) return Err(g.take_error());
  return kv_get_held(*g, key);
}

Result<std::optional<std::string>> kv_get_held(DbGuard& g, const std::string& key) {
  return kv_get_held(g.conn(), key);
}

Result<std::optional<std::string>> kv_get_held(const sql::Connection& c, const std::string& key) {
  auto st = sql::Statement::prepare(c, "SELECT value FROM kv WHERE key = ?1");
  if (!st) return Err(st.take_error());
  OV_TRY(st->bind_text(1, key));
  auto row = st->step();
  if (!row) return Err(row.take_error());
  if (!*row) return std::optional<std::string>{};
  auto v = st->text(0);
  if (!v) return Err(v.take_error());
  return std::optional<std::string>(std::move(*v));
}

Status kv_put(const std::string& key, const std::string& value) {
  return db_write_waiting(
      [&](const sql::Connection& c) -> Status { return kv_put_held(c, key, value); });
}

Status kv_put_held(DbGuard& g, const std::string& key, const std::string& value) {
  return kv_put_held(g.conn(), key, value);
}

Status kv_put_held(const sql::Connection& c, const std::string& key, const std::string& value) {
  auto st = sql::Statement::prepare(
      c,
      "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value");
  if (!st) return Err(st.take_error());
  OV_TRY(st->bind_text(1, key));
  OV_TRY(st->bind_text(2, value));
  return st->run();
}

Status db_kv_delete(const std::string& key) {
  return db_write_waiting(
      [&](const sql::Connection& c) -> Status { return kv_delete_held(c, key); });
}

Status kv_delete_held(DbGuard& g, const std::string& key) { return kv_delete_held(g.conn(), key); }

Status kv_delete_held(const sql::Connection& c, const std::string& key) {
  auto st = sql::Statement::prepare(c, "DELETE FROM kv WHERE key = ?1");
  if (!st) return Err(st.take_error());
  OV_TRY(st->bind_text(1, key));
  return st->run();
}

Status kv_change(const std::vector<std::string>& keys,
                 const std::function<bool(KvValues& values)>& change) {
  return db_write_waiting([&](const sql::Connection& c) -> Status {
    OV_DB_ASSIGN(tx, sql::Transaction::begin(c, "BEGIN IMMEDIATE"));
    KvValues values;
    for (const auto& key : keys) {
      auto v = kv_get_held(c, key);
      values.push_back(v ? std::move(*v) : std::nullopt);
    }
    if (!change(values)) return {};
    for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i)
      OV_TRY(values[i] ? kv_put_held(c, keys[i], *values[i]) : kv_delete_held(c, keys[i]));
    return tx.commit();
  });
}

Result<std::optional<ArtifactCacheEntry>> artifact_cache_get(const std::string& kind,
                                                             const std::string& set_id) {
  auto g = db_lock();
  if (!g) return Err(g.take_error());
  // typeof() reads only the row's header: the content itself is read below, once, straight
  // from the pages into the entry (a stored copy may be tens of megabytes).
  auto st = sql::Statement::prepare(g->conn(),
                                    "SELECT rowid, typeof(content), media_path FROM artifact_cache "
                                    "WHERE kind = ?1 AND set_id = ?2");
  if (!st) return Err(st.take_error());
  OV_TRY(st->bind_text(1, kind));
  OV_TRY(st->bind_text(2, set_id));
  auto row = st->step();
  if (!row) return Err(row.take_error());
  if (!*row) return std::optional<ArtifactCacheEntry>{};
  auto rowid = st->int64(0);
  if (!rowid) return Err(rowid.take_error());
  auto type = st->text(1);
  if (!type) return Err(type.take_error());
  auto media = st->opt_text(2);
  if (!media) return Err(media.take_error());
  if (*type == "null") return std::optional<ArtifactCacheEntry>{};
  if (*type != "text") {
    const char* shown = *type == "integer" ? "Integer" : *type == "real" ? "Real" : "Blob";
    return Err(std::string("Invalid column type ") + shown + " at index: 0, name: content");
  }
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(g->conn().get(), "main", "artifact_cache", "content", *rowid, 0, &blob) !=
      SQLITE_OK) {
    std::string why = g->conn().errmsg();
    sqlite3_blob_close(blob);
    return Err(why);
  }
  std::string content(static_cast<size_t>(sqlite3_blob_bytes(blob)), '\0');
  int rc = sqlite3_blob_read(blob, content.data(), static_cast<int>(content.size()), 0);
  sqlite3_blob_close(blob);
  if (rc != SQLITE_OK) return Err(g->conn().errmsg());
  if (!is_valid_utf8(content)) return Err("Invalid UTF-8 text at index: 0, name: content");
  return std::optional<ArtifactCacheEntry>(ArtifactCacheEntry{std::move(content), *media});
}

Status artifact_cache_put(const std::string& kind, const std::string& set_id,
                          const std::string& module_id, const std::string& content,
                          const std::optional<std::string>& media_path) {
  return db_write_waiting([&](const sql::Connection& c) -> Status {
    auto st = sql::Statement::prepare(
        c,
        "INSERT INTO artifact_cache (kind, set_id, module_id, content, media_path) VALUES (?1, ?2, "
        "?3, ?4, ?5)\n             ON CONFLICT(kind, set_id) DO UPDATE SET module_id = "
        "excluded.module_id, content = excluded.content,\n                media_path = "
        "COALESCE(excluded.media_path, artifact_cache.media_path)");
    if (!st) return Err(st.take_error());
    OV_TRY(st->bind_text(1, kind));
    OV_TRY(st->bind_text(2, set_id));
    OV_TRY(st->bind_text(3, module_id));
    OV_TRY(st->bind_text(4, content));
    OV_TRY(st->bind_opt_text(5, media_path));
    return st->run();
  });
}

Result<std::optional<std::string>> doc_cache_get(const std::string& doc_id) {
  return lookup_text("SELECT local_path FROM doc_cache WHERE doc_id = ?1", doc_id);
}

Status doc_cache_put(const std::string& doc_id, const std::string& local_path) {
  return db_write_waiting([&](const sql::Connection& c) -> Status {
    auto st = sql::Statement::prepare(
        c,
        "INSERT INTO doc_cache (doc_id, local_path) VALUES (?1, ?2)\n             ON "
        "CONFLICT(doc_id) DO UPDATE SET local_path = excluded.local_path");
    if (!st) return Err(st.take_error());
    OV_TRY(st->bind_text(1, doc_id));
    OV_TRY(st->bind_text(2, local_path));
    return st->run();
  });
}

Result<std::optional<std::string>> doc_content_get(const std::string& doc_id) {
  OV_DB_ASSIGN(g, db_lock());
  OV_DB_ASSIGN(st, sql::Statement::prepare(g.conn(),
                                           "SELECT content_text FROM doc_cache WHERE doc_id = ?1"));
  OV_TRY(st.bind_text(1, doc_id));
  OV_DB_ASSIGN(row, st.step());
  if (!row) return std::optional<std::string>{};
  return st.opt_text(0);
}

Status doc_content_put(const std::string& doc_id, const std::string& text) {
  return db_write_waiting([&](const sql::Connection& c) -> Status {
    OV_DB_ASSIGN(st, sql::Statement::prepare(
                         c,
                         "INSERT INTO doc_cache (doc_id, content_text) VALUES (?1, ?2) ON "
                         "CONFLICT(doc_id) DO UPDATE SET content_text = excluded.content_text"));
    OV_TRY(st.bind_text(1, doc_id));
    OV_TRY(st.bind_text(2, text));
    return st.run();
  });
}

Result<std::optional<std::string>> recent_materials_get() {
  OV_DB_ASSIGN(g, db_lock());
  OV_DB_ASSIGN(st, sql::Statement::prepare(
                       g.conn(), "SELECT payload FROM recent_materials_cache WHERE id = 1"));
  OV_DB_ASSIGN(row, st.step());
  if (!row) return std::optional<std::string>{};
  OV_DB_ASSIGN(text, st.text(0));
  return std::optional<std::string>{std::move(text)};
}

Status recent_materials_put(const std::string& payload, std::int64_t fetched_at) {
  return db_write_waiting([&](const sql::Connection& c) -> Status {
    OV_DB_ASSIGN(st, sql::Statement::prepare(
                         c,
                         "INSERT INTO recent_materials_cache (id, payload, fetched_at) VALUES (1, "
                         "?1, ?2) ON CONFLICT(id) DO UPDATE SET payload = excluded.payload, "
                         "fetched_at = excluded.fetched_at"));
    OV_TRY(st.bind_text(1, payload));
    OV_TRY(st.bind_int64(2, fetched_at));
    return st.run();
  });
}

}  // namespace orvanta
