#pragma once
// What commands need of the desktop: notifications, the opener, the folder picker, the save
// dialog and a restart. The window process installs the real one; a process without a desktop
// (tools, tests) answers each of these with kNoDesktopText, or installs one of its own, so the
// command core links no toolkit.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/expected.h"

namespace orvanta {

inline constexpr std::string_view kNoDesktopText =
    "this needs the desktop, which this process does not have";

// The desktop grants notifications without asking the user, to the query and the request alike.
enum class NotificationPermission { Granted, Denied, Prompt, PromptWithRationale };

struct FileFilter {
  std::string name;                     // "PDF"
  std::vector<std::string> extensions;  // without the dot: "pdf"
};

struct SaveFileRequest {
  std::vector<FileFilter> filters;
  std::string proposed_name;
  std::optional<std::filesystem::path> start_dir;  // the dialog's own default when none
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Blocking: call from a background thread.
  virtual Status show_notification(const std::string& app_name, const std::string& title,
                                   const std::string& body);
  virtual NotificationPermission notification_permission_state();
  virtual NotificationPermission request_notification_permission();
  // Hands a URL to the desktop's default handler.
  virtual Status open_url(const std::string& url);
  // Blocking until the user answers: the chosen folder, or nothing when they cancel.
  virtual Result<std::optional<std::filesystem::path>> pick_folder(
      const std::optional<std::filesystem::path>& start_dir);
  // Blocking until the user answers: the chosen location, or nothing when they cancel.
  virtual Result<std::optional<std::filesystem::path>> ask_save_file_path(
      const SaveFileRequest& request);
  // Ends this process and starts the application again.
  virtual Status restart();
};

// The desktop every later call of desktop() answers with (null: none again).
void install_desktop(std::shared_ptr<Desktop> desktop);
// Never null: without an installed desktop, one that answers kNoDesktopText.
std::shared_ptr<Desktop> desktop();

}  // namespace orvanta
