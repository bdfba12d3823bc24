// Tray icons of the resource table: their image written where the indicator reads it, their menu.
#include <unistd.h>

#include <filesystem>

#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/shell/resource_table.h"

namespace orvanta::shell::resources {

namespace fs = std::filesystem;

// Gives the indicator a fresh image and tooltip. Only a missing icon is an error to the caller:
// when the file cannot be written, the reason is logged, the icon is shown by name and the call
// still succeeds.
Status write_tray_icon(Table& t, Tray& tray) {
  // Takes a reference of its own on the shared pixbuf, so that the one unref below fits both this
  // case and the newly made default.
  GdkPixbuf* pb = tray.icon ? GDK_PIXBUF(g_object_ref(tray.icon->pixbuf)) : nullptr;
  if (!pb) {
    auto icon = t.app->context().default_window_icon;
    if (icon.size() != 32 * 32 * 4) return Err("no icon for the tray");
    pb = pixbuf_from_rgba(Bytes(icon.begin(), icon.end()), 32, 32);
  }
  fs::path dir = tray.temp_dir;
  if (dir.empty()) {
    const char* runtime = g_get_user_runtime_dir();
    // The fallback directory may be shared by all users, so the user id in the name keeps their
    // icons apart.
    dir = fs::path(runtime && *runtime ? runtime : g_get_tmp_dir()) /
          (t.app->context().config.identifier + "-" + std::to_string(getuid()));
  }
  Status s = create_private_dirs(dir);
  // A new name each time: the desktop caches icons by name.
  std::string name = "tray-" + std::to_string(std::hash<std::string>{}(tray.id) % 100000) + "-" +
                     std::to_string(++tray.icon_serial);
  if (s) {
    GError* err = nullptr;
    fs::path file = dir / (name + ".png");
    if (!gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr))
      s = Err(err ? err->message : "cannot write the icon");
    if (err) g_error_free(err);
  }
  g_object_unref(pb);
  if (!s) {
    logf("shell", "tray {}: icon file unavailable ({}); showing the icon by name", tray.id,
         s.error());
    app_indicator_set_icon_full(tray.indicator, t.app->context().config.identifier.c_str(),
                                tray.tooltip.c_str());
    return {};
  }
  // The path goes first, so that the new name is looked up where the file was just written.
  app_indicator_set_icon_theme_path(tray.indicator, dir.c_str());
  app_indicator_set_icon_full(tray.indicator, name.c_str(), tray.tooltip.c_str());
  return {};
}

void set_tray_menu(Table& t, Tray& tray, NodePtr menu) {
  // Destroying the widget does not drop the reference taken below, so the old menu needs both
  // calls.
  if (tray.menu_widget) {
    gtk_widget_destroy(tray.menu_widget);
    g_object_unref(tray.menu_widget);
  }
  tray.menu = std::move(menu);
  // The indicator shows nothing without a menu: an empty one stands in.
  tray.menu_widget = tray.menu ? realize_shell(t, tray.menu, false) : gtk_menu_new();
  // A new GTK menu starts with a floating reference; sinking it makes this record an owner,
  // whatever the indicator does with its own reference.
  g_object_ref_sink(tray.menu_widget);
  app_indicator_set_menu(tray.indicator, GTK_MENU(tray.menu_widget));
}
}  // namespace orvanta::shell::resources
