// Monitor, cursor and webview geometry queries. Positions and sizes are in device pixels, as
// the other window queries give them; GDK works in logical units, scaled here.
#include <nlohmann/json.hpp>

#include "app/shell/shell_internal.h"

namespace orvanta::shell {
namespace {

Json monitor_json(GdkMonitor* m) {
  if (!m) return Json(nullptr);
  int s = gdk_monitor_get_scale_factor(m);
  GdkRectangle g, w;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &w);
  const char* model = gdk_monitor_get_model(m);
  auto rect = [s](const GdkRectangle& r) {
    return Json{{"position", {{"x", r.x * s}, {"y", r.y * s}}},
                {"size", {{"width", r.width * s}, {"height", r.height * s}}}};
  };
  Json out = rect(g);
  out["name"] = model ? Json(model) : Json(nullptr);
  out["scaleFactor"] = s;
  out["workArea"] = rect(w);
  return out;
}

GdkMonitor* monitor_at_device_point(GdkDisplay* d, double x, double y) {
  for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    int s = gdk_monitor_get_scale_factor(m);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    if (x >= g.x * s && y >= g.y * s && x < (g.x + g.width) * s && y < (g.y + g.height) * s)
      return m;
  }
  return nullptr;
}

}  // namespace

void register_screen_operations(ShellWindows windows, std::map<std::string, Operation>& ops) {
  auto w = std::make_shared<ShellWindows>(std::move(windows));
  auto display = [] { return gdk_display_get_default(); };
  auto target = [w](const OpCall& c) {
    return w->window(arg_string(c.args, "label").value_or(c.window_label));
  };

  ops["plugin:window|current_monitor"] = [target, display](const OpCall& c, OpReply reply) {
    GtkWidget* win = target(c);
    if (!win) return reply(CommandResult::error("window not found"));
    if (!gtk_widget_get_realized(win)) gtk_widget_realize(win);
    GdkWindow* gw = gtk_widget_get_window(win);
    reply(CommandResult(
        monitor_json(gw ? gdk_display_get_monitor_at_window(display(), gw) : nullptr)));
  };
  ops["plugin:window|primary_monitor"] = [display](const OpCall&, OpReply reply) {
    reply(CommandResult(monitor_json(gdk_display_get_primary_monitor(display()))));
  };
  ops["plugin:window|available_monitors"] = [display](const OpCall&, OpReply reply) {
    Json out = Json::array();
    GdkDisplay* d = display();
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i)
      out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
    reply(CommandResult(out));
  };
  ops["plugin:window|monitor_from_point"] = [display](const OpCall& c, OpReply reply) {
    auto x = arg_number(c.args, "x"), y = arg_number(c.args, "y");
    if (!x || !y) return reply(CommandResult::error("a point needs x and y"));
    reply(CommandResult(monitor_json(monitor_at_device_point(display(), *x, *y))));
  };
  ops["plugin:window|cursor_position"] = [display](const OpCall&, OpReply reply) {
    GdkDisplay* d = display();
    GdkSeat* seat = gdk_display_get_default_seat(d);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return reply(CommandResult::error("there is no pointer"));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
    int s = m ? gdk_monitor_get_scale_factor(m) : 1;
    reply(CommandResult(Json{{"x", x * s}, {"y", y * s}}));
  };
  // Activities and scenes belong to mobile systems: a desktop window has neither.
  ops["plugin:window|activity_name"] = [](const OpCall&, OpReply reply) {
    reply(CommandResult(Json(nullptr)));
  };
  ops["plugin:window|scene_identifier"] = [](const OpCall&, OpReply reply) {
    reply(CommandResult(Json(nullptr)));
  };

  auto view_of = [w](const OpCall& c) {
    return w->view(arg_string(c.args, "label").value_or(c.webview_label));
  };
  ops["plugin:webview|webview_position"] = [view_of](const OpCall& c, OpReply reply) {
    WebKitWebView* v = view_of(c);
    if (!v) return reply(CommandResult::error("webview not found"));
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(v));
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(v), top, 0, 0, &x, &y);
    int s = gtk_widget_get_scale_factor(GTK_WIDGET(v));
    reply(CommandResult(Json{{"x", x * s}, {"y", y * s}}));
  };
  ops["plugin:webview|webview_size"] = [view_of](const OpCall& c, OpReply reply) {
    WebKitWebView* v = view_of(c);
    if (!v) return reply(CommandResult::error("webview not found"));
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(v), &a);
    int s = gtk_widget_get_scale_factor(GTK_WIDGET(v));
    reply(CommandResult(Json{{"width", a.width * s}, {"height", a.height * s}}));
  };
}

}  // namespace orvanta::shell
