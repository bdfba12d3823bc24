#pragma once
// The special folders (Downloads, Documents, Desktop), the folder-status list and the folder
// picking command. The platform's directory names and its folder picker sit behind one
// interface so that tests can script both.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/auto_import/folder_store.h"
#include "app/core/command_args.h"
#include "app/core/json.h"

namespace orvanta::auto_import {

class FolderPlatform {
 public:
  virtual ~FolderPlatform() = default;
  // The user's download, documents or desktop directory; none when the desktop names none.
  virtual std::optional<std::filesystem::path> special_dir(FolderKind kind) = 0;
  // Blocks until the user picks a folder (its local path) or cancels (none); an error when the
  // chosen item is not a local path.
  virtual Result<std::optional<std::filesystem::path>> pick_folder(
      const std::optional<std::filesystem::path>& start_dir) = 0;
};
// The XDG user directories and the shell's native picker until another is installed.
void set_folder_platform(std::shared_ptr<FolderPlatform> platform);
std::shared_ptr<FolderPlatform> folder_platform();

std::optional<std::filesystem::path> auto_import_special_folder(FolderKind kind);
std::string auto_import_folder_name(const std::filesystem::path& path);

struct FolderStatus {
  FolderKind kind;
  std::string path, name;
  bool exists = false;
};
OrderedJson folder_status_json(const FolderStatus& s);
std::vector<FolderStatus> auto_import_folder_statuses();

// The picking itself (blocking): the chosen folder's status, none when cancelled or unlisted.
Result<std::optional<FolderStatus>> auto_import_pick_folder_blocking(const std::string& kind);

void bind_folder_commands(CommandBinder& binder);

}  // namespace orvanta::auto_import
