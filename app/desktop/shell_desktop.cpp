/*
 * Offers notifications, URL opening, file dialogs and restart through the window shell, and
 * installs that desktop together with the three import hosts. Notifications and URL opening work
 * without an app; dialogs and restart fall back to the base class when there is none.
 */
#include "app/desktop/shell_desktop.h"

#include <future>

#include "app/desktop/hosts.h"
#include "app/shell/plugins.h"
#include "app/shell/save_dialog.h"
#include "app/shell/shell.h"

namespace orvanta {
namespace {

class ShellDesktop final : public Desktop {
 public:
  explicit ShellDesktop(shell::App* app) : app_(app) {}

  Status show_notification(const std::string& app_name, const std::string& title,
                           const std::string& body) override {
    return shell::show_notification(app_name, title, body);
  }
  NotificationPermission notification_permission_state() override {
    return shell::notification_permission_state();
  }
  NotificationPermission request_notification_permission() override {
    return shell::request_notification_permission();
  }
  Status open_url(const std::string& url) override { return shell::open_url(url); }

  // The dialogs need the window's main loop; a process without one has no dialogs.
  Result<std::optional<std::filesystem::path>> pick_folder(
      const std::optional<std::filesystem::path>& start) override {
    if (!app_) return Desktop::pick_folder(start);
    // Shared between this call and the callback, which fulfils it once the user has answered; a
    // second answer would make set_value throw.
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto fut = done->get_future();
    std::optional<std::string> dir;
    if (start) dir = start->string();
    shell::pick_folder(
        "", [done](std::optional<std::string> p) { done->set_value(std::move(p)); }, dir);
    // Blocks until the callback delivers, so this must not run on the thread whose loop serves the
    // dialog.
    auto chosen = fut.get();
    // No folder chosen is a success holding an empty optional, distinct from an error.
    if (!chosen) return std::optional<std::filesystem::path>{};
    return std::optional<std::filesystem::path>(std::filesystem::path(*chosen));
  }
  Result<std::optional<std::filesystem::path>> ask_save_file_path(
      const SaveFileRequest& request) override {
    if (!app_) return Desktop::ask_save_file_path(request);
    return shell::native_save_file_dialog()->ask(request);
  }
  Status restart() override {
    if (!app_) return Desktop::restart();
    app_->restart();
    return {};
  }

 private:
  // Null in a process without a window; otherwise not owned, and it must outlive this object.
  shell::App* app_;
};

}  // namespace

std::shared_ptr<Desktop> make_shell_desktop(shell::App* app) {
  return std::make_shared<ShellDesktop>(app);
}

// The desktop and the hosts keep a pointer or reference to app, so app has to live as long as they
// stay installed.
void install_shell_desktop(shell::App& app) {
  install_desktop(make_shell_desktop(&app));
  imports::set_import_window_host(imports::make_shell_import_host(app));
  imports::set_page_window_host(imports::make_shell_page_window_host(app));
  imports::set_embed_host(imports::make_shell_embed_host(app));
}

}  // namespace orvanta
