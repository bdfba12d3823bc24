#pragma once
// The shell's plugins, each registered by name with the builder.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/desktop.h"
#include "app/shell/shell.h"

namespace orvanta::shell {

using SecondInstanceCallback =
    std::function<void(App&, std::vector<std::string> argv, std::string cwd)>;

Plugin single_instance_plugin(SecondInstanceCallback callback);
Plugin deep_link_plugin();
Plugin opener_plugin();
Plugin os_plugin();
Plugin notification_plugin();
Plugin dialog_plugin();

// Deep links: the configured schemes ("deep-link" plugin settings) and the current link.
std::vector<std::string> deep_link_schemes(const App& app);
// Registers the configured schemes with the desktop, stopping at the first failure.
Status register_deep_link_schemes(App& app);
// The program of the installed desktop entry named `entry` (e.g. "com.orvanta.desktop.desktop")
// found first in the user's and then the system's data folders ($XDG_DATA_HOME, $XDG_DATA_DIRS):
// the first word of its Exec line, when that is an absolute path to an executable file.
std::optional<std::string> installed_entry_program(const std::string& entry);
// A program's path as the first word of a desktop entry's Exec value (quoted and escaped only
// where the Desktop Entry rules ask for it), and back.
std::string desktop_exec_word(const std::string& program);
std::string desktop_exec_program(const std::string& value);
// The forwarding of a later launch: with exactly one argument that is an absolute URL of a
// configured scheme, it becomes the current link and "deep-link://new-url" is emitted.
void forward_deep_link(App& app, const std::vector<std::string>& argv);
std::optional<std::string> current_deep_link(App& app);

// The opener: hands a URL to the desktop's default handler.
Status open_url(const std::string& url);
Status reveal_item_in_dir(const std::string& path);

// The permission to show desktop notifications. The desktop grants it without asking the user,
// to the query and to the request alike.
using orvanta::NotificationPermission;
NotificationPermission notification_permission_state();
NotificationPermission request_notification_permission();

// A desktop notification (blocking: call from a background thread).
Status show_notification(const std::string& app_name, const std::string& title,
                         const std::string& body);

// Native folder picker on the main thread; the callback gets the folder or nothing. It opens in
// start_dir when one is given, else where the desktop opens it.
void pick_folder(std::string title, std::function<void(std::optional<std::string>)> done,
                 std::optional<std::string> start_dir = std::nullopt);

}  // namespace orvanta::shell
