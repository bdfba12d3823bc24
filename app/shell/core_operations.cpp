// Built-in operations of the core groups. Window operations act on the window named by the
// "label" argument, or on the caller's own window.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/core/paths.h"
#include "app/shell/app_impl.h"
#include "app/shell/shell_internal.h"

namespace orvanta::shell {
namespace {

// The remote pages of import windows may emit only these, and only to native listeners.
constexpr std::string_view kImportEvents[] = {"web-page-extract", "web-page-challenge",
                                              "quizlet-text", "quizlet-challenge"};

Result<std::filesystem::path> base_directory(const std::string& name, const std::string& id) {
  namespace fs = std::filesystem;
  auto special = [](GUserDirectory d) -> Result<fs::path> {
    const char* p = g_get_user_special_dir(d);
    if (!p || !*p) return Err("this desktop has no such directory");
    return fs::path(p);
  };
  auto plain = [](const char* p) -> Result<fs::path> {
    if (!p || !*p) return Err("this desktop has no such directory");
    return fs::path(p);
  };
  auto join = [](Result<fs::path> r, const fs::path& tail) -> Result<fs::path> {
    if (!r) return r;
    return *r / tail;
  };
  fs::path home = home_dir();
  Result<fs::path> out = Err("unknown base directory " + name);
  if (name == "audio")
    out = special(G_USER_DIRECTORY_MUSIC);
  else if (name == "cache")
    out = plain(g_get_user_cache_dir());
  else if (name == "config")
    out = plain(g_get_user_config_dir());
  else if (name == "data" || name == "localData")
    out = plain(g_get_user_data_dir());
  else if (name == "desktop")
    out = special(G_USER_DIRECTORY_DESKTOP);
  else if (name == "document")
    out = special(G_USER_DIRECTORY_DOCUMENTS);
  else if (name == "download")
    out = special(G_USER_DIRECTORY_DOWNLOAD);
  else if (name == "picture")
    out = special(G_USER_DIRECTORY_PICTURES);
  else if (name == "public")
    out = special(G_USER_DIRECTORY_PUBLIC_SHARE);
  else if (name == "template")
    out = special(G_USER_DIRECTORY_TEMPLATES);
  else if (name == "video")
    out = special(G_USER_DIRECTORY_VIDEOS);
  else if (name == "home")
    out =
        home.empty() ? Result<fs::path>(Err("there is no home directory")) : Result<fs::path>(home);
  else if (name == "temp")
    out = plain(g_get_tmp_dir());
  else if (name == "runtime") {
    const char* r = std::getenv("XDG_RUNTIME_DIR");
    out = r && *r == '/' ? Result<fs::path>(fs::path(r))
                         : Result<fs::path>(Err("there is no runtime directory"));
  } else if (name == "font")
    out = join(plain(g_get_user_data_dir()), "fonts");
  else if (name == "executable")
    out = home.empty() ? Result<fs::path>(Err("there is no home directory"))
                       : Result<fs::path>(home / ".local/bin");
  else if (name == "resource") {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
      buf[n] = 0;
      out = fs::path(buf).parent_path();
    } else {
      out = Err("the executable's path is unknown");
    }
  } else if (name == "appConfig")
    out = join(plain(g_get_user_config_dir()), id);
  else if (name == "appData" || name == "appLocalData")
    out = join(plain(g_get_user_data_dir()), id);
  else if (name == "appCache")
    out = join(plain(g_get_user_cache_dir()), id);
  else if (name == "appLog")
    out = join(plain(g_get_user_data_dir()), fs::path(id) / "logs");
  if (!out && out.error() == "this desktop has no such directory")
    return Err("the base directory " + name + " is not available");
  return out;
}

}  // namespace

void App::Impl::register_builtin_operations() {
  auto& ops = operations;
  auto value = [](Json v) {
    return [v](const OpCall&, OpReply reply) { reply(CommandResult(v)); };
  };
  const auto& cfg = app->ctx_.config;
  ops["plugin:app|name"] = value(cfg.product_name);
  ops["plugin:app|version"] = value(cfg.version);
  ops["plugin:app|identifier"] = value(cfg.identifier);
  ops["plugin:app|shell_version"] = value(OV_SHELL_VERSION);
  ops["plugin:app|supports_multiple_windows"] = value(true);
  ops["plugin:app|bundle_type"] = [](const OpCall&, OpReply reply) {
    const char* appimage = std::getenv("APPIMAGE");
    reply(CommandResult(appimage && *appimage ? Json("appimage") : Json(nullptr)));
  };
  ops["plugin:app|register_listener"] = value(nullptr);
  ops["plugin:app|remove_listener"] = value(nullptr);

  ops["plugin:event|listen"] = [this](const OpCall& c, OpReply reply) {
    std::string event = arg_text(c.args, "event");
    if (event.empty()) return reply(CommandResult::error("an event name is required"));
    ViewRec* r = rec(c.webview_label);
    if (!r) return reply(CommandResult::error("webview not found"));
    ++r->listened[event];
    reply(CommandResult());
  };
  ops["plugin:event|unlisten"] = [this](const OpCall& c, OpReply reply) {
    std::string event = arg_text(c.args, "event");
    if (event.empty()) return reply(CommandResult::error("an event name is required"));
    ViewRec* r = rec(c.webview_label);
    if (!r) return reply(CommandResult::error("webview not found"));
    auto it = r->listened.find(event);
    if (it != r->listened.end() && --it->second <= 0) r->listened.erase(it);
    reply(CommandResult());
  };
  ops["plugin:event|emit"] = [this](const OpCall& c, OpReply reply) {
    std::string event = arg_text(c.args, "event");
    if (event.empty()) return reply(CommandResult::error("an event name is required"));
    Json payload = c.args.is_object() && c.args.contains("payload") ? c.args["payload"] : Json();
    if (!c.origin.local) {
      bool import_event = false;
      for (auto e : kImportEvents) import_event |= e == event;
      if (!import_event) return reply(CommandResult::error("event " + event + " is not allowed"));
      notify_native(c.window_label, event, payload);
      return reply(CommandResult());
    }
    notify_native(c.window_label, event, payload);
    app->emit(event, payload);
    reply(CommandResult());
  };
  ops["plugin:event|emit_to"] = [this](const OpCall& c, OpReply reply) {
    std::string event = arg_text(c.args, "event");
    std::string target = arg_text(c.args, "target");
    if (event.empty() || target.empty())
      return reply(CommandResult::error("an event name and a target are required"));
    Json payload = c.args.is_object() && c.args.contains("payload") ? c.args["payload"] : Json();
    notify_native(target, event, payload);
    app->emit_to(target, event, payload);
    reply(CommandResult());
  };

  auto window_op = [this](std::function<Json(ViewRec*)> fn) {
    return [this, fn](const OpCall& c, OpReply reply) {
      ViewRec* r = rec(arg_text(c.args, "label", c.window_label));
      if (!r) return reply(CommandResult::error("window not found"));
      reply(CommandResult(fn(r)));
    };
  };
  auto flag = [](bool b) { return Json(b); };
  ops["plugin:window|show"] = window_op([](ViewRec* r) {
    gtk_widget_show(r->window);
    return Json();
  });
  ops["plugin:window|set_focus"] = window_op([](ViewRec* r) {
    if (gtk_widget_get_visible(r->window)) gtk_window_present(GTK_WINDOW(r->window));
    return Json();
  });
  ops["plugin:window|is_visible"] =
      window_op([flag](ViewRec* r) { return flag(gtk_widget_get_visible(r->window)); });
  ops["plugin:window|is_fullscreen"] =
      window_op([flag](ViewRec* r) { return flag(r->fullscreen); });
  ops["plugin:window|is_minimized"] = window_op([flag](ViewRec* r) { return flag(r->minimized); });
  ops["plugin:window|is_maximized"] = window_op(
      [flag](ViewRec* r) { return flag(gtk_window_is_maximized(GTK_WINDOW(r->window))); });
  ops["plugin:window|is_focused"] =
      window_op([flag](ViewRec* r) { return flag(gtk_window_is_active(GTK_WINDOW(r->window))); });
  ops["plugin:window|is_decorated"] = window_op(
      [flag](ViewRec* r) { return flag(gtk_window_get_decorated(GTK_WINDOW(r->window))); });
  ops["plugin:window|is_resizable"] = window_op(
      [flag](ViewRec* r) { return flag(gtk_window_get_resizable(GTK_WINDOW(r->window))); });
  ops["plugin:window|is_closable"] = window_op(
      [flag](ViewRec* r) { return flag(gtk_window_get_deletable(GTK_WINDOW(r->window))); });
  ops["plugin:window|is_maximizable"] = window_op(
      [flag](ViewRec* r) { return flag(gtk_window_get_resizable(GTK_WINDOW(r->window))); });
  // Window managers offer minimising for normal windows, not for dialogs and utility windows.
  ops["plugin:window|is_minimizable"] = window_op([flag](ViewRec* r) {
    return flag(gtk_window_get_type_hint(GTK_WINDOW(r->window)) == GDK_WINDOW_TYPE_HINT_NORMAL);
  });
  ops["plugin:window|is_enabled"] =
      window_op([flag](ViewRec* r) { return flag(gtk_widget_get_sensitive(r->window)); });
  ops["plugin:window|is_always_on_top"] = window_op([flag](ViewRec* r) { return flag(r->above); });
  ops["plugin:window|title"] =
      window_op([](ViewRec* r) { return Json(gtk_window_get_title(GTK_WINDOW(r->window)) ?: ""); });
  ops["plugin:window|scale_factor"] =
      window_op([](ViewRec* r) { return Json(gtk_widget_get_scale_factor(r->window)); });
  auto size_json = [](int w, int h, int scale) {
    return Json{{"width", w * scale}, {"height", h * scale}};
  };
  // Inner: the window's content area; outer: with the frame the window manager draws around it.
  ops["plugin:window|inner_size"] = window_op([size_json](ViewRec* r) {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(r->window), &w, &h);
    return size_json(w, h, gtk_widget_get_scale_factor(r->window));
  });
  auto frame = [](ViewRec* r) {
    GdkRectangle f{0, 0, 0, 0};
    if (GdkWindow* gw = gtk_widget_get_window(r->window)) gdk_window_get_frame_extents(gw, &f);
    return f;
  };
  ops["plugin:window|outer_size"] = window_op([size_json, frame](ViewRec* r) {
    GdkRectangle f = frame(r);
    return size_json(f.width, f.height, gtk_widget_get_scale_factor(r->window));
  });
  ops["plugin:window|inner_position"] = window_op([](ViewRec* r) {
    int x = 0, y = 0;
    if (GdkWindow* gw = gtk_widget_get_window(r->window)) gdk_window_get_origin(gw, &x, &y);
    int s = gtk_widget_get_scale_factor(r->window);
    return Json{{"x", x * s}, {"y", y * s}};
  });
  ops["plugin:window|outer_position"] = window_op([frame](ViewRec* r) {
    GdkRectangle f = frame(r);
    int s = gtk_widget_get_scale_factor(r->window);
    return Json{{"x", f.x * s}, {"y", f.y * s}};
  });
  ops["plugin:window|theme"] = window_op([](ViewRec*) {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return Json(dark ? "dark" : "light");
  });
  ops["plugin:window|internal_toggle_maximize"] = window_op([](ViewRec* r) {
    if (gtk_window_is_maximized(GTK_WINDOW(r->window)))
      gtk_window_unmaximize(GTK_WINDOW(r->window));
    else
      gtk_window_maximize(GTK_WINDOW(r->window));
    return Json();
  });
  ops["plugin:window|get_all_windows"] = [this](const OpCall&, OpReply reply) {
    Json out = Json::array();
    for (auto& [l, r] : views) out.push_back(r->window_label);
    reply(CommandResult(out));
  };
  ops["plugin:webview|get_all_webviews"] = [this](const OpCall&, OpReply reply) {
    Json out = Json::array();
    for (auto& [l, r] : views)
      out.push_back(Json{{"label", r->label}, {"windowLabel", r->window_label}});
    reply(CommandResult(out));
  };
  ops["plugin:webview|internal_toggle_devtools"] = [this](const OpCall& c, OpReply reply) {
    ViewRec* r = rec(c.webview_label);
    if (!r) return reply(CommandResult::error("webview not found"));
    WebKitSettings* s = webkit_web_view_get_settings(r->view);
    if (!webkit_settings_get_enable_developer_extras(s))
      return reply(CommandResult::error("developer tools are off in this build"));
    webkit_web_inspector_show(webkit_web_view_get_inspector(r->view));
    reply(CommandResult());
  };

  namespace fs = std::filesystem;
  auto path_op = [](std::function<Json(const fs::path&)> fn) {
    return [fn](const OpCall& c, OpReply reply) {
      reply(CommandResult(fn(fs::path(arg_text(c.args, "path")))));
    };
  };
  ops["plugin:path|basename"] =
      path_op([](const fs::path& p) { return Json(p.filename().string()); });
  ops["plugin:path|dirname"] =
      path_op([](const fs::path& p) { return Json(p.parent_path().string()); });
  ops["plugin:path|extname"] = path_op([](const fs::path& p) {
    std::string e = p.extension().string();
    return Json(e.empty() ? e : e.substr(1));
  });
  ops["plugin:path|is_absolute"] = path_op([](const fs::path& p) { return Json(p.is_absolute()); });
  ops["plugin:path|normalize"] =
      path_op([](const fs::path& p) { return Json(p.lexically_normal().string()); });
  // Like a shell's cd through each part in turn, from the working directory.
  ops["plugin:path|resolve"] = [](const OpCall& c, OpReply reply) {
    std::error_code ec;
    fs::path out = fs::current_path(ec);
    if (c.args.is_object() && c.args.contains("paths") && c.args["paths"].is_array())
      for (const auto& part : c.args["paths"])
        if (part.is_string() && !part.get<std::string>().empty()) out /= part.get<std::string>();
    std::string text = out.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    reply(CommandResult(Json(text)));
  };
  // Base directories by name, from the XDG rules; "app…" ones end in the app's identifier.
  ops["plugin:path|resolve_directory"] = [this](const OpCall& c, OpReply reply) {
    std::string name = arg_text(c.args, "directory");
    auto base = base_directory(name, app->ctx_.config.identifier);
    if (!base) return reply(CommandResult::error(base.error()));
    fs::path out = *base;
    std::string rest = arg_text(c.args, "path");
    if (!rest.empty()) {
      fs::path p(rest);
      if (p.is_absolute())
        return reply(CommandResult::error("the path must be relative to the directory"));
      for (const auto& part : p)
        if (part == "..")
          return reply(CommandResult::error("the path must stay inside the directory"));
      out /= p;
    }
    reply(CommandResult(Json(out.lexically_normal().string())));
  };
  ops["plugin:path|join"] = [](const OpCall& c, OpReply reply) {
    fs::path out;
    if (c.args.is_object() && c.args.contains("paths") && c.args["paths"].is_array())
      for (const auto& part : c.args["paths"])
        if (part.is_string()) out /= part.get<std::string>();
    reply(CommandResult(Json(out.string())));
  };

  ShellWindows windows;
  windows.window = [this](const std::string& l) -> GtkWidget* {
    ViewRec* r = rec(l);
    return r ? r->window : nullptr;
  };
  windows.view = [this](const std::string& l) -> WebKitWebView* {
    ViewRec* r = rec(l);
    return r ? r->view : nullptr;
  };
  windows.menu_box = [this](const std::string& l) -> GtkBox* {
    ViewRec* r = rec(l);
    return r && r->box ? GTK_BOX(r->box) : nullptr;
  };
  windows.labels = [this] {
    std::vector<std::string> out;
    for (auto& [l, r] : views) out.push_back(l);
    return out;
  };
  windows.focused_label = [this]() -> std::string {
    for (auto& [l, r] : views)
      if (gtk_window_is_active(GTK_WINDOW(r->window))) return l;
    return "main";
  };
  register_resource_operations(*app, windows, ops);
  register_screen_operations(windows, ops);
}
}  // namespace orvanta::shell
