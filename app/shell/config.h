#pragma once
// What the window shell is built from: the application's identity, its windows, the web UI to
// serve, the page scripts, plugin settings and the access authority for IPC calls.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/core/json.h"

namespace orvanta::shell {

struct WindowSettings {
  std::string label;
  std::string page;  // a page of the app's own UI, e.g. "index.html", or an absolute URL
  bool create_at_start = true;
  std::string title;
  int width = 800, height = 600;
  std::optional<std::pair<int, int>> min_size, max_size;
  bool visible = true;
  bool resizable = true;
  bool maximizable = true, minimizable = true, closable = true;
  bool decorations = true;
  bool fullscreen = false, maximized = false;
  bool focus = true, focusable = true;
  bool transparent = false, always_on_top = false, always_on_bottom = false;
  bool visible_on_all_workspaces = false, skip_taskbar = false, content_protected = false;
  bool drag_drop_handled_by_shell = false;
  bool zoom_hotkeys = false;
  bool incognito = false;
  bool javascript = true;
  std::optional<bool> devtools;  // unset: on in debug builds only
  // Windows of outside pages: scripts run at the start of every document of the main frame
  // (after the shell's own), a filter over every main-frame load (false cancels it silently),
  // what becomes of a page's request for a new window (never a window of ours), downloads
  // refused, and a call once the window is gone. Main thread.
  std::vector<std::string> init_scripts;
  std::function<bool(const std::string& url)> allow_navigation;
  std::function<void(const std::string& url)> on_new_window;
  bool refuse_downloads = false;
  // Told each time a download is refused (with refuse_downloads). Main thread.
  std::function<void()> on_download_refused;
  // Told when the page's server has answered the main frame's load, and when that load failed
  // (no connection, a certificate not trusted, an HTTP error status) with a text of ours. Main
  // thread.
  std::function<void()> on_page_answered;
  std::function<void(const std::string& reason)> on_load_failed;
  // A hidden window's page keeps its timers at their pace: the engine would slow them to one
  // a second or less while the window is not shown.
  bool timers_run_hidden = false;
  std::function<void()> on_destroyed;
};

struct SecuritySettings {
  std::optional<std::string> csp;  // none
  bool freeze_prototype = false;
  bool asset_protocol = false;
};

struct PackageDetails {
  std::string product_name, version, authors, description, package_name;
};

struct AppConfiguration {
  std::string product_name, version, identifier;
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  std::string frontend_dist = "../dist";
  std::string dev_url = "http://localhost:1420/";
  std::vector<std::string> bundle_icons;
  // Plugin settings by plugin name, in insertion order.
  std::vector<std::pair<std::string, Json>> plugins;
  const Json* plugin_config(std::string_view name) const;
};

// An answer of the application scheme.
struct AssetAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// The origin of the page that made an IPC call.
struct CallerOrigin {
  bool local = true;
  std::string url;  // the page's URL when remote
};

// The access authority: which IPC calls a page may make.
class AccessAuthority {
 public:
  virtual ~AccessAuthority() = default;
  // True when the call is admitted. Bare command names from local pages never get here.
  virtual bool admit(std::string_view key, std::string_view window_label,
                     std::string_view webview_label, const CallerOrigin& origin) const = 0;
  // Whether the opener may open this URL.
  virtual bool opener_url_allowed(std::string_view url) const = 0;
  // Whether a bare command needs a grant (the application command manifest flag).
  virtual bool app_commands_need_grant() const { return false; }
};

struct ShellContext {
  AppConfiguration config;
  // Answers the application scheme from the embedded web UI.
  std::function<AssetAnswer(std::string_view url, std::string_view window_origin)> serve_asset;
  // The asset provider's own set-up, run once when the application starts.
  std::function<void()> setup_assets;
  // 32x32 RGBA, rows top to bottom.
  std::span<const std::uint8_t> default_window_icon;
  PackageDetails package;
  std::shared_ptr<const AccessAuthority> access;
  // Placed into every page before its own scripts, in order.
  std::vector<std::string> page_scripts;
};

}  // namespace orvanta::shell
