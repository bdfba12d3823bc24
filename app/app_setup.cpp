#include "app/app_setup.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/api/token_store.h"
#include "app/commands/opened_files.h"
#include "app/commands/process_state.h"
#include "app/commands/updater.h"
#include "app/context/app_context.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/core/runtime.h"
#include "app/desktop/shell_desktop.h"
#include "app/notifications/poller.h"
#include "app/notifications/push_channel.h"
#include "app/shell/plugins.h"
#include "app/viewer/page_previews.h"

namespace orvanta {
namespace fs = std::filesystem;

Status app_setup(shell::App& app) {
  auto handle = app.handle();
  // 1. files named on the command line
  handle_opened_files(handle, opened_file_args(app.argv()));
  // 2. the handle for background code, and the desktop (dialogs, notifications, the import
  // windows) for the commands
  set_global_app_handle(handle);
  install_shell_desktop(app);
  set_updater_config_source([&app] { return updater_config(app); });
  // 3. and 4. PDFium's places
  if (auto res = app.resource_dir()) set_pdfium_resource_dir(fs::path(*res) / "pdfium");
  if (const char* check = std::getenv("OV_PDFIUM_CHECK")) pdfium_self_check(check);
  // 5. and 6. data root, data scope and its database
  prepare_process_state();
  // 7. deep links
  (void)shell::register_deep_link_schemes(app);
  // 8. token preload from the keyring
  TaskRuntime::global().spawn_blocking_detached(kOutsideTasks,
                                                [](const TaskContext&) { load_tokens(); });
  // 9. and 10. the notification channels: the push task, then the poller thread
  TaskRuntime::global().spawn_blocking_detached(
      kOutsideTasks,
      [h = app.handle()](const TaskContext&) { notifications::notifications_push_loop(h); });
  std::thread([h = app.handle()] { notifications::notifications_poll_loop(h); }).detach();
  // 11. and 12. staged-update state, then the update task
  app.manage(std::shared_ptr<PoisonMutex<std::optional<StagedUpdate>>>(
      &pending_update(), [](PoisonMutex<std::optional<StagedUpdate>>*) {}));
  // Packages managed by a distribution, and tests, switch the self-updater off: a build without
  // it (OV_SELF_UPDATE=OFF) never asks the feed, so nothing is ever staged to install.
#ifndef OV_NO_SELF_UPDATE
  if (const char* off = std::getenv("OV_UPDATE_CHECK"); !off || std::string_view(off) != "0")
    std::thread([h = app.handle()] { updater_task(h); }).detach();
#endif
  // 13. tray
  if (auto s = build_tray_icon(app); !s) return s;
  // 14. and 15. close behaviour and reveal
  if (auto w = main_window(app)) {
    shell::Window win = *w;
    win.on_close_requested([win] { return hide_main_window_on_close(win); });
  }
  if (auto w = main_window(app)) std::thread([w = *w] { reveal_main_window_later(w); }).detach();
  return {};
}

Status build_tray_icon(shell::App& app) {
  shell::TrayConfig tray;
  auto icon = context::default_window_icon();
  tray.icon_rgba.assign(icon.begin(), icon.end());
  tray.width = 32;
  tray.height = 32;
  tray.tooltip = "Orvanta";
  tray.menu = {{"show", "Open Orvanta", true, std::nullopt}, {"quit", "Quit", true, std::nullopt}};
  tray.on_menu_event = [](shell::App& a, const std::string& id) { tray_menu_event(a, id); };
  return app.build_tray(std::move(tray));
}

void tray_menu_event(shell::App& app, const std::string& id) {
  if (id == "show") {
    app.handle()->show_main_window();
  } else if (id == "quit") {
    app.exit(0);
  }
}

std::optional<shell::Window> main_window(shell::App& app) { return app.window("main"); }

bool hide_main_window_on_close(const shell::Window& window) {
  auto full = window.is_fullscreen();
  if (full && *full) {
    window.leave_fullscreen();
    std::thread([window] { hide_main_window_after_fullscreen(window); }).detach();
  } else {
    window.hide();
  }
  return true;  // the close is refused
}

void hide_main_window_after_fullscreen(shell::Window window) {
  for (int i = 0; i < 40; ++i) {
    auto full = window.is_fullscreen();
    if (!full || !*full) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  window.hide();
}

void reveal_main_window_later(shell::Window window) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
  auto visible = window.is_visible();
  if (visible && !*visible) {
    window.show();
    window.focus();
  }
}

void single_instance_callback(shell::App& app, std::vector<std::string> argv, std::string cwd) {
  shell::forward_deep_link(app, argv);
  app.handle()->show_main_window();
  handle_opened_files(app.handle(), opened_file_args(argv), cwd);
}

}  // namespace orvanta
