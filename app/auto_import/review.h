#pragma once
// The review side: the last scan, the held list, event reports, the files the application was
// opened with, and the commands over them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/auto_import/detect.h"
#include "app/core/command_args.h"
#include "app/core/expected.h"
#include "app/core/json.h"

namespace orvanta::auto_import {

inline constexpr const char* kHeldKey = "auto_import.held";
inline constexpr const char* kScanAgainText = "scan again";

using LastScan = std::shared_ptr<const std::vector<ScannedFile>>;
// LastScanSlot: none before the first scan and after a forget.
LastScan auto_import_last_scan();
void auto_import_set_last_scan(LastScan scan);
void auto_import_forget_scan();

struct Held {
  std::string path, name, ext, sha256, courseKey, moduleTitle;
  std::optional<std::string> kind;
  std::optional<std::string> pathBytes;  // the path's own bytes when they are not UTF-8
  bool operator==(const Held&) const = default;
};
struct HoldIn {
  std::string id, courseKey, moduleTitle;
  std::optional<std::string> kind;
};
std::string encode_held_list(const std::vector<Held>& list);
// Anything unreadable (an element without a required field, trailing text) is an empty list.
std::vector<Held> decode_held_list(std::string_view text);
std::vector<Held> auto_import_load_held();
std::vector<Held> auto_import_held_from_scan(const std::vector<HoldIn>& items,
                                             const std::vector<ScannedFile>& scan);
// The course key, U+001F, and the module title trimmed and lower-cased.
std::string held_module_key(const std::string& courseKey, const std::string& moduleTitle);

// Reports an auto-import event to the service on a detached thread, in the given order.
void auto_import_send_events(std::vector<Json> bodies);
Json auto_import_event_body(const std::string& kind, const std::optional<std::string>& context,
                            std::uint64_t folders, std::uint64_t files, std::uint64_t syllabi);
void auto_import_send_event(const std::string& kind, const std::optional<std::string>& context,
                            std::uint64_t folders, std::uint64_t files, std::uint64_t syllabi);

// Whether the scan may read a folder: the special folders and the folder store's entries, and
// folders inside them, after links and ".." are resolved. `folder` is named as the UI names it
// (folder_ui_text).
bool auto_import_scan_allowed(const std::string& folder);

// The opened files live with the command layer, which installs these.
struct OpenedFileHooks {
  // The path to open for the one the UI names (its own bytes), none for a file not opened.
  std::function<std::optional<std::string>(const std::string&)> resolve;
  std::function<std::vector<std::string>()> take;
};
void set_opened_file_hooks(OpenedFileHooks hooks);

void bind_review_commands(CommandBinder& binder);
void bind_watch_commands(CommandBinder& binder);

}  // namespace orvanta::auto_import
