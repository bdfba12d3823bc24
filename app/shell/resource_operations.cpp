// The resource table's operations, one row each, in the order of their groups: resources|close,
// images, menus and their items, tray icons. Each row reads its arguments and answers at once, on
// the main thread.
#include <algorithm>
#include <cmath>
#include <set>

#include "app/shell/resource_table.h"

namespace orvanta::shell {
namespace resources {
namespace {

using R = CommandResult;
R err(const std::string& e) { return R::error(e); }

// A row's body for one kind of resource: the item or tray icon that "rid" names.
template <R (*F)(MenuNode&, const Json&)>
R on_item(Table& t, const Json& a, const OpCall&) {
  auto n = t.get<MenuNode>(a, "rid", "menu item");
  if (!n) return err(n.error());
  return F(**n, a);
}
template <R (*F)(Table&, Tray&, const Json&)>
R on_tray(Table& t, const Json& a, const OpCall&) {
  auto tray = t.get<Tray>(a, "rid", "tray icon");
  if (!tray) return err(tray.error());
  return F(t, **tray, a);
}

// ---- resources ----

R resources_close(Table& t, const Json& a, const OpCall&) {
  auto n = arg_number(a, "rid");
  if (!n) return err("a resource id is required");
  auto it = t.items.find(static_cast<std::uint32_t>(*n));
  if (it == t.items.end())
    return err("resource id " + std::to_string(static_cast<long long>(*n)) + " not found");
  if (auto* tray = std::get_if<std::shared_ptr<Tray>>(&it->second)) t.trays.erase((*tray)->id);
  t.items.erase(it);
  return R();
}

// ---- images ----

R image_new(Table& t, const Json& a, const OpCall&) {
  auto rgba = byte_arg(a, "rgba");
  if (!rgba) return err(rgba.error());
  auto w = arg_number(a, "width"), h = arg_number(a, "height");
  if (!w || !h || *w < 1 || *h < 1 || *w != std::floor(*w) || *h != std::floor(*h) || *w > 16384 ||
      *h > 16384)
    return err("the image needs a whole width and height of at least 1");
  if (rgba->size() != static_cast<size_t>(*w) * static_cast<size_t>(*h) * 4)
    return err("the image's RGBA data does not match its width and height");
  auto img = std::make_shared<Image>();
  img->pixbuf = pixbuf_from_rgba(*rgba, static_cast<int>(*w), static_cast<int>(*h));
  return R(Json(t.add(img)));
}

R image_from_bytes(Table& t, const Json& a, const OpCall&) {
  auto bytes = byte_arg(a, "bytes");
  if (!bytes) return err(bytes.error());
  auto pb = decode_image(*bytes);
  if (!pb) return err("the image cannot be read: " + pb.error());
  auto img = std::make_shared<Image>();
  img->pixbuf = *pb;
  return R(Json(t.add(img)));
}

R image_from_path(Table& t, const Json& a, const OpCall&) {
  auto path = arg_string(a, "path");
  if (!path || path->empty()) return err("a path is required");
  GError* e = nullptr;
  GdkPixbuf* pb = to_rgba(gdk_pixbuf_new_from_file(path->c_str(), &e));
  std::string why = e ? e->message : "the image cannot be read";
  if (e) g_error_free(e);
  if (!pb) return err("the image cannot be read: " + why);
  auto img = std::make_shared<Image>();
  img->pixbuf = pb;
  return R(Json(t.add(img)));
}

R image_rgba(Table& t, const Json& a, const OpCall&) {
  auto img = t.get<Image>(a, "rid", "image");
  if (!img) return err(img.error());
  return R::bytes(pixbuf_rgba((*img)->pixbuf));
}

R image_size(Table& t, const Json& a, const OpCall&) {
  auto img = t.get<Image>(a, "rid", "image");
  if (!img) return err(img.error());
  return R(Json{{"width", gdk_pixbuf_get_width((*img)->pixbuf)},
                {"height", gdk_pixbuf_get_height((*img)->pixbuf)}});
}

// ---- menus ----

R menu_new(Table& t, const Json& a, const OpCall&) {
  std::string kind = arg_string(a, "kind").value_or("Menu");
  const Json opts = a.is_object() && a.contains("options") ? a["options"] : Json::object();
  auto n = make_node(t, kind, opts);
  if (!n) return err(n.error());
  return R(item_json(*n));
}

R menu_create_default(Table& t, const Json&, const OpCall&) {
  return R(item_json(default_menu(t)));
}

// The entries of "items" into the menu "rid", at `at` (at the end when none).
R add_items(Table& t, const Json& a, std::optional<size_t> at) {
  auto menu = container_arg(t, a);
  if (!menu) return err(menu.error());
  auto kids = entry_nodes(t, a);
  if (!kids) return err(kids.error());
  auto& ch = (*menu)->children;
  size_t pos = std::min(at.value_or(ch.size()), ch.size());
  // Checked before anything changes: a cycle would make every walk of the menu endless.
  for (auto& k : *kids) {
    std::set<const MenuNode*> seen;
    if (reaches(k, menu->get(), seen)) return err("a menu cannot contain itself");
  }
  for (auto& k : *kids) ch.insert(ch.begin() + static_cast<std::ptrdiff_t>(pos++), k);
  refresh(t, *menu);
  return R();
}
R menu_append(Table& t, const Json& a, const OpCall&) { return add_items(t, a, std::nullopt); }
R menu_prepend(Table& t, const Json& a, const OpCall&) { return add_items(t, a, 0); }
R menu_insert(Table& t, const Json& a, const OpCall&) {
  auto pos = arg_number(a, "position");
  if (!pos || *pos < 0) return err("a position is required");
  return add_items(t, a, static_cast<size_t>(*pos));
}

R menu_remove(Table& t, const Json& a, const OpCall&) {
  auto menu = container_arg(t, a);
  if (!menu) return err(menu.error());
  auto item = t.get<MenuNode>(a, "item", "menu item");
  if (!item) return err(item.error());
  auto& ch = (*menu)->children;
  auto it = std::find(ch.begin(), ch.end(), *item);
  if (it == ch.end()) return err("the item is not in this menu");
  ch.erase(it);
  refresh(t, *menu);
  return R();
}

R menu_remove_at(Table& t, const Json& a, const OpCall&) {
  auto menu = container_arg(t, a);
  if (!menu) return err(menu.error());
  auto pos = arg_number(a, "position");
  if (!pos || *pos < 0) return err("a position is required");
  auto& ch = (*menu)->children;
  if (static_cast<size_t>(*pos) >= ch.size()) return R(Json(nullptr));
  NodePtr gone = ch[static_cast<size_t>(*pos)];
  ch.erase(ch.begin() + static_cast<std::ptrdiff_t>(*pos));
  refresh(t, *menu);
  return R(item_json(gone));
}

R menu_items(Table& t, const Json& a, const OpCall&) {
  auto menu = container_arg(t, a);
  if (!menu) return err(menu.error());
  Json out = Json::array();
  for (const auto& c : (*menu)->children) out.push_back(item_json(c));
  return R(out);
}

R menu_get(Table& t, const Json& a, const OpCall&) {
  auto menu = container_arg(t, a);
  if (!menu) return err(menu.error());
  auto id = arg_string(a, "id");
  if (!id) return err("an item id is required");
  std::set<const MenuNode*> seen;
  auto f = find_by_id(*menu, *id, seen);
  return R(f ? item_json(*f) : Json(nullptr));
}

R menu_popup(Table& t, const Json& a, const OpCall& c) {
  auto menu = container_arg(t, a);
  if (!menu) return err(menu.error());
  std::string label = arg_string(a, "window").value_or(c.window_label);
  GtkWidget* win = t.windows.window(label);
  if (!win) return err("window not found");
  GdkWindow* gw = gtk_widget_get_window(win);
  if (!gw || !gtk_widget_get_visible(win)) return err("the window is not shown");
  if (t.popup) gtk_widget_destroy(t.popup);
  t.popup = realize_shell(t, *menu, false);
  gtk_menu_attach_to_widget(GTK_MENU(t.popup), win, nullptr);
  GdkRectangle at{0, 0, 1, 1};
  if (a.is_object() && a.contains("at") && a["at"].is_object()) {
    at.x = static_cast<int>(arg_number(a["at"], "x").value_or(0));
    at.y = static_cast<int>(arg_number(a["at"], "y").value_or(0));
  }
  gtk_menu_popup_at_rect(GTK_MENU(t.popup), gw, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                         nullptr);
  return R();
}

R menu_set_as_app_menu(Table& t, const Json& a, const OpCall&) {
  auto menu = container_arg(t, a);
  if (!menu) return err(menu.error());
  NodePtr before = std::exchange(t.app_menu, *menu);
  for (const auto& l : t.windows.labels())
    if (!t.window_menus.count(l)) show_window_menu(t, l);
  return R(before ? item_json(before) : Json(nullptr));
}

R menu_set_as_window_menu(Table& t, const Json& a, const OpCall& c) {
  auto menu = container_arg(t, a);
  if (!menu) return err(menu.error());
  std::string label = arg_string(a, "window").value_or(c.window_label);
  if (!t.windows.menu_box(label)) return err("window not found");
  NodePtr before = t.window_menus.count(label) ? t.window_menus[label] : nullptr;
  t.window_menus[label] = *menu;
  show_window_menu(t, label);
  return R(before ? item_json(before) : Json(nullptr));
}

// The macOS application object's window and help menus have no counterpart on this desktop.
R mac_only(Table& t, const Json& a, const OpCall&) {
  if (a.is_object() && a.contains("rid")) {
    auto menu = container_arg(t, a);
    if (!menu) return err(menu.error());
  }
  return R();
}

R menu_text(MenuNode& n, const Json&) { return R(Json(n.text)); }

R menu_set_text(MenuNode& n, const Json& a) {
  auto text = arg_string(a, "text");
  if (!text) return err("a text is required");
  n.text = *text;
  for (GtkWidget* w : n.widgets)
    if (GTK_IS_MENU_ITEM(w) && !GTK_IS_SEPARATOR_MENU_ITEM(w))
      gtk_menu_item_set_label(GTK_MENU_ITEM(w), n.text.c_str());
  return R();
}

R menu_is_enabled(MenuNode& n, const Json&) { return R(Json(n.enabled)); }

R menu_set_enabled(MenuNode& n, const Json& a) {
  auto on = arg_bool(a, "enabled");
  if (!on) return err("\"enabled\" must be true or false");
  n.enabled = *on;
  for (GtkWidget* w : n.widgets) gtk_widget_set_sensitive(w, n.enabled);
  return R();
}

R menu_set_accelerator(MenuNode& n, const Json& a) {
  std::string accel;
  if (auto s = arg_string(a, "accelerator")) {
    auto gtk = gtk_accelerator(*s);
    if (!gtk) return err("invalid accelerator " + *s);
    accel = *gtk;
  } else if (!(a.is_object() && a.contains("accelerator") && a["accelerator"].is_null())) {
    return err("an accelerator or null is required");
  }
  n.accelerator = accel;
  for (GtkWidget* w : n.widgets)
    if (GTK_IS_MENU_ITEM(w)) apply_accelerator(w, accel);
  return R();
}

R menu_is_checked(MenuNode& n, const Json&) {
  if (n.kind != "Check") return err("the item is not a check item");
  return R(Json(n.checked));
}

R menu_set_checked(MenuNode& n, const Json& a) {
  if (n.kind != "Check") return err("the item is not a check item");
  auto on = arg_bool(a, "checked");
  if (!on) return err("\"checked\" must be true or false");
  n.checked = *on;
  n.syncing = true;
  for (GtkWidget* w : n.widgets) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), n.checked);
  n.syncing = false;
  return R();
}

R menu_set_icon(Table& t, const Json& a, const OpCall&) {
  auto n = t.get<MenuNode>(a, "rid", "menu item");
  if (!n) return err(n.error());
  if ((*n)->kind != "Icon") return err("the item is not an icon item");
  std::shared_ptr<Image> icon;
  if (a.is_object() && a.contains("icon") && !a["icon"].is_null()) {
    auto img = t.get<Image>(a, "icon", "image");
    if (!img) return err(img.error());
    icon = *img;
  }
  (*n)->icon = icon;
  for (GtkWidget* w : (*n)->widgets)
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(w),
                                  icon ? gtk_image_new_from_pixbuf(icon->pixbuf) : nullptr);
  return R();
}

// ---- tray icons ----

R tray_new(Table& t, const Json& a, const OpCall&) {
  auto tray = std::make_shared<Tray>();
  tray->id = arg_string(a, "id").value_or("");
  if (tray->id.empty()) tray->id = "orvanta-tray-" + std::to_string(t.next);
  if (t.trays.count(tray->id)) return err("a tray icon with the id " + tray->id + " exists");
  tray->tooltip = arg_string(a, "tooltip").value_or(t.app->context().config.product_name);
  tray->title = arg_string(a, "title").value_or("");
  tray->menu_on_left_click = arg_bool(a, "menuOnLeftClick").value_or(true);
  if (auto dir = arg_string(a, "tempDirPath")) {
    if (dir->empty() || (*dir)[0] != '/') return err("the icon directory must be an absolute path");
    tray->temp_dir = *dir;
  }
  if (a.is_object() && a.contains("icon") && !a["icon"].is_null()) {
    auto img = t.get<Image>(a, "icon", "image");
    if (!img) return err(img.error());
    tray->icon = *img;
  }
  NodePtr menu;
  if (a.is_object() && a.contains("menu") && !a["menu"].is_null()) {
    auto m = t.get<MenuNode>(a, "menu", "menu");
    if (!m || !(*m)->container()) return err(m ? "the tray menu must be a menu" : m.error());
    menu = *m;
  }
  tray->indicator = app_indicator_new(tray->id.c_str(), t.app->context().config.identifier.c_str(),
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!tray->indicator) return err("cannot create the tray icon");
  if (auto s = write_tray_icon(t, *tray); !s) return err(s.error());
  app_indicator_set_title(tray->indicator, tray->tooltip.c_str());
  if (!tray->title.empty()) app_indicator_set_label(tray->indicator, tray->title.c_str(), nullptr);
  set_tray_menu(t, *tray, menu);
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  std::uint32_t rid = t.add(tray);
  t.trays[tray->id] = rid;
  return R(Json{{"rid", rid}, {"id", tray->id}});
}

R tray_get_by_id(Table& t, const Json& a, const OpCall&) {
  auto id = arg_string(a, "id");
  if (!id) return err("a tray id is required");
  auto it = t.trays.find(*id);
  return R(it == t.trays.end() ? Json(nullptr) : Json(it->second));
}

R tray_remove_by_id(Table& t, const Json& a, const OpCall&) {
  auto id = arg_string(a, "id");
  if (!id) return err("a tray id is required");
  auto it = t.trays.find(*id);
  if (it == t.trays.end()) return err("no tray icon with the id " + *id);
  t.items.erase(it->second);
  t.trays.erase(it);
  return R();
}

R tray_set_icon(Table& t, Tray& tray, const Json& a) {
  std::shared_ptr<Image> icon;
  if (a.is_object() && a.contains("icon") && !a["icon"].is_null()) {
    auto img = t.get<Image>(a, "icon", "image");
    if (!img) return err(img.error());
    icon = *img;
  }
  tray.icon = icon;
  auto s = write_tray_icon(t, tray);
  return s ? R() : err(s.error());
}

// Template images are a macOS menu-bar notion; the icon is shown as it is.
R tray_set_icon_as_template(Table&, Tray&, const Json&) { return R(); }

R tray_set_menu(Table& t, Tray& tray, const Json& a) {
  NodePtr menu;
  if (a.is_object() && a.contains("menu") && !a["menu"].is_null()) {
    auto m = t.get<MenuNode>(a, "menu", "menu");
    if (!m) return err(m.error());
    if (!(*m)->container()) return err("the tray menu must be a menu");
    menu = *m;
  }
  set_tray_menu(t, tray, menu);
  return R();
}

R tray_set_tooltip(Table&, Tray& tray, const Json& a) {
  tray.tooltip = arg_string(a, "tooltip").value_or("");
  app_indicator_set_title(tray.indicator, tray.tooltip.c_str());
  return R();
}

R tray_set_title(Table&, Tray& tray, const Json& a) {
  tray.title = arg_string(a, "title").value_or("");
  app_indicator_set_label(tray.indicator, tray.title.c_str(), nullptr);
  return R();
}

R tray_set_visible(Table&, Tray& tray, const Json& a) {
  auto on = arg_bool(a, "visible");
  if (!on) return err("\"visible\" must be true or false");
  app_indicator_set_status(tray.indicator,
                           *on ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  return R();
}

R tray_set_temp_dir_path(Table& t, Tray& tray, const Json& a) {
  auto dir = arg_string(a, "path");
  if (!dir || dir->empty() || (*dir)[0] != '/')
    return err("the icon directory must be an absolute path");
  tray.temp_dir = *dir;
  auto s = write_tray_icon(t, tray);
  return s ? R() : err(s.error());
}

// Indicators open their menu on any click; the choice is kept for what it tells.
R tray_set_show_menu_on_left_click(Table&, Tray& tray, const Json& a) {
  auto on = arg_bool(a, "onLeft");
  if (!on) return err("\"onLeft\" must be true or false");
  tray.menu_on_left_click = *on;
  return R();
}

struct ResourceRow {
  const char* key;
  R (*run)(Table&, const Json& args, const OpCall&);
};

constexpr ResourceRow kResourceRows[] = {
    {"plugin:resources|close", resources_close},
    // images
    {"plugin:image|new", image_new},
    {"plugin:image|from_bytes", image_from_bytes},
    {"plugin:image|from_path", image_from_path},
    {"plugin:image|rgba", image_rgba},
    {"plugin:image|size", image_size},
    // menus
    {"plugin:menu|new", menu_new},
    {"plugin:menu|create_default", menu_create_default},
    {"plugin:menu|append", menu_append},
    {"plugin:menu|prepend", menu_prepend},
    {"plugin:menu|insert", menu_insert},
    {"plugin:menu|remove", menu_remove},
    {"plugin:menu|remove_at", menu_remove_at},
    {"plugin:menu|items", menu_items},
    {"plugin:menu|get", menu_get},
    {"plugin:menu|popup", menu_popup},
    {"plugin:menu|set_as_app_menu", menu_set_as_app_menu},
    {"plugin:menu|set_as_window_menu", menu_set_as_window_menu},
    {"plugin:menu|set_as_windows_menu_for_nsapp", mac_only},
    {"plugin:menu|set_as_help_menu_for_nsapp", mac_only},
    {"plugin:menu|text", on_item<menu_text>},
    {"plugin:menu|set_text", on_item<menu_set_text>},
    {"plugin:menu|is_enabled", on_item<menu_is_enabled>},
    {"plugin:menu|set_enabled", on_item<menu_set_enabled>},
    {"plugin:menu|set_accelerator", on_item<menu_set_accelerator>},
    {"plugin:menu|is_checked", on_item<menu_is_checked>},
    {"plugin:menu|set_checked", on_item<menu_set_checked>},
    {"plugin:menu|set_icon", menu_set_icon},
    // tray icons
    {"plugin:tray|new", tray_new},
    {"plugin:tray|get_by_id", tray_get_by_id},
    {"plugin:tray|remove_by_id", tray_remove_by_id},
    {"plugin:tray|set_icon", on_tray<tray_set_icon>},
    {"plugin:tray|set_icon_with_as_template", on_tray<tray_set_icon>},
    {"plugin:tray|set_icon_as_template", on_tray<tray_set_icon_as_template>},
    {"plugin:tray|set_menu", on_tray<tray_set_menu>},
    {"plugin:tray|set_tooltip", on_tray<tray_set_tooltip>},
    {"plugin:tray|set_title", on_tray<tray_set_title>},
    {"plugin:tray|set_visible", on_tray<tray_set_visible>},
    {"plugin:tray|set_temp_dir_path", on_tray<tray_set_temp_dir_path>},
    {"plugin:tray|set_show_menu_on_left_click", on_tray<tray_set_show_menu_on_left_click>},
};

}  // namespace
}  // namespace resources

void register_resource_operations(App& app, ShellWindows windows,
                                  std::map<std::string, Operation>& ops) {
  auto t = std::make_shared<resources::Table>();
  t->app = &app;
  t->windows = std::move(windows);
  for (const auto& row : resources::kResourceRows)
    ops[row.key] = [t, run = row.run](const OpCall& c, OpReply reply) {
      reply(run(*t, c.args, c));
    };
}

}  // namespace orvanta::shell
