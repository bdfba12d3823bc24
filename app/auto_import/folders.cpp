/*
 * Lists the folders a user can have scanned and lets the user add one through a picker. The list
 * joins two sources: the special directories, asked of the platform each time, and the custom
 * entries of the store. A pick asks the platform for a folder, decides under which kind it is
 * kept, rewrites the store and then looks the folder up in a fresh list, so its answer is what a
 * later listing shows. The installed platform is the one piece of shared state, guarded by a
 * mutex.
 */
#include "app/auto_import/folders.h"

#include <glib.h>

#include <mutex>

#include "app/auto_import/records.h"
#include "app/core/desktop.h"
#include "app/core/runtime.h"
#include "app/core/utf8.h"

namespace orvanta::auto_import {
namespace {

namespace fs = std::filesystem;

class DesktopFolders final : public FolderPlatform {
 public:
  std::optional<fs::path> special_dir(FolderKind kind) override {
    GUserDirectory d;
    switch (kind) {
      case FolderKind::Downloads:
        d = G_USER_DIRECTORY_DOWNLOAD;
        break;
      case FolderKind::Documents:
        d = G_USER_DIRECTORY_DOCUMENTS;
        break;
      case FolderKind::Desktop:
        d = G_USER_DIRECTORY_DESKTOP;
        break;
      default:
        return std::nullopt;
    }
    // GLib owns this string and gives null for a directory that is not configured; the path
    // returned below is a copy.
    const char* p = g_get_user_special_dir(d);
    if (!p || !*p) return std::nullopt;
    return fs::path(p);
  }
  Result<std::optional<fs::path>> pick_folder(const std::optional<fs::path>& start) override {
    return desktop()->pick_folder(start);
  }
};

std::mutex g_platform_mutex;
// Callers hold g_platform_mutex while they use the reference.
std::shared_ptr<FolderPlatform>& platform_slot() {
  static std::shared_ptr<FolderPlatform> p = std::make_shared<DesktopFolders>();
  return p;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Component by component, so that a trailing separator makes no difference.
bool same_path(const fs::path& a, const fs::path& b) {
  // "/a/b/" iterates as "/", "a", "b" and an empty part, which is dropped, so it equals "/a/b".
  // The comparison is textual: links and ".." are not resolved.
  auto strip = [](fs::path p) {
    std::vector<std::string> parts;
    for (const auto& c : p)
      if (!c.empty()) parts.push_back(c.native());
    return parts;
  };
  return strip(a) == strip(b);
}

CommandResult auto_import_pick_folder(const CommandArgs& args) {
  OV_ARG(kind, args.required<std::string>("kind"));
  try {
    auto r = auto_import_pick_folder_blocking(kind);
    if (!r) return CommandResult::error(r.take_error());
    // Both a cancelled pick and a folder missing from the list reach the caller as JSON null, not
    // as an error.
    if (!*r) return CommandResult::value(nullptr);
    return CommandResult::ordered(folder_status_json(**r));
  } catch (...) {
    return CommandResult::error(task_failure_text(args.task(), std::current_exception()));
  }
}

}  // namespace

void set_folder_platform(std::shared_ptr<FolderPlatform> platform) {
  std::lock_guard<std::mutex> l(g_platform_mutex);
  platform_slot() = platform ? std::move(platform) : std::make_shared<DesktopFolders>();
}
std::shared_ptr<FolderPlatform> folder_platform() {
  // The caller gets its own share of the platform, so the lock is not held while a picker blocks,
  // and a platform replaced meanwhile lives until that call ends.
  std::lock_guard<std::mutex> l(g_platform_mutex);
  return platform_slot();
}

std::optional<fs::path> auto_import_special_folder(FolderKind kind) {
  if (kind == FolderKind::Custom) return std::nullopt;
  return folder_platform()->special_dir(kind);
}

std::string auto_import_folder_name(const fs::path& path) {
  std::string last;
  for (const auto& c : path)
    if (!c.empty()) last = c.native();
  // A last part that names nothing by itself gives way to the whole path: "/a/b/" is shown as "b",
  // but "/a/.." stays "/a/..".
  if (last.empty() || last == "/" || last == "." || last == "..") return folder_ui_text(path);
  return path_ui_text(last);
}

OrderedJson folder_status_json(const FolderStatus& s) {
  OrderedJson o;
  o["kind"] = std::string(folder_kind_name(s.kind));
  o["path"] = s.path;
  o["name"] = s.name;
  o["exists"] = s.exists;
  o["granted"] = true;
  o["needsPicker"] = false;
  return o;
}

std::vector<FolderStatus> auto_import_folder_statuses() {
  Store store = auto_import_load_folders();
  std::vector<FolderStatus> out;
  for (auto kind : {FolderKind::Downloads, FolderKind::Documents, FolderKind::Desktop}) {
    auto dir = auto_import_special_folder(kind);
    if (!dir) continue;
    out.push_back({kind, folder_ui_text(*dir), auto_import_folder_name(*dir), is_dir(*dir)});
  }
  for (const auto& s : store.folders) {
    // Stored special kinds are passed over, as the loop above has taken their directories from the
    // platform.
    if (s.kind != FolderKind::Custom) continue;
    const fs::path dir = folder_from_ui_text(s.path);
    out.push_back({FolderKind::Custom, s.path, auto_import_folder_name(dir), is_dir(dir)});
  }
  return out;
}

Result<std::optional<FolderStatus>> auto_import_pick_folder_blocking(const std::string& arg) {
  FolderKind kind = FolderKind::Custom;
  // Unknown names count as custom, and the picker then gets no start folder.
  if (auto k = folder_kind_from_name(arg); k && *k != FolderKind::Custom) kind = *k;
  auto special = auto_import_special_folder(kind);
  auto chosen = folder_platform()->pick_folder(special);
  if (!chosen) return Err(chosen.take_error());
  if (!*chosen) return std::optional<FolderStatus>{};
  const fs::path& path = **chosen;
  // A special kind keeps its kind only for that very folder. A kind the desktop names no
  // folder for is stored as custom, so that the pick is listed at all.
  if (kind != FolderKind::Custom && (!special || !same_path(path, *special)))
    kind = FolderKind::Custom;
  const std::string text = folder_ui_text(path);
  Store store = auto_import_load_folders();
  std::vector<Saved> kept;
  // The same path is dropped so that it is not stored twice, and a special kind replaces its
  // former entry. The new entry goes last: with c1, c2, c3 stored, picking c1 again leaves c2, c3,
  // c1.
  for (auto& s : store.folders) {
    if (s.path == text) continue;
    if (kind != FolderKind::Custom && s.kind == kind) continue;
    kept.push_back(std::move(s));
  }
  kept.push_back({kind, text, std::nullopt});
  OV_TRY(auto_import_save_folders(kept));
  for (auto& s : auto_import_folder_statuses())
    if (s.path == text) return std::optional<FolderStatus>(std::move(s));
  return std::optional<FolderStatus>{};
}

void bind_folder_commands(CommandBinder& b) {
  b.bind("auto_import_pick_folder", &auto_import_pick_folder);
}

}  // namespace orvanta::auto_import
