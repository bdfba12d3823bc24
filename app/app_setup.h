#pragma once
// The setup hook and the main window's presence on the desktop: tray, close and reveal.
#include <string>

#include "app/core/expected.h"
#include "app/shell/shell.h"

namespace orvanta {

Status app_setup(shell::App& app);

Status build_tray_icon(shell::App& app);
void tray_menu_event(shell::App& app, const std::string& id);
std::optional<shell::Window> main_window(shell::App& app);
// Refuses the close and hides the window (after leaving full-screen mode).
bool hide_main_window_on_close(const shell::Window& window);
void hide_main_window_after_fullscreen(shell::Window window);
void reveal_main_window_later(shell::Window window);

// The second launch's hand-over: deep link, window forward, opened files.
void single_instance_callback(shell::App& app, std::vector<std::string> argv, std::string cwd);

}  // namespace orvanta
