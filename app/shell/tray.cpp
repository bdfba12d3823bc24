// The application's tray icon: its image written where the indicator reads it, and its menu.
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/shell/app_impl.h"
#include "app/shell/main_thread.h"

namespace orvanta::shell {
namespace {
// One binding per menu item, allocated in build_tray and deleted by the signal's destroy notify,
// so it lives as long as the connection it serves.
struct TrayItemBinding {
  App::Impl* impl;
  std::string id;
};
void on_tray_item(GtkMenuItem*, gpointer data) {
  auto* b = static_cast<TrayItemBinding*>(data);
  // The handler is read at the moment of the click, not when the item is made, which is why
  // build_tray may store it after the menu is built.
  if (b->impl->tray_handler) b->impl->tray_handler(*b->impl->app, b->id);
}
}  // namespace

Status App::build_tray(TrayConfig tray) {
  // The closure is mutable because the menu handler is moved out of the captured config at the
  // end.
  auto r = run_on_main_sync([this, tray = std::move(tray)]() mutable -> Status {
    namespace fs = std::filesystem;
    // Four bytes a pixel, rows without padding: a 32 by 32 image must hold exactly 4096 bytes, or
    // the pixbuf below would read past the buffer.
    if (tray.icon_rgba.size() != static_cast<size_t>(tray.width * tray.height * 4))
      return Err("the tray icon image has the wrong size");
    // The indicator takes its image from a file; when that file cannot be written the
    // installed icon is shown by name, and the app runs on.
    std::string icon_name = "tray-icon";
    fs::path dir;
    {
      // The uninstall clean-up removes it from the same place.
      dir = tray_icon_dir();
      // An empty reason means the file was written; both ways to fail fill it, and the check below
      // picks the fallback by it.
      std::string why;
      if (auto s = create_private_dirs(dir); !s) {
        why = s.error();
      } else {
        // The pixbuf borrows the pixels without copying them and has no destroy notify, so it must
        // be released while the captured config is still alive.
        GdkPixbuf* pb =
            gdk_pixbuf_new_from_data(tray.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, tray.width,
                                     tray.height, tray.width * 4, nullptr, nullptr);
        GError* err = nullptr;
        fs::path file = dir / "tray-icon.png";
        if (!gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr))
          why = err ? err->message : "cannot write the tray icon";
        if (err) g_error_free(err);
        g_object_unref(pb);
      }
      if (!why.empty()) {
        logf("shell", "tray icon file unavailable ({}); showing the icon {} by name", why,
             ctx_.config.identifier);
        icon_name = ctx_.config.identifier;
        // The empty path also tells the code below to set no theme path, so the name is looked up
        // among the installed icons.
        dir.clear();
      }
    }
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : tray.menu) {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.label.c_str());
      if (!mi) return Err("cannot create the menu item " + item.id);
      gtk_widget_set_sensitive(mi, item.enabled);
      g_signal_connect_data(
          mi, "activate", G_CALLBACK(on_tray_item), new TrayItemBinding{impl_.get(), item.id},
          [](gpointer p, GClosure*) { delete static_cast<TrayItemBinding*>(p); }, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_widget_show_all(menu);
    AppIndicator* ind = app_indicator_new(ctx_.config.identifier.c_str(), icon_name.c_str(),
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!ind) return Err("cannot create the tray icon");
    // The indicator finds the image as theme path plus name, so the name must stay the file's name
    // without ".png".
    if (!dir.empty()) app_indicator_set_icon_theme_path(ind, dir.c_str());
    app_indicator_set_icon_full(ind, icon_name.c_str(), tray.tooltip.c_str());
    app_indicator_set_title(ind, tray.tooltip.c_str());
    app_indicator_set_menu(ind, GTK_MENU(menu));
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
    impl_->tray = G_OBJECT(ind);
    impl_->tray_menu = menu;
    impl_->tray_handler = std::move(tray.on_menu_event);
    return {};
  });
  // The outer result fails when the call could not be run on the main thread; the inner Status is
  // what the closure itself returned.
  if (!r) return Err(r.error());
  return *r;
}

}  // namespace orvanta::shell
