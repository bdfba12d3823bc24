// The operations of the core groups, one row each: the app's details, events, window queries
// and the webviews; the paths and the resource table register their own. Window operations act
// on the window named by the "label" argument, or on the caller's own window.
#include <nlohmann/json.hpp>

#include "app/shell/app_impl.h"
#include "app/shell/shell_internal.h"

namespace orvanta::shell {
namespace {

using R = CommandResult;
using Impl = App::Impl;

// The remote pages of import windows may emit only these, and only to native listeners.
constexpr std::string_view kImportEvents[] = {"web-page-extract", "web-page-challenge",
                                              "quizlet-text", "quizlet-challenge"};

// ---- app ----

R app_name(Impl& impl, const OpCall&) { return R(impl.app->context().config.product_name); }
R app_version(Impl& impl, const OpCall&) { return R(impl.app->context().config.version); }
R app_identifier(Impl& impl, const OpCall&) { return R(impl.app->context().config.identifier); }
R app_shell_version(Impl&, const OpCall&) { return R(OV_SHELL_VERSION); }
R app_supports_multiple_windows(Impl&, const OpCall&) { return R(true); }
// The AppImage runtime sets APPIMAGE to the path of the image. Unset and empty both answer null.
R app_bundle_type(Impl&, const OpCall&) {
  const char* appimage = std::getenv("APPIMAGE");
  return R(appimage && *appimage ? Json("appimage") : Json(nullptr));
}
// Serves the rows whose calls need an answer but no work here, register_listener and
// remove_listener.
R nothing(Impl&, const OpCall&) { return R(nullptr); }

// ---- events ----

R event_listen(Impl& impl, const OpCall& c) {
  std::string event = arg_text(c.args, "event");
  if (event.empty()) return R::error("an event name is required");
  ViewRec* r = impl.rec(c.webview_label);
  if (!r) return R::error("webview not found");
  // The first listen creates the entry at zero and raises it to 1.
  ++r->listened[event];
  return R();
}

// Undoes one listen. An event that was not listened to is no error, and an entry reaching zero is
// erased, so the map holds only events with a listener.
R event_unlisten(Impl& impl, const OpCall& c) {
  std::string event = arg_text(c.args, "event");
  if (event.empty()) return R::error("an event name is required");
  ViewRec* r = impl.rec(c.webview_label);
  if (!r) return R::error("webview not found");
  auto it = r->listened.find(event);
  if (it != r->listened.end() && --it->second <= 0) r->listened.erase(it);
  return R();
}

// A missing payload becomes JSON null. The object test comes first because the arguments may be
// another kind of JSON value, which has no keys to read.
Json payload_arg(const Json& args) {
  return args.is_object() && args.contains("payload") ? args["payload"] : Json();
}

// A local page's event goes to the native listeners and then out through the application's emit. A
// remote page stops after the first step, and only with a name from kImportEvents, so its events
// do not reach other pages through here.
R event_emit(Impl& impl, const OpCall& c) {
  std::string event = arg_text(c.args, "event");
  if (event.empty()) return R::error("an event name is required");
  Json payload = payload_arg(c.args);
  if (!c.origin.local) {
    bool import_event = false;
    // The comparison binds tighter than the |=, so the flag becomes true at the first equal name
    // and stays so.
    for (auto e : kImportEvents) import_event |= e == event;
    if (!import_event) return R::error("event " + event + " is not allowed");
    impl.notify_native(c.window_label, event, payload);
    return R();
  }
  impl.notify_native(c.window_label, event, payload);
  impl.app->emit(event, payload);
  return R();
}

// Native listeners get the target's label here, where event_emit gives them the caller's window.
R event_emit_to(Impl& impl, const OpCall& c) {
  std::string event = arg_text(c.args, "event");
  std::string target = arg_text(c.args, "target");
  if (event.empty() || target.empty()) return R::error("an event name and a target are required");
  Json payload = payload_arg(c.args);
  impl.notify_native(target, event, payload);
  impl.app->emit_to(target, event, payload);
  return R();
}

// ---- windows ----

// A row's body over the window that "label" names.
template <Json (*F)(ViewRec*)>
R on_window(Impl& impl, const OpCall& c) {
  // Without a "label" argument the call acts on the caller's own window. F is a template
  // parameter, so each instance, such as on_window<window_show>, is a plain function that fits the
  // pointer in CoreRow.
  ViewRec* r = impl.rec(arg_text(c.args, "label", c.window_label));
  if (!r) return R::error("window not found");
  return R(F(r));
}

GtkWindow* gtk_window(ViewRec* r) { return GTK_WINDOW(r->window); }
// GTK measures in logical pixels; the sizes and positions below are multiplied by this factor to
// answer in device pixels.
int scale(ViewRec* r) { return gtk_widget_get_scale_factor(r->window); }

Json window_show(ViewRec* r) {
  gtk_widget_show(r->window);
  return Json();
}
Json window_set_focus(ViewRec* r) {
  // Presenting a hidden window would also show it, so focus is asked for only when the window is
  // already visible.
  if (gtk_widget_get_visible(r->window)) gtk_window_present(gtk_window(r));
  return Json();
}
Json window_is_visible(ViewRec* r) { return Json(bool(gtk_widget_get_visible(r->window))); }
// This state, like the minimized and above flags, is read from the record and not from GTK, so it
// is only as current as the code that keeps the record.
Json window_is_fullscreen(ViewRec* r) { return Json(r->fullscreen); }
Json window_is_minimized(ViewRec* r) { return Json(r->minimized); }
Json window_is_maximized(ViewRec* r) { return Json(bool(gtk_window_is_maximized(gtk_window(r)))); }
Json window_is_focused(ViewRec* r) { return Json(bool(gtk_window_is_active(gtk_window(r)))); }
Json window_is_decorated(ViewRec* r) { return Json(bool(gtk_window_get_decorated(gtk_window(r)))); }
// Maximising is offered wherever resizing is.
Json window_is_resizable(ViewRec* r) { return Json(bool(gtk_window_get_resizable(gtk_window(r)))); }
Json window_is_closable(ViewRec* r) { return Json(bool(gtk_window_get_deletable(gtk_window(r)))); }
// Window managers offer minimising for normal windows, not for dialogs and utility windows.
Json window_is_minimizable(ViewRec* r) {
  return Json(gtk_window_get_type_hint(gtk_window(r)) == GDK_WINDOW_TYPE_HINT_NORMAL);
}
Json window_is_enabled(ViewRec* r) { return Json(bool(gtk_widget_get_sensitive(r->window))); }
Json window_is_always_on_top(ViewRec* r) { return Json(r->above); }
// A window without a title gives a null pointer, which becomes an empty string.
Json window_title(ViewRec* r) { return Json(gtk_window_get_title(gtk_window(r)) ?: ""); }
Json window_scale_factor(ViewRec* r) { return Json(scale(r)); }

// Turns a logical size into device pixels: 800 by 600 at scale 2 answers 1600 by 1200.
Json size_json(int w, int h, int scale) {
  return Json{{"width", w * scale}, {"height", h * scale}};
}
// Inner: the window's content area; outer: with the frame the window manager draws around it.
GdkRectangle frame(ViewRec* r) {
  // A window not yet realized has no GdkWindow, and the rectangle then stays all zero, so the
  // outer size and position answer zeros and not an error.
  GdkRectangle f{0, 0, 0, 0};
  if (GdkWindow* gw = gtk_widget_get_window(r->window)) gdk_window_get_frame_extents(gw, &f);
  return f;
}
Json window_inner_size(ViewRec* r) {
  int w = 0, h = 0;
  gtk_window_get_size(gtk_window(r), &w, &h);
  return size_json(w, h, scale(r));
}
Json window_outer_size(ViewRec* r) {
  GdkRectangle f = frame(r);
  return size_json(f.width, f.height, scale(r));
}
Json window_inner_position(ViewRec* r) {
  int x = 0, y = 0;
  // The origin is in root window coordinates. As in frame(), an unrealized window answers 0, 0.
  if (GdkWindow* gw = gtk_widget_get_window(r->window)) gdk_window_get_origin(gw, &x, &y);
  int s = scale(r);
  return Json{{"x", x * s}, {"y", y * s}};
}
Json window_outer_position(ViewRec* r) {
  GdkRectangle f = frame(r);
  int s = scale(r);
  return Json{{"x", f.x * s}, {"y", f.y * s}};
}
// Reads the GTK setting shared by the whole process, so the answer is the same for each window;
// the record serves only to fit on_window.
Json window_theme(ViewRec*) {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return Json(dark ? "dark" : "light");
}
Json window_internal_toggle_maximize(ViewRec* r) {
  // Asks GTK for the state at the moment of the call, so a maximize made through the window
  // manager is toggled back correctly.
  if (gtk_window_is_maximized(gtk_window(r)))
    gtk_window_unmaximize(gtk_window(r));
  else
    gtk_window_maximize(gtk_window(r));
  return Json();
}

R window_get_all_windows(Impl& impl, const OpCall&) {
  Json out = Json::array();
  // Gives the window's label from each view record, not the map's key.
  for (auto& [l, r] : impl.views) out.push_back(r->window_label);
  return R(out);
}

// ---- webviews ----

R webview_get_all_webviews(Impl& impl, const OpCall&) {
  Json out = Json::array();
  for (auto& [l, r] : impl.views)
    out.push_back(Json{{"label", r->label}, {"windowLabel", r->window_label}});
  return R(out);
}

R webview_internal_toggle_devtools(Impl& impl, const OpCall& c) {
  ViewRec* r = impl.rec(c.webview_label);
  if (!r) return R::error("webview not found");
  WebKitSettings* s = webkit_web_view_get_settings(r->view);
  // Developer extras are a setting of each view, so the inspector opens only where the view was
  // made with them on.
  if (!webkit_settings_get_enable_developer_extras(s))
    return R::error("developer tools are off in this build");
  webkit_web_inspector_show(webkit_web_view_get_inspector(r->view));
  return R();
}

// Ties an operation's key, "plugin:group|command", to a plain function. A function pointer, unlike
// std::function, lets the table be constexpr.
struct CoreRow {
  const char* key;
  R (*run)(Impl&, const OpCall&);
};

// Keys must be unique: registration assigns by key, so a later row with the same key would
// silently replace an earlier one. The test of these operations also expects a case for each new
// row.
constexpr CoreRow kCoreRows[] = {
    {"plugin:app|name", app_name},
    {"plugin:app|version", app_version},
    {"plugin:app|identifier", app_identifier},
    {"plugin:app|shell_version", app_shell_version},
    {"plugin:app|supports_multiple_windows", app_supports_multiple_windows},
    {"plugin:app|bundle_type", app_bundle_type},
    {"plugin:app|register_listener", nothing},
    {"plugin:app|remove_listener", nothing},
    // events
    {"plugin:event|listen", event_listen},
    {"plugin:event|unlisten", event_unlisten},
    {"plugin:event|emit", event_emit},
    {"plugin:event|emit_to", event_emit_to},
    // windows
    {"plugin:window|show", on_window<window_show>},
    {"plugin:window|set_focus", on_window<window_set_focus>},
    {"plugin:window|is_visible", on_window<window_is_visible>},
    {"plugin:window|is_fullscreen", on_window<window_is_fullscreen>},
    {"plugin:window|is_minimized", on_window<window_is_minimized>},
    {"plugin:window|is_maximized", on_window<window_is_maximized>},
    {"plugin:window|is_focused", on_window<window_is_focused>},
    {"plugin:window|is_decorated", on_window<window_is_decorated>},
    {"plugin:window|is_resizable", on_window<window_is_resizable>},
    {"plugin:window|is_closable", on_window<window_is_closable>},
    {"plugin:window|is_maximizable", on_window<window_is_resizable>},
    {"plugin:window|is_minimizable", on_window<window_is_minimizable>},
    {"plugin:window|is_enabled", on_window<window_is_enabled>},
    {"plugin:window|is_always_on_top", on_window<window_is_always_on_top>},
    {"plugin:window|title", on_window<window_title>},
    {"plugin:window|scale_factor", on_window<window_scale_factor>},
    {"plugin:window|inner_size", on_window<window_inner_size>},
    {"plugin:window|outer_size", on_window<window_outer_size>},
    {"plugin:window|inner_position", on_window<window_inner_position>},
    {"plugin:window|outer_position", on_window<window_outer_position>},
    {"plugin:window|theme", on_window<window_theme>},
    {"plugin:window|internal_toggle_maximize", on_window<window_internal_toggle_maximize>},
    {"plugin:window|get_all_windows", window_get_all_windows},
    // webviews
    {"plugin:webview|get_all_webviews", webview_get_all_webviews},
    {"plugin:webview|internal_toggle_devtools", webview_internal_toggle_devtools},
};

}  // namespace

void App::Impl::register_builtin_operations() {
  for (const auto& row : kCoreRows)
    operations[row.key] = [this, run = row.run](const OpCall& c, OpReply reply) {
      reply(run(*this, c));
    };
  register_path_operations(*app, operations);

  // Gives the other operation groups access to windows by label without the record type. Each
  // function searches views anew when called, so a closed window comes back as null and not as an
  // old pointer. All of them are set before the struct is handed on below.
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
    // Null both for an unknown label and for a window that has no box.
    return r && r->box ? GTK_BOX(r->box) : nullptr;
  };
  windows.labels = [this] {
    std::vector<std::string> out;
    for (auto& [l, r] : views) out.push_back(l);
    return out;
  };
  // The first active window wins. When none is active, as when another application has the focus,
  // the answer is "main", whether or not such a window exists.
  windows.focused_label = [this]() -> std::string {
    for (auto& [l, r] : views)
      if (gtk_window_is_active(GTK_WINDOW(r->window))) return l;
    return "main";
  };
  register_resource_operations(*app, windows, operations);
  register_screen_operations(windows, operations);
}

}  // namespace orvanta::shell
