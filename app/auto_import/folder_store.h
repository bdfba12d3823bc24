#pragma once
// The folders chosen for scanning, kept in "auto_import_folders.json" in the data root. No copy
// in memory: readers load the file, a change rewrites it whole.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/expected.h"

namespace orvanta::auto_import {

enum class FolderKind { Downloads, Documents, Desktop, Custom };
std::string_view folder_kind_name(FolderKind k);
std::optional<FolderKind> folder_kind_from_name(std::string_view name);

struct Saved {
  FolderKind kind = FolderKind::Custom;
  std::string path;
  std::optional<std::string> bookmark;
  bool operator==(const Saved&) const = default;
};

struct Store {
  std::vector<Saved> folders;
};

std::optional<std::filesystem::path> auto_import_folders_path();
// Never fails: a missing or unreadable file is an empty store; an entry that cannot be read is
// left out, the others are kept.
Store auto_import_load_folders();
// Written through a ".part" file and renamed into place, mode 0600.
Status auto_import_save_folders(const std::vector<Saved>& folders);

// The file's bytes for a list: two-space indent, no final line break.
std::string encode_folder_store(const std::vector<Saved>& folders);
Store decode_folder_store(std::string_view text);

}  // namespace orvanta::auto_import
