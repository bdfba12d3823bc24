// Monitor, cursor and webview geometry queries. Positions and sizes are in device pixels, as
// the other window queries give them; GDK works in logical units, scaled here.
#include <nlohmann/json.hpp>

#include "app/shell/shell_internal.h"

namespace orvanta::shell {
namespace {

// A null monitor gives JSON null, so callers can pass a lookup's result straight in.
Json monitor_json(GdkMonitor* m) {
  if (!m) return Json(nullptr);
  int s = gdk_monitor_get_scale_factor(m);
  GdkRectangle g, w;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &w);
  const char* model = gdk_monitor_get_model(m);
  // Multiplies by this monitor's own scale: x 1920 and width 1280 at scale 2 become 3840 and 2560.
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

// Compares the point with each monitor's bounds scaled by that monitor's factor. The right and
// bottom edges are exclusive: with two monitors 1920 wide side by side at scale 1, x 1920 belongs
// to the second. A point outside them gives null; where scaled bounds overlap, the first match
// wins.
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

namespace {

using R = CommandResult;

GdkDisplay* display() { return gdk_display_get_default(); }

R current_monitor(const ShellWindows& w, const OpCall& c) {
  // The "label" argument names the window; without it the caller's own window is meant.
  GtkWidget* win = w.window(arg_string(c.args, "label").value_or(c.window_label));
  if (!win) return R::error("window not found");
  // A window that was not shown yet has no GdkWindow to look up. Realizing it creates one without
  // showing it.
  if (!gtk_widget_get_realized(win)) gtk_widget_realize(win);
  GdkWindow* gw = gtk_widget_get_window(win);
  return R(monitor_json(gw ? gdk_display_get_monitor_at_window(display(), gw) : nullptr));
}

R primary_monitor(const ShellWindows&, const OpCall&) {
  return R(monitor_json(gdk_display_get_primary_monitor(display())));
}

R available_monitors(const ShellWindows&, const OpCall&) {
  Json out = Json::array();
  GdkDisplay* d = display();
  for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i)
    out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
  return R(out);
}

R monitor_from_point(const ShellWindows&, const OpCall& c) {
  auto x = arg_number(c.args, "x"), y = arg_number(c.args, "y");
  // Tests whether the numbers are there, not their value, so a coordinate of 0 is accepted.
  if (!x || !y) return R::error("a point needs x and y");
  return R(monitor_json(monitor_at_device_point(display(), *x, *y)));
}

R cursor_position(const ShellWindows&, const OpCall&) {
  GdkDisplay* d = display();
  GdkSeat* seat = gdk_display_get_default_seat(d);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return R::error("there is no pointer");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
  // The pointer's position comes in logical units and takes the scale of the monitor under it, or
  // 1 when no monitor is found there.
  int s = m ? gdk_monitor_get_scale_factor(m) : 1;
  return R(Json{{"x", x * s}, {"y", y * s}});
}

// Activities and scenes belong to mobile systems: a desktop window has neither.
R none(const ShellWindows&, const OpCall&) { return R(Json(nullptr)); }

R webview_position(const ShellWindows& w, const OpCall& c) {
  WebKitWebView* v = w.view(arg_string(c.args, "label").value_or(c.webview_label));
  if (!v) return R::error("webview not found");
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(v));
  int x = 0, y = 0;
  // Maps the view's own corner (0, 0) into its toplevel, so the answer is relative to the window
  // and not to the screen.
  gtk_widget_translate_coordinates(GTK_WIDGET(v), top, 0, 0, &x, &y);
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(v));
  return R(Json{{"x", x * s}, {"y", y * s}});
}

R webview_size(const ShellWindows& w, const OpCall& c) {
  WebKitWebView* v = w.view(arg_string(c.args, "label").value_or(c.webview_label));
  if (!v) return R::error("webview not found");
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(v), &a);
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(v));
  return R(Json{{"width", a.width * s}, {"height", a.height * s}});
}

// One operation: its full key and the function that answers it. The functions share one signature
// so that a single loop can register them.
struct ScreenRow {
  const char* key;
  R (*run)(const ShellWindows&, const OpCall&);
};

constexpr ScreenRow kScreenRows[] = {
    {"plugin:window|current_monitor", current_monitor},
    {"plugin:window|primary_monitor", primary_monitor},
    {"plugin:window|available_monitors", available_monitors},
    {"plugin:window|monitor_from_point", monitor_from_point},
    {"plugin:window|cursor_position", cursor_position},
    {"plugin:window|activity_name", none},
    {"plugin:window|scene_identifier", none},
    {"plugin:webview|webview_position", webview_position},
    {"plugin:webview|webview_size", webview_size},
};

}  // namespace

void register_screen_operations(ShellWindows windows, std::map<std::string, Operation>& ops) {
  // The operations outlive this call, so the lambdas share one heap copy of the lookups. Assigning
  // through ops[...] replaces an operation already stored under the same key.
  auto w = std::make_shared<ShellWindows>(std::move(windows));
  for (const auto& row : kScreenRows)
    ops[row.key] = [w, run = row.run](const OpCall& c, OpReply reply) { reply(run(*w, c)); };
}

}  // namespace orvanta::shell
