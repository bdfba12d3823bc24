#pragma once
// The shell's resources that pages hold by number: images (GdkPixbuf), menus and their items
// (realised as GTK menus wherever they are shown) and tray icons (AppIndicator). Every
// operation runs on the main thread, so the table needs no lock.
//
// Conventions: a resource is named by its number "rid"; a menu entry in "items" is either the
// number of an existing item or an object describing a new one; answers that name an item give
// {"rid", "id", "kind"}.
#include <libayatana-appindicator/app-indicator.h>

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "app/shell/shell_internal.h"

namespace orvanta::shell::resources {

struct Image {
  GdkPixbuf* pixbuf = nullptr;  // RGBA, 8 bits
  ~Image() {
    if (pixbuf) g_object_unref(pixbuf);
  }
};

struct MenuNode;
using NodePtr = std::shared_ptr<MenuNode>;

// One menu or item. It may be shown in several places at once (a window's bar, a tray, a
// popup); every live GTK widget of it is kept so that a change reaches all of them.
struct MenuNode : std::enable_shared_from_this<MenuNode> {
  std::uint32_t rid = 0;
  std::string kind;  // Menu, Submenu, MenuItem, Check, Icon, Predefined
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;          // GTK accelerator text, empty for none
  std::string predefined;           // for Predefined: Separator, Copy, Quit, ...
  std::shared_ptr<Image> icon;      // for Icon
  std::vector<NodePtr> children;    // for Menu and Submenu
  std::vector<GtkWidget*> widgets;  // live realisations
  bool syncing = false;
  bool container() const { return kind == "Menu" || kind == "Submenu"; }
};

struct Tray {
  std::string id;
  AppIndicator* indicator = nullptr;
  NodePtr menu;
  GtkWidget* menu_widget = nullptr;
  std::shared_ptr<Image> icon;
  std::string temp_dir;
  std::string tooltip, title;
  bool menu_on_left_click = true;
  int icon_serial = 0;
  ~Tray() {
    if (indicator) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
    if (menu_widget) {
      gtk_widget_destroy(menu_widget);
      g_object_unref(menu_widget);
    }
  }
};

using Resource = std::variant<std::shared_ptr<Image>, NodePtr, std::shared_ptr<Tray>>;

struct Table {
  App* app = nullptr;
  ShellWindows windows;
  std::uint32_t next = 1;
  std::uint32_t next_item = 1;
  std::map<std::uint32_t, Resource> items;
  std::map<std::string, std::uint32_t> trays;  // tray id -> rid
  NodePtr app_menu;
  std::map<std::string, NodePtr> window_menus;  // window label -> its own menu
  std::map<std::string, GtkWidget*> bars;       // window label -> the bar shown
  GtkWidget* popup = nullptr;

  std::uint32_t add(Resource r) {
    std::uint32_t rid = next++;
    items.emplace(rid, std::move(r));
    return rid;
  }
  template <class T>
  Result<std::shared_ptr<T>> get(const Json& args, const char* key, const char* what) {
    auto n = arg_number(args, key);
    if (!n) return Err(std::string("a ") + what + " resource id is required");
    auto it = items.find(static_cast<std::uint32_t>(*n));
    if (it == items.end())
      return Err("resource id " + std::to_string(static_cast<long long>(*n)) + " not found");
    if (auto* p = std::get_if<std::shared_ptr<T>>(&it->second)) return *p;
    return Err("resource id " + std::to_string(static_cast<long long>(*n)) + " is not a " + what);
  }
};

inline Json item_json(const NodePtr& n) {
  return Json{{"rid", n->rid}, {"id", n->id}, {"kind", n->kind}};
}

// Images (images.cpp).
// Takes the reference to pb and gives one to an RGBA copy (pb itself when it has alpha).
GdkPixbuf* to_rgba(GdkPixbuf* pb);
// Bytes given as an array of numbers 0..255 or as standard base64 text.
Result<Bytes> byte_arg(const Json& args, const char* key);
Bytes pixbuf_rgba(GdkPixbuf* pb);
GdkPixbuf* pixbuf_from_rgba(const Bytes& rgba, int w, int h);
Result<GdkPixbuf*> decode_image(const Bytes& bytes);

// Menus (menus.cpp).
void apply_accelerator(GtkWidget* item, const std::string& accel);
// A GTK menu (or, for `bar`, a menu bar) showing a container's children; it follows the
// container's later changes.
GtkWidget* realize_shell(Table& t, const NodePtr& menu, bool bar);
// After a change of a container's children every shown copy is rebuilt.
void refresh(Table& t, const NodePtr& menu);
Result<NodePtr> make_node(Table& t, const std::string& kind, const Json& opts);
// The entries of "items": numbers of existing items, or descriptions of new ones.
Result<std::vector<NodePtr>> entry_nodes(Table& t, const Json& args);
// The menu or submenu named by "rid".
Result<NodePtr> container_arg(Table& t, const Json& args);
// Depth first; a submenu shown in several places is searched once.
std::optional<NodePtr> find_by_id(const NodePtr& menu, const std::string& id,
                                  std::set<const MenuNode*>& seen);
// Whether `target` is `from` or lies anywhere below it.
bool reaches(const NodePtr& from, const MenuNode* target, std::set<const MenuNode*>& seen);
// The window's own menu, else the application's, as the bar above its page.
void show_window_menu(Table& t, const std::string& label);
NodePtr default_menu(Table& t);

// Tray icons (tray_icons.cpp).
Status write_tray_icon(Table& t, Tray& tray);
void set_tray_menu(Table& t, Tray& tray, NodePtr menu);

}  // namespace orvanta::shell::resources
