#pragma once
// Our window shell over GTK 3 and WebKitGTK 4.1: an application builder that keeps plugin
// registration order, windows and webviews from the configuration, the IPC bridge, events to
// the pages, asynchronous custom URI schemes, the page-load and setup hooks, a single-instance
// guard over D-Bus, a tray icon and window operations posted to the main thread. The types the
// application answers with, which need no toolkit, are in app/shell/shell_base.h.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "app/core/app_handle.h"
#include "app/core/command_result.h"
#include "app/core/expected.h"
#include "app/shell/config.h"
#include "app/shell/shell_base.h"

namespace orvanta::shell {

class App;

using PageLoadHook = std::function<void(App&, const std::string& webview_label,
                                        const std::string& url, PageLoadKind)>;

// A call of a window-shell operation ("plugin:" + group + "|" + command), already admitted.
struct OpCall {
  App& app;
  std::string window_label;
  std::string webview_label;
  CallerOrigin origin;
  const Json& args;
};
using OpReply = std::function<void(CommandResult)>;
using Operation = std::function<void(const OpCall&, OpReply)>;

struct Plugin {
  std::string name;
  std::function<void(App&)> init;               // at build time, in registration order
  std::map<std::string, Operation> operations;  // by command name
  // For the single-instance guard: a later launch's argument list and working directory.
  std::function<void(App&, std::vector<std::string> argv, std::string cwd)> on_second_instance;
};

// A window by label; every operation runs on the main thread (posted from other threads).
class Window {
 public:
  Window(App* app, std::string label) : app_(app), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  void show() const;
  void hide() const;
  void unminimize() const;
  void focus() const;
  void leave_fullscreen() const;
  // Destroys the window (its page goes with it).
  void close() const;
  // Loads a URL in the window's view, and sets its title.
  void navigate(const std::string& url) const;
  void set_title(const std::string& title) const;
  Result<bool> is_visible() const;
  Result<bool> is_fullscreen() const;
  // Installs the close listener: returning true refuses the close. Main thread.
  void on_close_requested(std::function<bool()> listener) const;

 private:
  App* app_;
  std::string label_;
};

// A webview laid over a rectangle of a window (logical units, relative to its content). It
// carries no bridge to the application: its page can call no command.
struct ChildViewSettings {
  std::string label;
  std::string url;
  double x = 0, y = 0, width = 1, height = 1;
  // Every main-frame navigation; false cancels it silently.
  std::function<bool(const std::string& url)> allow_navigation;
  // A page's request for a new window (always denied inside the application).
  std::function<void(const std::string& url)> on_new_window;
  std::function<void(PageLoadKind, const std::string& url)> on_load;
  std::function<void(const std::string& title)> on_title;
};

// A child view by label; requests are posted to the main thread.
class ChildView {
 public:
  ChildView(App* app, std::string label) : app_(app), label_(std::move(label)) {}
  void navigate(const std::string& url) const;
  void reload() const;
  void eval(const std::string& script) const;
  void set_bounds(double x, double y, double width, double height) const;
  void show() const;
  void hide() const;
  void close() const;
  // The page's current URL (waits for the main thread).
  Result<std::string> url() const;

 private:
  App* app_;
  std::string label_;
};

struct TrayMenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  std::optional<std::string> accelerator;
};
struct TrayConfig {
  std::vector<std::uint8_t> icon_rgba;  // width x height x 4
  int width = 32, height = 32;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  std::function<void(App&, const std::string& id)> on_menu_event;
  bool menu_on_left_click = true;
};

// The application handle the shell gives to commands and background code.
class ShellHandle final : public AppHandle {
 public:
  explicit ShellHandle(App* app) : app_(app) {}
  void emit(std::string_view event, const Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  void show_main_window() override;
  App& app() const { return *app_; }

 private:
  App* app_;
};

class Builder {
 public:
  Builder();
  Builder& plugin(Plugin p);
  Builder& register_asynchronous_uri_scheme(std::string scheme, SchemeHandler handler);
  Builder& on_page_load(PageLoadHook hook);
  Builder& setup(std::function<Status(App&)> hook);
  Builder& invoke_handler(InvokeHandler handler);
  // The argument list of this process (program name first).
  Builder& args(std::vector<std::string> argv);
  Result<std::unique_ptr<App>> build(ShellContext context);

 private:
  friend class App;
  std::vector<Plugin> plugins_;
  std::vector<std::pair<std::string, SchemeHandler>> schemes_;
  PageLoadHook page_load_;
  std::function<Status(App&)> setup_;
  InvokeHandler invoke_;
  std::vector<std::string> argv_;
};

class App {
 public:
  ~App();
  // Runs the event loop on the calling (main) thread; never returns.
  [[noreturn]] void run();

  std::shared_ptr<ShellHandle> handle() { return handle_; }
  const ShellContext& context() const { return ctx_; }
  const std::vector<std::string>& argv() const { return argv_; }

  // The window with this label, if it exists (main thread or any thread).
  std::optional<Window> window(std::string_view label);
  // Creates a window and its webview now (main thread).
  Status create_window(const WindowSettings& settings);
  // The window's scale factor (device pixels per logical unit).
  Result<int> scale_factor(std::string_view window_label);
  // Child views: created at once (waits for the main thread), looked up by label.
  Status add_child_view(std::string_view window_label, ChildViewSettings settings);
  std::optional<ChildView> child_view(std::string_view label);

  // Events: to the app's own pages of every window, or of one window, and to native listeners.
  void emit(std::string_view event, const Json& payload);
  void emit_to(std::string_view label, std::string_view event, const Json& payload);
  // A native listener for events that pages of one window emit (any thread may register).
  void listen_native(std::string window_label, std::string event,
                     std::function<void(const Json& payload)> callback);

  // Ends the event loop; the process ends with this status. Any thread.
  void exit(int status);
  // Ends the event loop and starts the application again. Any thread.
  void restart();

  Status build_tray(TrayConfig tray);

  // Managed state: the first value registered for a type wins.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> l(state_mutex_);
    return state_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> state() {
    std::lock_guard<std::mutex> l(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // The application's resource directory, when known.
  Result<std::string> resource_dir() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend class Builder;
  friend class Window;
  App();
  ShellContext ctx_;
  std::vector<std::string> argv_;
  std::shared_ptr<ShellHandle> handle_;
  std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  std::unique_ptr<Impl> impl_;
};

// Asks the running instance of application `id` on the session bus, if there is one, to quit,
// and waits up to `limit` for it to be gone. Ok when none runs (or there is no session bus) or
// it went; the error says why it is still there.
Status quit_running_instance(const std::string& id, std::chrono::milliseconds limit);

}  // namespace orvanta::shell
