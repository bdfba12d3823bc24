/*
 * Turns the chosen folders into JSON text and back, and reads or replaces the file that holds
 * them. Loading passes the file's bytes to the decoder, which answers a flaw in the document as a
 * whole with an empty store; saving encodes the full list and hands it to an atomic write. Nothing
 * is shared between calls, so a change means loading, editing the list and saving all of it.
 */
#include "app/auto_import/folder_store.h"

#include <nlohmann/json.hpp>

#include "app/auto_import/records.h"
#include "app/core/paths.h"
#include "app/core/record_reader.h"
#include "app/core/utf8.h"

namespace orvanta::auto_import {
namespace {

constexpr const char* kFileName = "auto_import_folders.json";

// The order matters: read_saved tells the fields apart by their index here, 0 for kind, 1 for path
// and 2 for bookmark.
constexpr FieldSpec kSavedFields[] = {{"kind", true}, {"path", true}, {"bookmark", false}};
constexpr RecordShape kSavedShape{"struct Saved", "", kSavedFields, false};

bool read_saved(RecordReader& r, Saved& out) {
  auto seen = read_record(r, kSavedShape, [&](size_t i) {
    if (i == 2) return read_opt_string(r, out.bookmark);
    auto s = r.read_string();
    if (!s) return false;
    if (i == 0) {
      auto k = folder_kind_from_name(*s);
      // An unknown kind fails this entry alone; the list decoder leaves it out and goes on.
      if (!k) return r.fail("unknown variant");
      out.kind = *k;
    } else {
      out.path = std::move(*s);
    }
    return true;
  });
  return seen.has_value();
}

}  // namespace

std::string_view folder_kind_name(FolderKind k) {
  switch (k) {
    case FolderKind::Downloads:
      return "downloads";
    case FolderKind::Documents:
      return "documents";
    case FolderKind::Desktop:
      return "desktop";
    case FolderKind::Custom:
      break;
  }
  return "custom";
}

std::optional<FolderKind> folder_kind_from_name(std::string_view name) {
  // The match is exact: "downloads" is found, "Downloads" is not.
  for (auto k :
       {FolderKind::Downloads, FolderKind::Documents, FolderKind::Desktop, FolderKind::Custom})
    if (folder_kind_name(k) == name) return k;
  return std::nullopt;
}

std::optional<std::filesystem::path> auto_import_folders_path() {
  auto root = get_data_root();
  if (!root) return std::nullopt;
  return *root / kFileName;
}

Store decode_folder_store(std::string_view text) {
  Store store;
  if (!is_valid_utf8(text)) return store;
  RecordReader r(text);
  if (r.peek() != RecordReader::Kind::Object || !r.begin_object()) return store;
  std::string key;
  // The raw text of the list, decoded once the whole document has proved well formed, so that a
  // broken tail yields no folders at all.
  std::optional<std::string_view> folders;
  while (r.next_key(key)) {
    auto v = r.skip_value();
    if (!v) return Store{};
    if (key == "folders") {
      if (folders) return Store{};  // given twice
      folders = *v;
    }
  }
  if (!r.ok() || !r.finish()) return Store{};
  if (folders) {
    RecordReader probe(*folders);
    if (probe.peek() != RecordReader::Kind::Array) return Store{};
    store.folders = decode_list_skipping<Saved>(*folders, &read_saved);
  }
  return store;
}

std::string encode_folder_store(const std::vector<Saved>& folders) {
  OrderedJson list = OrderedJson::array();
  for (const auto& f : folders) {
    OrderedJson e;
    e["kind"] = std::string(folder_kind_name(f.kind));
    // The JSON library throws when it dumps bytes that are not UTF-8, so both texts are made valid
    // first.
    e["path"] = utf8_lossy(f.path);
    if (f.bookmark) e["bookmark"] = utf8_lossy(*f.bookmark);
    list.push_back(std::move(e));
  }
  OrderedJson doc;
  doc["folders"] = std::move(list);
  return doc.dump(2);
}

Store auto_import_load_folders() {
  auto path = auto_import_folders_path();
  if (!path) return {};
  auto bytes = read_file(*path);
  if (!bytes) return {};
  return decode_folder_store(*bytes);
}

Status auto_import_save_folders(const std::vector<Saved>& folders) {
  auto path = auto_import_folders_path();
  if (!path) return Err("no app data dir");
  return write_file_atomic(*path, encode_folder_store(folders));
}

}  // namespace orvanta::auto_import
