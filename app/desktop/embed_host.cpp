// The embedded web view as a child view of the shell's main window.
#include "app/desktop/hosts.h"
#include "app/imports/web_embed.h"
#include "app/shell/shell.h"

namespace orvanta::imports {
namespace {

// The single label under which the view is created and looked up, so this host addresses one
// embedded view at a time.
constexpr const char* kLabel = "web-embed";

// Holds no handle to the view. Each call looks it up by label again, so a view that has gone gives
// an error or false instead of a stale handle.
class ShellEmbed final : public EmbedHost {
 public:
  explicit ShellEmbed(shell::App& app) : app_(app) {}
  // Empty means there is no main window; a window whose scale cannot be read counts as 1.0.
  std::optional<double> main_scale() override {
    if (!app_.window("main")) return std::nullopt;
    auto s = app_.scale_factor("main");
    return s ? static_cast<double>(*s) : 1.0;
  }
  bool view_exists() override { return app_.child_view(kLabel).has_value(); }
  Status create(const std::string& url, const Placement& at, EmbedHandlers h) override {
    shell::ChildViewSettings cs;
    cs.label = kLabel;
    cs.url = url;
    cs.x = at.x;
    cs.y = at.y;
    cs.width = at.width;
    cs.height = at.height;
    cs.allow_navigation = h.allow_navigation;
    cs.on_new_window = h.on_new_window;
    // Reduces the load kind to a flag, true for Finished and false for any other kind. The handler
    // may be empty, so it is tested before the call.
    cs.on_load = [f = h.on_load](shell::PageLoadKind k, const std::string& u) {
      if (f) f(k == shell::PageLoadKind::Finished, u);
    };
    cs.on_title = h.on_title;
    return app_.add_child_view("main", std::move(cs));
  }
  // Success says only that the view was found and fn was run on it; the outcome of a navigation or
  // script is not reported here.
  template <class F>
  Status with_view(F fn) {
    auto v = app_.child_view(kLabel);
    if (!v) return Err("webview not found");
    fn(*v);
    return {};
  }
  Status navigate(const std::string& url) override {
    return with_view([&](const shell::ChildView& v) { v.navigate(url); });
  }
  // Does its own lookup because with_view can pass back a status but no value.
  Result<std::string> current_url() override {
    auto v = app_.child_view(kLabel);
    if (!v) return Err("webview not found");
    return v->url();
  }
  Status set_bounds(const Placement& at) override {
    return with_view(
        [&](const shell::ChildView& v) { v.set_bounds(at.x, at.y, at.width, at.height); });
  }
  Status show() override {
    return with_view([](const shell::ChildView& v) { v.show(); });
  }
  Status hide() override {
    return with_view([](const shell::ChildView& v) { v.hide(); });
  }
  Status close() override {
    return with_view([](const shell::ChildView& v) { v.close(); });
  }
  Status reload() override {
    return with_view([](const shell::ChildView& v) { v.reload(); });
  }
  Status eval(const std::string& script) override {
    return with_view([&](const shell::ChildView& v) { v.eval(script); });
  }
  void emit_to_main(const std::string& event, const Json& payload) override {
    app_.emit_to("main", event, payload);
  }

 private:
  // Held by reference, so the app must outlive this host.
  shell::App& app_;
};

}  // namespace

std::shared_ptr<EmbedHost> make_shell_embed_host(shell::App& app) {
  return std::make_shared<ShellEmbed>(app);
}

}  // namespace orvanta::imports
