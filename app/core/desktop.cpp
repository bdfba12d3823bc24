/*
 * Keeps one process-wide desktop behind a mutex and hands out shared pointers to it. The base
 * class doubles as the fallback: its methods refuse with one fixed text or report notifications as
 * denied.
 */
#include "app/core/desktop.h"

#include <mutex>

namespace orvanta {
namespace {

Unexpected<std::string> no_desktop() { return Err(std::string(kNoDesktopText)); }

std::mutex& desktop_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Desktop>& desktop_slot() {
  static std::shared_ptr<Desktop> d;
  return d;
}

}  // namespace

Status Desktop::show_notification(const std::string&, const std::string&, const std::string&) {
  return no_desktop();
}
NotificationPermission Desktop::notification_permission_state() {
  return NotificationPermission::Denied;
}
NotificationPermission Desktop::request_notification_permission() {
  return NotificationPermission::Denied;
}
Status Desktop::open_url(const std::string&) { return no_desktop(); }
Result<std::optional<std::filesystem::path>> Desktop::pick_folder(
    const std::optional<std::filesystem::path>&) {
  return no_desktop();
}
Result<std::optional<std::filesystem::path>> Desktop::ask_save_file_path(const SaveFileRequest&) {
  return no_desktop();
}
Status Desktop::restart() { return no_desktop(); }

void install_desktop(std::shared_ptr<Desktop> d) {
  std::lock_guard<std::mutex> l(desktop_mutex());
  // If this drops the last owner of the previous desktop, its destructor runs under the lock and
  // must not call desktop().
  desktop_slot() = std::move(d);
}

std::shared_ptr<Desktop> desktop() {
  static const auto none = std::make_shared<Desktop>();
  std::lock_guard<std::mutex> l(desktop_mutex());
  // The returned copy keeps its desktop alive for the caller even if another is installed
  // meanwhile.
  return desktop_slot() ? desktop_slot() : none;
}

}  // namespace orvanta
