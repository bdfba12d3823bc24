/*
 * Keeps the list of found files as JSON text under one key, reports its entries to the service and
 * hands chosen ones to the uploader. Reads decode that text through read_found, and writes go
 * through found_json, so the two must agree on keys and types. Changes to an existing list go
 * through auto_import_update_found, which reads, edits and writes in one step. A path is held as
 * display text, with the file's own bytes beside it when the text cannot name the file, and disk
 * access goes through path_to_open.
 */
#include "app/auto_import/found_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "app/api/request_helpers.h"
#include "app/auto_import/records.h"
#include "app/auto_import/upload.h"
#include "app/core/utf8.h"
#include "app/db/kv.h"

namespace orvanta::auto_import {
namespace {

// The order matters: read_found chooses the member by position in this table, so a field added or
// moved here must be changed there too. Entries may lack the last three.
constexpr FieldSpec kFoundFields[] = {
    {"id", true},        {"path", true},        {"name", true},     {"ext", true},
    {"size", true},      {"sha256", true},      {"courseId", true}, {"courseLabel", true},
    {"moduleId", true},  {"moduleTitle", true}, {"foundMs", true},  {"sure", false},
    {"serverId", false}, {kPathBytesKey, false}};
constexpr RecordShape kFoundShape{"struct Found", "struct Found with 13 elements", kFoundFields,
                                  true};

// Guards g_device_source, which may be replaced while another thread asks for the id.
std::mutex g_device_mutex;
std::function<std::string()> g_device_source;

}  // namespace

// Slot 4 of the table is null because size is a number; positions from 10 on are handled one by
// one below. When this returns false, f may already be partly filled.
bool read_found(RecordReader& r, Found& f) {
  std::string* texts[] = {&f.id,     &f.path,     &f.name,        &f.ext,      nullptr,
                          &f.sha256, &f.courseId, &f.courseLabel, &f.moduleId, &f.moduleTitle};
  auto seen = read_record(r, kFoundShape, [&](size_t i) {
    if (i < 10 && texts[i]) {
      auto s = r.read_string();
      if (!s) return false;
      *texts[i] = std::move(*s);
      return true;
    }
    if (i == 4) {
      auto v = r.read_u64();
      if (!v) return false;
      f.size = *v;
      return true;
    }
    if (i == 10) {
      auto v = r.read_i64();
      if (!v) return false;
      f.foundMs = *v;
      return true;
    }
    if (i == 11) {
      auto v = r.read_bool();
      if (!v) return false;
      f.sure = *v;
      return true;
    }
    if (i == 12) return read_opt_string(r, f.serverId);
    // Bytes that do not decode leave the entry as older versions wrote it: display text only.
    std::optional<std::string> stored;
    if (!read_opt_string(r, stored)) return false;
    if (stored) f.pathBytes = decode_path_bytes(*stored);
    return true;
  });
  return seen.has_value();
}

// Serves both the stored text and the UI listing, which adds its own keys and drops the path
// bytes.
OrderedJson found_json(const Found& f) {
  OrderedJson o;
  o["id"] = f.id;
  o["path"] = f.path;
  o["name"] = f.name;
  o["ext"] = f.ext;
  o["size"] = f.size;
  o["sha256"] = f.sha256;
  o["courseId"] = f.courseId;
  o["courseLabel"] = f.courseLabel;
  o["moduleId"] = f.moduleId;
  o["moduleTitle"] = f.moduleTitle;
  o["foundMs"] = f.foundMs;
  o["sure"] = f.sure;
  // No service id is written as null, whereas absent path bytes leave their key out.
  o["serverId"] = f.serverId ? OrderedJson(*f.serverId) : OrderedJson(nullptr);
  if (f.pathBytes) o[kPathBytesKey] = encode_path_bytes(*f.pathBytes);
  return o;
}

std::vector<Found> decode_found_list(std::string_view text) {
  return decode_list_skipping<Found>(text, &read_found);
}

// dump() throws on a string that is not valid UTF-8, so raw path bytes must not be put in as they
// are; found_json encodes them first.
std::string encode_found_list(const std::vector<Found>& list) {
  OrderedJson a = OrderedJson::array();
  for (const auto& f : list) a.push_back(found_json(f));
  return a.dump();
}

// A failed read and an absent value both give an empty list, so the caller cannot tell them apart.
std::vector<Found> auto_import_load_found() {
  auto v = kv_get(kFoundKey);
  if (!v || !*v) return {};
  return decode_found_list(**v);
}

Status auto_import_save_found(const std::vector<Found>& list) {
  return kv_put(kFoundKey, encode_found_list(list));
}

// The change edits the list in place, starting from an empty one when nothing is stored. The text
// is encoded again even when the change did nothing.
Status auto_import_update_found(const std::function<void(std::vector<Found>&)>& change) {
  return kv_update(kFoundKey, [&](std::optional<std::string> cur) -> std::optional<std::string> {
    auto list = cur ? decode_found_list(*cur) : std::vector<Found>{};
    change(list);
    return encode_found_list(list);
  });
}

std::vector<std::string> auto_import_load_uploaded() {
  auto v = kv_get(kUploadedKey);
  if (!v || !*v) return {};
  return decode_string_list(**v);
}

// Holds content hashes, not entry ids; a dismissal appends to it and drops the oldest beyond
// kHashListCap.
std::vector<std::string> auto_import_load_dismissed() {
  auto v = kv_get(kDismissedKey);
  if (!v || !*v) return {};
  return decode_string_list(**v);
}

void set_device_id_source(std::function<std::string()> source) {
  std::lock_guard<std::mutex> l(g_device_mutex);
  g_device_source = std::move(source);
}

// The source is copied under the lock and called after it is released, so a slow source blocks
// nobody and one that sets a new source does not deadlock. With no source the id is empty, and the
// merge then takes no record back.
std::string auto_import_device_id() {
  std::function<std::string()> source;
  {
    std::lock_guard<std::mutex> l(g_device_mutex);
    source = g_device_source;
  }
  return source ? source() : std::string();
}

// The merge later turns this text back into a path and compares the file's hash, so it must name
// the exact bytes.
std::string found_locator(const Found& f) {
  return f.pathBytes ? path_ui_text(*f.pathBytes) : f.path;
}

// Gives a map from hash to service id. An error and an absent hash mean different things to the
// merge: after an error it keeps the entries, but it removes a reported entry whose hash is not in
// the map.
Result<std::map<std::string, std::string>> auto_import_report_found(const std::vector<Found>& list,
                                                                    bool announce) {
  Json items = Json::array();
  for (const auto& f : list)
    items.push_back({{"sha256", f.sha256},
                     {"name", f.name},
                     {"ext", f.ext},
                     {"size", f.size},
                     {"moduleId", f.moduleId},
                     {"sure", f.sure},
                     {"locator", found_locator(f)}});
  Json body{{"source", "desktop"},
            {"deviceId", auto_import_device_id()},
            {"announce", announce},
            {"items", std::move(items)}};
  auto r = api_call_json(HttpMethod::Post, "/documents/auto-import/found", body, true);
  if (!r) return Err(r.take_error());
  std::map<std::string, std::string> out;
  if (r->is_object()) {
    auto it = r->find("items");
    if (it != r->end() && it->is_array()) {
      for (const auto& e : *it) {
        if (!e.is_object()) continue;
        auto sha = e.find("sha256");
        auto id = e.find("id");
        // An item without both texts is passed over and the rest still count.
        if (sha == e.end() || id == e.end() || !sha->is_string() || !id->is_string()) continue;
        out[sha->get<std::string>()] = id->get<std::string>();
      }
    }
  }
  return out;
}

// Only a path that does not exist, or one with a non-folder in its middle, counts as gone. Another
// failure, such as a denied permission, keeps the entry.
bool auto_import_found_file_gone(const Found& f) {
  struct stat st;
  if (::stat(path_to_open(f.path, f.pathBytes).c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

bool auto_import_found_follow_disk(const std::vector<ScannedFile>& present,
                                   const std::shared_ptr<AppHandle>& app) {
  // Most scans find every entry in place: the list is written only when one is gone.
  auto stored = auto_import_load_found();
  if (std::none_of(stored.begin(), stored.end(), auto_import_found_file_gone)) return false;
  bool changed = false;
  size_t count = 0;
  (void)auto_import_update_found([&](std::vector<Found>& list) {
    // The entries are checked again because the list may have changed since the first look. An
    // entry whose content turns up elsewhere in the scan takes the first match's path and name but
    // keeps its id, module and service id; without a match it is erased.
    std::erase_if(list, [&](Found& f) {
      if (!auto_import_found_file_gone(f)) return false;
      changed = true;
      for (const auto& p : present) {
        if (p.sha256 != f.sha256) continue;
        f.path = path_text(p.path);
        f.pathBytes = path_bytes_beside_text(p.path.native());
        f.name = p.name;
        f.ext = p.ext;
        f.size = p.size;
        return false;
      }
      return true;
    });
    count = list.size();
  });
  if (changed && app)
    app->emit("auto-import-found", Json{{"count", count}, {"new", Json::array()}});
  return changed;
}

// Starts the uploads before touching the list, so a failed start leaves the entries in place.
Result<std::uint64_t> auto_import_add_found(const std::shared_ptr<AppHandle>& app,
                                            const std::vector<Found>& chosen,
                                            const std::optional<std::string>& language) {
  std::vector<UploadJob> jobs;
  std::set<std::string> ids;
  for (const auto& f : chosen) {
    // Taken before the disk check, so a chosen file that cannot be found leaves the list too: with
    // A present and B gone, one job starts and both entries go.
    ids.insert(f.id);
    struct stat st;
    const std::string& path = path_to_open(f.path, f.pathBytes);
    if (::stat(path.c_str(), &st) != 0) continue;
    jobs.push_back({path, f.name, f.ext, f.sha256, f.moduleId, std::nullopt});
  }
  auto started = auto_import_start_import(app, std::move(jobs), language);
  if (!started) return Err(started.take_error());
  OV_TRY(auto_import_update_found([&](std::vector<Found>& list) {
    std::erase_if(list, [&](const Found& f) { return ids.count(f.id) > 0; });
  }));
  // The number the uploader started, not the number chosen.
  return *started;
}

}  // namespace orvanta::auto_import
