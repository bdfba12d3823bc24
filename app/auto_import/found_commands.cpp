#include "app/auto_import/found_commands.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "app/api/request_helpers.h"
#include "app/auto_import/folder_store.h"
#include "app/auto_import/records.h"
#include "app/auto_import/settings.h"
#include "app/core/paths.h"
#include "app/core/runtime.h"
#include "app/core/utf8.h"
#include "app/db/kv.h"
#include "app/db/local_db.h"

namespace orvanta::auto_import {
namespace {

namespace fs = std::filesystem;

constexpr FieldSpec kServerFields[] = {
    {"id", true},           {"sha256", true},    {"name", true},         {"ext", false},
    {"size", false},        {"courseId", false}, {"courseLabel", false}, {"moduleId", true},
    {"moduleTitle", false}, {"sure", false},     {"source", false},      {"deviceId", false},
    {"locator", false}};
constexpr RecordShape kServerShape{"struct ServerFound", "", kServerFields, false};

// The service list: the readable records, the ids of unreadable ones that still name an id,
// and whether some unreadable record names none (then nothing may be pruned).
struct ServiceList {
  std::vector<ServerFound> records;
  std::unordered_set<std::string> unreadable_ids;
  bool unknown_unreadable = false;
};

std::optional<ServiceList> read_service_list(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto items = answer.find("items");
  if (items == answer.end() || !items->is_array()) return std::nullopt;
  ServiceList out;
  for (const auto& e : *items) {
    std::string text = e.dump();
    RecordReader r(text);
    ServerFound f;
    if (read_server_found(r, f) && r.finish()) {
      out.records.push_back(std::move(f));
      continue;
    }
    auto id = e.is_object() ? e.find("id") : e.end();
    if (e.is_object() && id != e.end() && id->is_string())
      out.unreadable_ids.insert(id->get<std::string>());
    else
      out.unknown_unreadable = true;
  }
  return out;
}

bool inside(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  fs::path dir = fs::canonical(folder, ec);
  if (ec) return false;
  auto f = file.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++f) {
    if (d->empty()) continue;
    if (f == file.end() || *f != *d) return false;
  }
  return f != file.end();
}

// A locator of this device counts only for a study file inside a watched or stored folder
// whose content is the record's.
bool names_the_file(const fs::path& path, const ServerFound& r,
                    const std::vector<fs::path>& folders) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(real, ec)) return false;
  std::string ext = real.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != "pdf" && ext != "docx" && ext != "pptx") return false;
  auto size = fs::file_size(real, ec);
  if (ec || size < 1024 || size > 52428800) return false;
  if (std::none_of(folders.begin(), folders.end(),
                   [&](const fs::path& f) { return inside(real, f); }))
    return false;
  auto bytes = read_file(real);
  return bytes && sha256_hex(*bytes) == r.sha256;
}

// The path of the file a locator names, none when it names no such file. A locator is the
// path's text as it stands (every UTF-8 path) or the path_ui_text of bytes that are not UTF-8
// (found_locator); the text as it stands is tried first, so a UTF-8 name that holds the escape
// characters themselves still names its file. A locator whose bytes were replaced by U+FFFD
// names no file.
std::optional<std::string> locator_is_the_file(const ServerFound& r,
                                               const std::vector<fs::path>& folders) {
  if (r.locator.empty()) return std::nullopt;
  if (names_the_file(r.locator, r, folders)) return r.locator;
  std::string bytes = path_from_ui_text(r.locator);
  if (bytes != r.locator && names_the_file(bytes, r, folders)) return bytes;
  return std::nullopt;
}

Found found_from_record(const ServerFound& r) {
  Found f;
  f.name = r.name;
  f.ext = r.ext;
  f.size = r.size;
  f.sha256 = r.sha256;
  f.courseId = r.courseId;
  f.courseLabel = r.courseLabel;
  f.moduleId = r.moduleId;
  f.moduleTitle = r.moduleTitle;
  f.sure = r.sure;
  f.serverId = r.id;
  f.foundMs = 0;
  return f;
}

CommandResult found_list(const CommandArgs& args) {
  return guarded(args.task(), [] {
    OrderedJson out = OrderedJson::array();
    for (const auto& f : auto_import_merge_found()) out.push_back(listed_found_json(f));
    return CommandResult::ordered(std::move(out));
  });
}

CommandResult found_dismiss(const CommandArgs& args) {
  OV_ARG(ids, args.required<std::vector<std::string>>("ids"));
  return guarded(args.task(), [&] {
    auto r = auto_import_dismiss_found(ids);
    if (!r) return CommandResult::error(r.take_error());
    return CommandResult::value(*r);
  });
}

struct FoundAdd {
  std::string id, moduleId;
};
constexpr FieldSpec kAddFields[] = {{"id", true}, {"moduleId", true}};
constexpr RecordShape kAddShape{"struct FoundAdd", "struct FoundAdd with 2 elements", kAddFields,
                                true};
bool read_found_add(RecordReader& r, FoundAdd& out) {
  return read_record(r, kAddShape,
                     [&](size_t i) {
                       auto s = r.read_string();
                       if (!s) return false;
                       (i == 0 ? out.id : out.moduleId) = std::move(*s);
                       return true;
                     })
      .has_value();
}

CommandResult found_add(const CommandArgs& args) {
  auto items_json = args.required<Json>("items");
  if (!items_json) return CommandResult::error(items_json.take_error());
  std::vector<FoundAdd> items;
  {
    auto decoded = decode_value<std::vector<FoundAdd>>(
        *items_json, +[](RecordReader& r, std::vector<FoundAdd>& out) {
          return read_list(r, false, [&] {
            FoundAdd a;
            if (!read_found_add(r, a)) return false;
            out.push_back(std::move(a));
            return true;
          });
        });
    if (!decoded)
      return CommandResult::error("invalid args `items` for command `" + args.command() +
                                  "`: " + decoded.error());
    items = std::move(*decoded);
  }
  OV_ARG(language, args.optional<std::string>("language"));
  auto stored = auto_import_load_found();
  std::vector<Found> picked;
  for (const auto& it : items) {
    auto f =
        std::find_if(stored.begin(), stored.end(), [&](const Found& s) { return s.id == it.id; });
    if (f == stored.end()) continue;  // a remote entry, or one the list no longer holds
    Found copy = *f;
    copy.moduleId = it.moduleId;
    picked.push_back(std::move(copy));
  }
  // Chosen files that are all gone: nothing to upload, and the user is told why. Their entries
  // leave the list.
  if (!picked.empty() && std::all_of(picked.begin(), picked.end(), auto_import_found_file_gone)) {
    std::set<std::string> gone;
    for (const auto& f : picked) gone.insert(f.id);
    (void)auto_import_update_found([&](std::vector<Found>& list) {
      std::erase_if(list, [&](const Found& f) { return gone.count(f.id) > 0; });
    });
    return CommandResult::error("the file is no longer there: " + picked.front().path);
  }
  auto r = auto_import_add_found(args.app(), picked, language);
  if (!r) return CommandResult::error(r.take_error());
  return CommandResult::value(*r);
}

}  // namespace

bool read_server_found(RecordReader& r, ServerFound& f) {
  std::string* texts[] = {&f.id,       &f.sha256,      &f.name,     &f.ext,         nullptr,
                          &f.courseId, &f.courseLabel, &f.moduleId, &f.moduleTitle, nullptr,
                          &f.source,   &f.deviceId,    &f.locator};
  return read_record(r, kServerShape,
                     [&](size_t i) {
                       if (i == 4) {
                         auto v = r.read_u64();
                         if (!v) return false;
                         f.size = *v;
                         return true;
                       }
                       if (i == 9) {
                         auto v = r.read_bool();
                         if (!v) return false;
                         f.sure = *v;
                         return true;
                       }
                       auto s = r.read_string();
                       if (!s) return false;
                       *texts[i] = std::move(*s);
                       return true;
                     })
      .has_value();
}

OrderedJson listed_found_json(const ListedFound& f) {
  OrderedJson o = found_json(f.found);
  // The UI is given the text that names the file's own bytes (path_ui_text): two names that are
  // not UTF-8 stay two files, and the roads that take a path from the UI open that very file.
  o["path"] = path_ui_text(path_to_open(f.found.path, f.found.pathBytes));
  o.erase(kPathBytesKey);
  o["remote"] = f.remote;
  o["source"] = f.source;
  return o;
}

std::vector<ListedFound> auto_import_merge_found() {
  auto snapshot = auto_import_load_found();

  // Report the entries the service has no id for yet.
  std::vector<Found> unreported;
  for (const auto& f : snapshot)
    if (!f.serverId) unreported.push_back(f);
  std::optional<std::map<std::string, std::string>> reported;
  std::set<std::pair<std::string, std::string>> reported_keys;  // (id, sha256)
  if (!unreported.empty()) {
    auto r = auto_import_report_found(unreported, false);
    if (r) {
      reported = std::move(*r);
      for (const auto& f : unreported) reported_keys.insert({f.id, f.sha256});
    }
  }

  // The service's list; an answer that holds no list is a failed fetch.
  std::optional<ServiceList> service;
  if (auto a = api_call_json(HttpMethod::Get, "/documents/auto-import/found", std::nullopt, true))
    service = read_service_list(*a);

  // Which records of this device may be taken back: checked before the list is locked, since
  // it reads the files.
  std::unordered_map<size_t, std::string> take_back;  // record → the path its locator names
  if (service) {
    const std::string device = auto_import_device_id();
    std::vector<fs::path> folders;
    for (const auto& f : auto_import_load_settings().folders)
      folders.push_back(folder_from_ui_text(f));
    for (const auto& s : auto_import_load_folders().folders)
      folders.push_back(folder_from_ui_text(s.path));
    for (size_t i = 0; i < service->records.size(); ++i) {
      const auto& r = service->records[i];
      if (r.source != "desktop" || r.deviceId.empty() || r.deviceId != device) continue;
      if (auto path = locator_is_the_file(r, folders)) take_back.emplace(i, std::move(*path));
    }
  }

  std::vector<Found> stored;
  std::vector<ListedFound> remote;
  auto apply = [&](std::vector<Found>& list) {
    remote.clear();
    if (reported) {
      std::erase_if(list, [&](Found& f) {
        if (f.serverId) return false;
        if (auto it = reported->find(f.sha256); it != reported->end()) {
          f.serverId = it->second;
          return false;
        }
        return reported_keys.count({f.id, f.sha256}) > 0;  // reported, and unknown to the service
      });
    }
    if (service) {
      if (!service->unknown_unreadable) {
        std::unordered_set<std::string> ids = service->unreadable_ids;
        for (const auto& r : service->records) ids.insert(r.id);
        std::erase_if(list, [&](const Found& f) { return f.serverId && !ids.count(*f.serverId); });
      }
      std::unordered_set<std::string> hashes;
      for (const auto& f : list) hashes.insert(f.sha256);
      for (size_t i = 0; i < service->records.size(); ++i) {
        const auto& r = service->records[i];
        if (hashes.count(r.sha256)) continue;
        Found f = found_from_record(r);
        if (auto back = take_back.find(i); back != take_back.end()) {
          f.id = r.sha256.substr(0, 16);
          f.path = path_text(back->second);
          f.pathBytes = path_bytes_beside_text(back->second);
          list.push_back(std::move(f));
        } else {
          f.id = "srv-" + r.id;
          remote.push_back({std::move(f), true, r.source});
        }
      }
    }
    stored = list;
  };
  if (!auto_import_update_found(apply)) {
    // The list could not be written: answer from what was read.
    auto list = snapshot;
    apply(list);
  }
  std::vector<ListedFound> out;
  for (auto& f : stored) out.push_back({std::move(f), false, "desktop"});
  for (auto& r : remote) out.push_back(std::move(r));
  std::stable_sort(out.begin(), out.end(), [](const ListedFound& a, const ListedFound& b) {
    return a.found.foundMs > b.found.foundMs;
  });
  return out;
}

Result<std::uint64_t> auto_import_dismiss_found(const std::vector<std::string>& ids) {
  std::unordered_set<std::string> wanted(ids.begin(), ids.end());
  std::vector<Found> matched, kept;
  OV_TRY(kv_change({kFoundKey, kDismissedKey}, [&](KvValues& values) {
    matched.clear();
    kept.clear();
    auto list = values[0] ? decode_found_list(*values[0]) : std::vector<Found>{};
    for (auto& f : list) (wanted.count(f.id) ? matched : kept).push_back(std::move(f));
    auto dismissed = values[1] ? decode_string_list(*values[1]) : std::vector<std::string>{};
    for (const auto& f : matched) dismissed.push_back(f.sha256);
    if (dismissed.size() > kHashListCap)
      dismissed.erase(dismissed.begin(),
                      dismissed.end() - static_cast<std::ptrdiff_t>(kHashListCap));
    values[0] = encode_found_list(kept);
    values[1] = encode_string_list(dismissed);
    return true;
  }));
  std::vector<std::string> resolve;
  for (const auto& f : matched)
    if (f.serverId) resolve.push_back(*f.serverId);
  std::set<std::string> seen_remote;
  for (const auto& id : ids)
    if (id.rfind("srv-", 0) == 0 && seen_remote.insert(id).second) resolve.push_back(id.substr(4));
  if (!resolve.empty())
    (void)api_call_json(HttpMethod::Post, "/documents/auto-import/found/resolve",
                        Json{{"ids", resolve}, {"status", "dismissed"}}, true);
  return static_cast<std::uint64_t>(kept.size());
}

void bind_found_commands(CommandBinder& b) {
  b.bind("auto_import_found_list", &found_list);
  b.bind("auto_import_found_dismiss", &found_dismiss);
  b.bind("auto_import_found_add", &found_add);
}

}  // namespace orvanta::auto_import
