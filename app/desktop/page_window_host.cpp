// The page window of a web import as a window of the shell.
#include "app/desktop/hosts.h"
#include "app/imports/page_window.h"
#include "app/shell/main_thread.h"
#include "app/shell/shell.h"

namespace orvanta::imports {
namespace {

// Looks windows up by label on every call and keeps no list of its own.
class ShellPageWindows final : public PageWindowHost {
 public:
  explicit ShellPageWindows(shell::App& app) : app_(app) {}
  // Success means the work was queued for the main thread, not that it has run.
  Status post(std::function<void()> work) override {
    shell::post_main(std::move(work));
    return {};
  }
  bool exists(const std::string& label) override { return app_.window(label).has_value(); }
  void navigate_show_focus(const std::string& label, const std::string& url,
                           const std::string& title) override {
    // A window can close after the caller tested exists, so a missing one is passed over quietly.
    auto w = app_.window(label);
    if (!w) return;
    w->navigate(url);
    w->set_title(title);
    w->show();
    w->focus();
  }
  // Answers the result of the creation itself, so a caller learns at once when the window could
  // not be made.
  Status build(const std::string& label, const std::string& url, const std::string& title,
               int width, int height) override {
    shell::WindowSettings ws;
    ws.label = label;
    ws.page = url;
    ws.create_at_start = false;
    ws.title = title;
    ws.width = width;
    ws.height = height;
    return app_.create_window(ws);
  }

 private:
  // The app must outlive this host, which holds a plain reference.
  shell::App& app_;
};

}  // namespace

std::shared_ptr<PageWindowHost> make_shell_page_window_host(shell::App& app) {
  return std::make_shared<ShellPageWindows>(app);
}

}  // namespace orvanta::imports
