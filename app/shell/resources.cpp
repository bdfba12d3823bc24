// The shell's resources that pages hold by number: images (GdkPixbuf), menus and their items
// (realised as GTK menus wherever they are shown) and tray icons (AppIndicator). Every
// operation runs on the main thread, so the table needs no lock.
//
// Conventions: a resource is named by its number "rid"; a menu entry in "items" is either the
// number of an existing item or an object describing a new one; answers that name an item give
// {"rid", "id", "kind"}.
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <variant>

#include "app/core/base64.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/shell/shell_internal.h"

namespace orvanta::shell {

namespace {
namespace fs = std::filesystem;

// Owns one reference to its pixbuf and drops it on destruction. Images are passed around by
// shared_ptr, because a plain copy of the struct would release the same reference twice. An image
// whose table entry is closed lives on while a menu item or a tray still holds it.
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
  // Filled in by the last step of make_node; 0 means the node has not been entered in the table,
  // since real numbers start at 1.
  std::uint32_t rid = 0;
  std::string kind;  // Menu, Submenu, MenuItem, Check, Icon, Predefined
  // Sent with "menu-event" and searched by find_by_id. make_node invents one when none is given
  // but does not refuse a duplicate, so a search yields the first match.
  std::string id;
  std::string text;
  bool enabled = true;
  // The state every copy is drawn from: realize_item reads it for a new widget, and
  // on_item_activate and set_checked bring the existing widgets into line with it.
  bool checked = false;
  std::string accelerator;          // GTK accelerator text, empty for none
  std::string predefined;           // for Predefined: Separator, Copy, Quit, ...
  std::shared_ptr<Image> icon;      // for Icon
  // Strong references, and one child may sit under several parents. The graph must stay free of
  // cycles, because realize_item, fill_shell and realize_shell follow it recursively without a
  // visited set; add_items does the checking.
  std::vector<NodePtr> children;    // for Menu and Submenu
  // Raw pointers, added by bind_widget and taken out by forget_widget when GTK destroys the
  // widget. For a submenu these are the items that open it; the menus holding its children are
  // tracked in shell_lists().
  std::vector<GtkWidget*> widgets;  // live realisations
  // True while the code itself is setting check widgets, so that on_item_activate ignores the
  // "activate" signals this causes.
  bool syncing = false;
  bool container() const { return kind == "Menu" || kind == "Submenu"; }
};

struct Tray {
  std::string id;
  AppIndicator* indicator = nullptr;
  // Keeps the shown menu's node alive even after its own number has been closed.
  NodePtr menu;
  // Holds a reference of the tray's own, taken in set_tray_menu, besides whatever the indicator
  // holds.
  GtkWidget* menu_widget = nullptr;
  std::shared_ptr<Image> icon;
  std::string temp_dir;
  std::string tooltip, title;
  bool menu_on_left_click = true;
  // Counts up at each icon write, so that consecutive icons of one tray get different file names.
  int icon_serial = 0;
  // Either pointer can be null here: when tray creation fails after the indicator was made, the
  // object is dropped before it has a menu widget.
  ~Tray() {
    if (indicator) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
    if (menu_widget) {
      // Destroying runs the "destroy" handlers that take the widgets out of their nodes and out of
      // shell_lists(); the unref then returns the reference from g_object_ref_sink.
      gtk_widget_destroy(menu_widget);
      g_object_unref(menu_widget);
    }
  }
};

using Resource = std::variant<std::shared_ptr<Image>, NodePtr, std::shared_ptr<Tray>>;

// The state shared by all operations. "items" owns what pages can name; the other maps are indexes
// or extra holders, so closing a number removes the name but frees the object only when no menu,
// tray or window setting still holds it.
struct Table {
  App* app = nullptr;
  ShellWindows windows;
  // Only counts up, so a number that a page keeps after closing its resource does not come to name
  // a newer one.
  std::uint32_t next = 1;
  // Numbers the generated menu ids. It is separate from the rids and moves only when an item
  // arrives without an id.
  std::uint32_t next_item = 1;
  std::map<std::uint32_t, Resource> items;
  // Has to change together with "items": close and remove_by_id erase from both, otherwise a tray
  // id would stay taken after its tray is gone.
  std::map<std::string, std::uint32_t> trays;  // tray id -> rid
  // Shown in the windows that have no entry in window_menus.
  NodePtr app_menu;
  std::map<std::string, NodePtr> window_menus;  // window label -> its own menu
  std::map<std::string, GtkWidget*> bars;       // window label -> the bar shown
  // The menu last popped up. It is not destroyed on closing but when the next popup replaces it.
  GtkWidget* popup = nullptr;

  std::uint32_t add(Resource r) {
    std::uint32_t rid = next++;
    items.emplace(rid, std::move(r));
    return rid;
  }
  // Looks up a number and checks its type. The three failures have different messages: no number
  // given, number unknown, and number of another type, as when an image's rid is passed where a
  // menu is wanted. The result is a strong pointer, so the object stays valid even if its entry is
  // erased meanwhile.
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

Json item_json(const NodePtr& n) { return Json{{"rid", n->rid}, {"id", n->id}, {"kind", n->kind}}; }

// ---------------------------------------------------------------------------------------------
// Images

GdkPixbuf* to_rgba(GdkPixbuf* pb) {
  // Passing null through lets a caller hand over the result of a failed load directly, as
  // from_path does.
  if (!pb) return nullptr;
  // Both branches give a new reference, so releasing pb below balances either way. FALSE means
  // that no colour is turned transparent: the added alpha is fully opaque.
  GdkPixbuf* out = gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb))
                                                : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  g_object_unref(pb);
  return out;
}

// Bytes given as an array of numbers 0..255 or as standard base64 text.
Result<Bytes> byte_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key))
    return Err(std::string("\"") + key + "\" is required");
  const Json& v = args[key];
  if (v.is_string()) {
    auto d = base64_decode(v.get<std::string>());
    if (!d) return Err(std::string("\"") + key + "\" is not base64: " + d.error());
    return Bytes(d->begin(), d->end());
  }
  if (!v.is_array()) return Err(std::string("\"") + key + "\" must be bytes");
  Bytes out;
  out.reserve(v.size());
  for (const auto& b : v) {
    // The JSON library keeps parsed whole numbers from 0 up as unsigned, so -1 and 1.0 are both
    // refused here.
    if (!b.is_number_unsigned() || b.get<unsigned>() > 255)
      return Err(std::string("\"") + key + "\" must be bytes");
    out.push_back(static_cast<std::uint8_t>(b.get<unsigned>()));
  }
  return out;
}

Bytes pixbuf_rgba(GdkPixbuf* pb) {
  int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  // Rows in a pixbuf may end in padding, so the stride can be larger than w * 4 and the pixels
  // cannot be copied in one block.
  int stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  // Tightly packed output. A 3 by 2 image gives 24 bytes: row 0 goes to offset 0 and row 1, read
  // from px + stride, to offset 12. The pixbuf must have four channels, which to_rgba and
  // pixbuf_from_rgba ensure.
  Bytes out(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    std::memcpy(out.data() + static_cast<size_t>(y) * w * 4, px + static_cast<size_t>(y) * stride,
                static_cast<size_t>(w) * 4);
  return out;
}

GdkPixbuf* pixbuf_from_rgba(const Bytes& rgba, int w, int h) {
  // The pixbuf does not copy the data it is given, so it gets a heap copy that its destroy
  // callback deletes. The caller must make sure that rgba holds w * h * 4 bytes; nothing is
  // checked here.
  auto* copy = new Bytes(rgba);
  return gdk_pixbuf_new_from_data(
      copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, w, h, w * 4,
      [](guchar*, gpointer p) { delete static_cast<Bytes*>(p); }, copy);
}

Result<GdkPixbuf*> decode_image(const Bytes& bytes) {
  // Feeds all bytes to a loader that detects the format itself. Closing it is part of decoding: a
  // truncated file may only be reported then, so the image counts as good only when both write and
  // close succeed.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &err) &&
            gdk_pixbuf_loader_close(loader, &err);
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the pixbuf it returns, so a reference of our own is needed before the loader
  // is released below.
  if (pb) g_object_ref(pb);
  // The message is copied before the GError that owns it is freed.
  std::string why = err ? err->message : "the image cannot be decoded";
  if (err) g_error_free(err);
  // A loader has to be closed before its last reference goes, also after a failed write. The first
  // error is already saved, so this one is not asked for.
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  if (!pb) return Err(why);
  return to_rgba(pb);
}

// ---------------------------------------------------------------------------------------------
// Menus

void run_predefined(Table& t, const std::string& what) {
  // Acts on the window that has the focus, not on the one whose menu was used, since a tray menu
  // belongs to no window. Editing commands go to the page's web view; the rest work on the GTK
  // window.
  std::string label = t.windows.focused_label();
  GtkWidget* win = t.windows.window(label);
  WebKitWebView* view = t.windows.view(label);
  static const std::map<std::string, const char*> kEditing = {
      {"Copy", WEBKIT_EDITING_COMMAND_COPY},   {"Cut", WEBKIT_EDITING_COMMAND_CUT},
      {"Paste", WEBKIT_EDITING_COMMAND_PASTE}, {"SelectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL},
      {"Undo", WEBKIT_EDITING_COMMAND_UNDO},   {"Redo", WEBKIT_EDITING_COMMAND_REDO}};
  if (auto e = kEditing.find(what); e != kEditing.end()) {
    if (view) webkit_web_view_execute_editing_command(view, e->second);
  } else if (what == "Quit") {
    // Tested before the missing-window case, so that Quit works from a tray while no window has
    // the focus.
    t.app->exit(0);
  } else if (!win) {
    return;
  } else if (what == "Minimize") {
    gtk_window_iconify(GTK_WINDOW(win));
  } else if (what == "Maximize") {
    if (gtk_window_is_maximized(GTK_WINDOW(win)))
      gtk_window_unmaximize(GTK_WINDOW(win));
    else
      gtk_window_maximize(GTK_WINDOW(win));
  } else if (what == "Fullscreen") {
    // GTK 3 has no direct query for fullscreen, so the state is read from the GdkWindow. A window
    // not yet realised has none and is treated as not fullscreen.
    GdkWindow* gw = gtk_widget_get_window(win);
    if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN))
      gtk_window_unfullscreen(GTK_WINDOW(win));
    else
      gtk_window_fullscreen(GTK_WINDOW(win));
  } else if (what == "CloseWindow") {
    gtk_window_close(GTK_WINDOW(win));
  } else if (what == "Hide") {
    gtk_widget_hide(win);
  } else if (what == "About") {
    const auto& cfg = t.app->context().config;
    gtk_show_about_dialog(GTK_WINDOW(win), "program-name", cfg.product_name.c_str(), "version",
                          cfg.version.c_str(), nullptr);
  }
}

// The predefined items and their default texts.
const std::map<std::string, std::string>& predefined_texts() {
  // Also the list of accepted names: make_node refuses a predefined item that is not a key here. A
  // new entry needs a matching branch in run_predefined as well, or choosing the item does
  // nothing.
  static const std::map<std::string, std::string> m = {{"Separator", ""},
                                                       {"Copy", "Copy"},
                                                       {"Cut", "Cut"},
                                                       {"Paste", "Paste"},
                                                       {"SelectAll", "Select All"},
                                                       {"Undo", "Undo"},
                                                       {"Redo", "Redo"},
                                                       {"Minimize", "Minimize"},
                                                       {"Maximize", "Maximize"},
                                                       {"Fullscreen", "Fullscreen"},
                                                       {"CloseWindow", "Close Window"},
                                                       {"Quit", "Quit"},
                                                       {"Hide", "Hide"},
                                                       {"About", "About"}};
  return m;
}

// What a widget's signal handlers need. The node is held weakly so that a widget does not keep it
// alive; the handlers must expect lock() to give null.
struct ItemBinding {
  Table* table;
  std::weak_ptr<MenuNode> node;
};

// Runs on the widget's "destroy" signal, so that set_text, set_enabled and the like never reach a
// dead widget through the node's list.
void forget_widget(GtkWidget* w, gpointer data) {
  auto* b = static_cast<ItemBinding*>(data);
  if (auto n = b->node.lock()) std::erase(n->widgets, w);
}

// Runs after GTK's own handler for "activate", so a check item has already flipped when it is
// read. The strong pointer n keeps the node alive through whatever the action sets off, such as
// closing the window that shows the menu.
void on_item_activate(GtkMenuItem* mi, gpointer data) {
  auto* b = static_cast<ItemBinding*>(data);
  NodePtr n = b->node.lock();
  if (!n || n->syncing) return;
  if (n->kind == "Check") {
    n->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(mi));
    // Setting another copy's state makes GTK emit "activate" for it. With copies A and B, a click
    // on A sets B, whose handler sees syncing and returns; without the flag B would send a second
    // "menu-event".
    n->syncing = true;
    for (GtkWidget* w : n->widgets)
      if (w != GTK_WIDGET(mi)) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), n->checked);
    n->syncing = false;
  }
  if (n->kind == "Predefined") {
    run_predefined(*b->table, n->predefined);
    return;
  }
  b->table->app->emit("menu-event", Json{{"id", n->id}});
}

// Ties a widget to its node. Separators and submenu items pass activates = false: they follow
// changes of the node but send no event and run no command.
void bind_widget(Table& t, const NodePtr& n, GtkWidget* w, bool activates) {
  n->widgets.push_back(w);
  auto* b = new ItemBinding{&t, n};
  g_signal_connect(w, "destroy", G_CALLBACK(forget_widget), b);
  if (activates)
    g_signal_connect_data(w, "activate", G_CALLBACK(on_item_activate), b, nullptr,
                          GConnectFlags(0));
  // The widget owns the binding and deletes it when it is finalised. That comes after "destroy",
  // so forget_widget can still use it.
  g_object_set_data_full(G_OBJECT(w), "ov-binding", b,
                         [](gpointer p) { delete static_cast<ItemBinding*>(p); });
}

}  // namespace

// Turns a page's accelerator into the text GTK parses, or gives nullopt if it is malformed or
// names an unknown key. "Ctrl+Shift+P" is split into key "P" and modifiers "Ctrl+Shift" and comes
// out as "<Control><Shift>p". Modifiers may come in any order and are written in one fixed order.
std::optional<std::string> gtk_accelerator(std::string_view accel) {
  auto lower = [](std::string_view t) {
    std::string o(t);
    for (char& c : o)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return o;
  };
  // gtk_accelerator_parse reports failure by leaving the key at 0.
  auto parsed = [](const std::string& text) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(text.c_str(), &key, &mods);
    return key != 0;
  };
  if (accel.empty()) return std::nullopt;
  // GTK's own form ("<Control>p") as it is.
  if (accel.front() == '<') {
    std::string text(accel);
    return parsed(text) ? std::optional<std::string>(text) : std::nullopt;
  }
  // The menus' form: modifiers and one key joined by "+"; the key may be "+" itself.
  std::string_view key_text, mod_text;
  // The key "+" is also the separator, so it is handled before the split at the last "+". "Ctrl++"
  // gives key "+" and modifiers "Ctrl", and in the end "<Control>plus".
  if (accel == "+") {
    key_text = accel;
  } else if (accel.size() >= 2 && accel.substr(accel.size() - 2) == "++") {
    key_text = accel.substr(accel.size() - 1);
    mod_text = accel.substr(0, accel.size() - 2);
  } else {
    std::size_t plus = accel.rfind('+');
    key_text = plus == std::string_view::npos ? accel : accel.substr(plus + 1);
    mod_text = plus == std::string_view::npos ? std::string_view() : accel.substr(0, plus);
  }
  // Reached for "Ctrl+", where nothing follows the last separator.
  if (key_text.empty()) return std::nullopt;
  bool control = false, alt = false, shift = false, super = false;
  // Takes one modifier from the front in each round, ignoring case. A repeated modifier has no
  // further effect; an unknown one makes the whole accelerator invalid. "CmdOrCtrl" means Control
  // here, while "Cmd" alone means Super.
  while (!mod_text.empty()) {
    std::size_t plus = mod_text.find('+');
    std::string m = lower(mod_text.substr(0, plus));
    mod_text = plus == std::string_view::npos ? std::string_view() : mod_text.substr(plus + 1);
    if (m == "ctrl" || m == "control" || m == "commandorcontrol" || m == "cmdorctrl")
      control = true;
    else if (m == "alt" || m == "option")
      alt = true;
    else if (m == "shift")
      shift = true;
    else if (m == "super" || m == "meta" || m == "cmd" || m == "command")
      super = true;
    else
      return std::nullopt;
    // A separator was found but nothing follows it, as in "Ctrl++P", whose modifier part is
    // "Ctrl+". An empty modifier is an error.
    if (plus != std::string_view::npos && mod_text.empty()) return std::nullopt;
  }
  guint keyval = GDK_KEY_VoidSymbol;
  // The key counts as one character only if its first UTF-8 sequence is valid and ends exactly
  // where the text ends. "é" passes with its two bytes; "F5" does not and is looked up by name.
  const gunichar first = g_utf8_get_char_validated(key_text.data(), key_text.size());
  const bool one_char = first != static_cast<gunichar>(-1) && first != static_cast<gunichar>(-2) &&
                        g_utf8_next_char(key_text.data()) == key_text.data() + key_text.size();
  if (one_char) {
    // Lower case, because a capital letter would stand for a different keyval; Shift is expressed
    // only by its modifier.
    keyval = gdk_unicode_to_keyval(g_unichar_tolower(first));
  } else {
    // Lower-case names as pages write them, paired with GDK's key names, which are case sensitive.
    static const std::pair<const char*, const char*> kNames[] = {
        {"plus", "plus"},
        {"space", "space"},
        {"tab", "Tab"},
        {"capslock", "Caps_Lock"},
        {"numlock", "Num_Lock"},
        {"scrolllock", "Scroll_Lock"},
        {"backspace", "BackSpace"},
        {"delete", "Delete"},
        {"insert", "Insert"},
        {"return", "Return"},
        {"enter", "Return"},
        {"up", "Up"},
        {"down", "Down"},
        {"left", "Left"},
        {"right", "Right"},
        {"home", "Home"},
        {"end", "End"},
        {"pageup", "Page_Up"},
        {"pagedown", "Page_Down"},
        {"escape", "Escape"},
        {"esc", "Escape"},
        {"printscreen", "Print"},
        {"volumeup", "XF86AudioRaiseVolume"},
        {"volumedown", "XF86AudioLowerVolume"},
        {"volumemute", "XF86AudioMute"},
        {"medianexttrack", "XF86AudioNext"},
        {"mediaprevioustrack", "XF86AudioPrev"},
        {"mediastop", "XF86AudioStop"},
        {"mediaplaypause", "XF86AudioPlay"},
        {"numdec", "KP_Decimal"},
        {"numadd", "KP_Add"},
        {"numsub", "KP_Subtract"},
        {"nummult", "KP_Multiply"},
        {"numdiv", "KP_Divide"},
    };
    std::string name = lower(key_text);
    std::string gdk_name;
    for (const auto& [from, to] : kNames)
      if (name == from) gdk_name = to;
    // Digits of the number pad: "num5" becomes "KP_5".
    if (gdk_name.empty() && name.size() == 4 && name.rfind("num", 0) == 0 && name[3] >= '0' &&
        name[3] <= '9')
      gdk_name = std::string("KP_") + name[3];
    // Function keys in either case: "f5" and "F5" both become "F5". Another word starting with f,
    // say "foo", becomes "Foo", which GDK does not know, and is refused below.
    if (gdk_name.empty() && name.size() >= 2 && name[0] == 'f')
      gdk_name = "F" + std::string(key_text.substr(1));
    // Anything else is tried as GDK's own key name, with the case as given.
    if (gdk_name.empty()) gdk_name = std::string(key_text);
    keyval = gdk_keyval_from_name(gdk_name.c_str());
  }
  // GDK answers an unknown name with VoidSymbol, which has a name of its own and would otherwise
  // pass as a key.
  const char* key_name =
      keyval == GDK_KEY_VoidSymbol || keyval == 0 ? nullptr : gdk_keyval_name(keyval);
  if (!key_name) return std::nullopt;
  std::string text = std::string(control ? "<Control>" : "") + (alt ? "<Alt>" : "") +
                     (shift ? "<Shift>" : "") + (super ? "<Super>" : "") + key_name;
  // The finished text is parsed once more, so that only what GTK itself can read back is stored in
  // a node.
  return parsed(text) ? std::optional<std::string>(text) : std::nullopt;
}

namespace {

// Sets the key shown beside an item's text. An empty accel leaves key at 0, which clears it.
// Separators have no accelerator label as their child and are left alone.
void apply_accelerator(GtkWidget* item, const std::string& accel) {
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
  if (!label || !GTK_IS_ACCEL_LABEL(label)) return;
  guint key = 0;
  GdkModifierType mods{};
  if (!accel.empty()) gtk_accelerator_parse(accel.c_str(), &key, &mods);
  gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
}

GtkWidget* realize_shell(Table& t, const NodePtr& menu, bool bar);

// Builds one new widget for a node and binds it. Each place that shows the node gets a widget of
// its own, because a GTK widget can have only one parent.
GtkWidget* realize_item(Table& t, const NodePtr& n) {
  GtkWidget* w = nullptr;
  if (n->kind == "Predefined" && n->predefined == "Separator") {
    w = gtk_separator_menu_item_new();
    bind_widget(t, n, w, false);
    gtk_widget_show(w);
    return w;
  }
  if (n->kind == "Check") {
    w = gtk_check_menu_item_new_with_mnemonic(n->text.c_str());
    // Set before bind_widget connects "activate", so that drawing a checked item does not count as
    // a click and send an event.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), n->checked);
  } else if (n->kind == "Icon") {
    w = gtk_image_menu_item_new_with_mnemonic(n->text.c_str());
    if (n->icon) {
      GtkWidget* img = gtk_image_new_from_pixbuf(n->icon->pixbuf);
      gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(w), img);
      gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(w), TRUE);
    }
  } else {
    w = gtk_menu_item_new_with_mnemonic(n->text.c_str());
  }
  gtk_widget_set_sensitive(w, n->enabled);
  apply_accelerator(w, n->accelerator);
  if (n->kind == "Submenu") {
    // The recursion goes down through realize_shell and fill_shell and ends because menus contain
    // no cycles. The submenu's shell is entered in shell_lists(), so a later change of the submenu
    // alone can be refreshed without rebuilding its parent.
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), realize_shell(t, n, false));
    bind_widget(t, n, w, false);
  } else {
    bind_widget(t, n, w, true);
  }
  gtk_widget_show(w);
  return w;
}

// The children of a container, into one GTK menu shell (a popup menu or a menu bar).
void fill_shell(Table& t, const NodePtr& menu, GtkWidget* shell) {
  for (const auto& c : menu->children)
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), realize_item(t, c));
}

// Menu shells of a container are kept in a list of their own, apart from the item widgets.
struct ShellList {
  std::vector<GtkWidget*> shells;
};
// Keyed by the node's address, with an entry only while at least one shell of that container
// exists; refresh takes a missing entry to mean that nothing is shown.
std::map<MenuNode*, ShellList>& shell_lists() {
  static std::map<MenuNode*, ShellList> m;
  return m;
}

GtkWidget* realize_shell(Table& t, const NodePtr& menu, bool bar) {
  GtkWidget* shell = bar ? gtk_menu_bar_new() : gtk_menu_new();
  fill_shell(t, menu, shell);
  MenuNode* key = menu.get();
  shell_lists()[key].shells.push_back(shell);
  // Takes the shell out of the list when GTK destroys it, and drops the entry with its last shell.
  // The node's address serves only as a key and is not followed, so this works even when the node
  // is already gone.
  g_signal_connect(shell, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer k) {
                     auto it = shell_lists().find(static_cast<MenuNode*>(k));
                     if (it == shell_lists().end()) return;
                     std::erase(it->second.shells, w);
                     if (it->second.shells.empty()) shell_lists().erase(it);
                   }),
                   key);
  gtk_widget_show(shell);
  return shell;
}

// After a change of a container's children every shown copy is rebuilt.
void refresh(Table& t, const NodePtr& menu) {
  auto it = shell_lists().find(menu.get());
  if (it == shell_lists().end()) return;
  // A copy, because destroying the old items also destroys their submenus, whose handlers edit
  // shell_lists() during the loop.
  std::vector<GtkWidget*> shells = it->second.shells;
  for (GtkWidget* s : shells) {
    // The shell itself stays and only its items are replaced, so a bar keeps its place in the
    // window and a tray its menu widget. The list returned by GTK is ours to free, not the widgets
    // in it.
    GList* kids = gtk_container_get_children(GTK_CONTAINER(s));
    for (GList* k = kids; k; k = k->next) gtk_widget_destroy(GTK_WIDGET(k->data));
    g_list_free(kids);
    fill_shell(t, menu, s);
  }
}

Result<NodePtr> make_node(Table& t, const std::string& kind, const Json& opts);

// An entry of "items": the number of an existing item, or the description of a new one.
Result<NodePtr> entry_node(Table& t, const Json& e) {
  // A number shares the existing node rather than copying it, so a later change of that item shows
  // in every menu holding it.
  if (e.is_number()) {
    auto it = t.items.find(e.get<std::uint32_t>());
    if (it == t.items.end()) return Err("resource id " + e.dump() + " not found");
    auto* n = std::get_if<NodePtr>(&it->second);
    if (!n) return Err("resource id " + e.dump() + " is not a menu item");
    if ((*n)->kind == "Menu") return Err("a menu cannot be an item of another menu");
    return *n;
  }
  if (!e.is_object()) return Err("a menu entry must be a resource id or an item description");
  // Guesses the kind from which keys are present, in this order; an explicit "kind" overrides the
  // guess. Presence counts, not the value: {"checked": false} still makes a check item.
  std::string kind = e.contains("items")     ? "Submenu"
                     : e.contains("item")    ? "Predefined"
                     : e.contains("checked") ? "Check"
                     : e.contains("icon")    ? "Icon"
                                             : "MenuItem";
  if (auto k = arg_string(e, "kind")) kind = *k;
  if (kind == "Menu") return Err("a menu cannot be an item of another menu");
  return make_node(t, kind, e);
}

Result<std::vector<NodePtr>> entry_nodes(Table& t, const Json& args) {
  std::vector<NodePtr> out;
  // Without "items" the list is empty and that is no error, so a menu can be created empty and
  // filled later.
  if (!args.is_object() || !args.contains("items")) return out;
  const Json& items = args["items"];
  if (!items.is_array()) return Err("\"items\" must be a list");
  for (const auto& e : items) {
    auto n = entry_node(t, e);
    if (!n) return Err(n.error());
    out.push_back(*n);
  }
  return out;
}

// Checks a description, creates the node and enters it in the table. For containers it calls
// itself through entry_nodes, so children are numbered before their parent: in a fresh table, a
// menu with one plain item gives the item rid 1 and the menu rid 2.
Result<NodePtr> make_node(Table& t, const std::string& kind, const Json& opts) {
  static const std::string_view kKinds[] = {"Menu",  "Submenu", "MenuItem",
                                            "Check", "Icon",    "Predefined"};
  bool known = false;
  for (auto k : kKinds) known |= k == kind;
  if (!known) return Err("unknown menu item kind " + kind);
  auto n = std::make_shared<MenuNode>();
  n->kind = kind;
  n->id = arg_string(opts, "id").value_or("");
  n->text = arg_string(opts, "text").value_or("");
  n->enabled = arg_bool(opts, "enabled").value_or(true);
  n->checked = arg_bool(opts, "checked").value_or(false);
  if (auto a = arg_string(opts, "accelerator")) {
    // Stored in GTK's form, ready for apply_accelerator. An empty text is refused as well, since
    // gtk_accelerator gives nullopt for it.
    auto gtk = gtk_accelerator(*a);
    if (!gtk) return Err("invalid accelerator " + *a);
    n->accelerator = *gtk;
  }
  if (kind == "Predefined") {
    auto what = arg_string(opts, "item");
    if (!what) return Err("a predefined item needs \"item\"");
    auto p = predefined_texts().find(*what);
    if (p == predefined_texts().end()) return Err("unknown predefined item " + *what);
    n->predefined = *what;
    // The default text applies only when none was given; for a separator it is empty too.
    if (n->text.empty()) n->text = p->second;
  }
  if (kind == "Icon" && opts.is_object() && opts.contains("icon") && !opts["icon"].is_null()) {
    // "icon" is the rid of an image already in the table, not image data. The node shares the
    // image, so the page may close that number afterwards.
    auto img = t.get<Image>(opts, "icon", "image");
    if (!img) return Err(img.error());
    n->icon = *img;
  }
  if (n->container()) {
    auto kids = entry_nodes(t, opts);
    if (!kids) return Err(kids.error());
    n->children = std::move(*kids);
  }
  if (n->id.empty()) n->id = "orvanta-menu-" + std::to_string(t.next_item++);
  n->rid = t.add(n);
  return n;
}

Result<NodePtr> container_arg(Table& t, const Json& args) {
  auto n = t.get<MenuNode>(args, "rid", "menu");
  if (!n) return Err(n.error());
  if (!(*n)->container()) return Err("resource id " + std::to_string((*n)->rid) + " is not a menu");
  return *n;
}

// Depth first; a submenu shown in several places is searched once.
std::optional<NodePtr> find_by_id(const NodePtr& menu, const std::string& id,
                                  std::set<const MenuNode*>& seen) {
  // The menu passed in is not compared itself, only what lies below it. Callers start with an
  // empty set.
  if (!seen.insert(menu.get()).second) return std::nullopt;
  for (const auto& c : menu->children) {
    if (c->id == id) return c;
    if (c->container())
      if (auto f = find_by_id(c, id, seen)) return f;
  }
  return std::nullopt;
}

// Whether `target` is `from` or lies anywhere below it.
bool reaches(const NodePtr& from, const MenuNode* target, std::set<const MenuNode*>& seen) {
  // Tested before the visited set, so that adding a menu to itself is found at once.
  if (from.get() == target) return true;
  if (!seen.insert(from.get()).second) return false;
  for (const auto& c : from->children)
    if (reaches(c, target, seen)) return true;
  return false;
}

void show_window_menu(Table& t, const std::string& label) {
  // Builds the bar anew each time. A window without a menu box is left untouched; with neither
  // menu set, the old bar is removed and none takes its place.
  GtkBox* box = t.windows.menu_box(label);
  if (!box) return;
  if (auto b = t.bars.find(label); b != t.bars.end()) {
    gtk_widget_destroy(b->second);
    t.bars.erase(b);
  }
  // Looked up with count first, because operator[] alone would insert a null menu for the label
  // and hide the application's menu from then on.
  NodePtr menu = t.window_menus.count(label) ? t.window_menus[label] : t.app_menu;
  if (!menu) return;
  GtkWidget* bar = realize_shell(t, menu, true);
  gtk_box_pack_start(box, bar, FALSE, FALSE, 0);
  // Packing puts the bar after what the box already holds; this moves it to the front.
  gtk_box_reorder_child(box, bar, 0);
  t.bars[label] = bar;
}

// Each call creates a complete new set of nodes with their own numbers: 15 items, 5 submenus and
// the menu, so in a fresh table the menu gets rid 21. The submenus' kind follows from their
// "items" key, and the underscore marks the mnemonic letter.
NodePtr default_menu(Table& t) {
  auto sub = [&](const char* text, std::vector<const char*> items) {
    Json opts{{"text", text}, {"items", Json::array()}};
    for (const char* i : items) opts["items"].push_back(Json{{"item", i}});
    return opts;
  };
  Json opts{{"items",
             {sub("_File", {"CloseWindow", "Quit"}),
              sub("_Edit", {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "SelectAll"}),
              sub("_View", {"Fullscreen"}),
              sub("_Window", {"Minimize", "Maximize", "Separator", "CloseWindow"}),
              sub("_Help", {"About"})}}};
  // Taken without a check because the description is fixed and uses only names from
  // predefined_texts(). A name added above must exist there too, or this would read a failed
  // result.
  return *make_node(t, "Menu", opts);
}

// ---------------------------------------------------------------------------------------------
// Tray icons

Status write_tray_icon(Table& t, Tray& tray) {
  // pb carries a reference of our own in both cases, shared or newly made, so the single unref
  // below fits either.
  GdkPixbuf* pb = tray.icon ? GDK_PIXBUF(g_object_ref(tray.icon->pixbuf)) : nullptr;
  if (!pb) {
    auto icon = t.app->context().default_window_icon;
    // The fallback icon is raw RGBA of 32 by 32 pixels, so exactly 4096 bytes. A missing or
    // different one leaves nothing to draw, the one case in which this function fails.
    if (icon.size() != 32 * 32 * 4) return Err("no icon for the tray");
    pb = pixbuf_from_rgba(Bytes(icon.begin(), icon.end()), 32, 32);
  }
  fs::path dir = tray.temp_dir;
  if (dir.empty()) {
    const char* runtime = g_get_user_runtime_dir();
    // The user id in the name keeps users apart when there is no runtime directory and the shared
    // temporary directory is used instead.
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
  // A file that cannot be written does not stop the tray: the indicator gets the application's
  // identifier as an icon name, and the call counts as a success.
  if (!s) {
    logf("shell", "tray {}: icon file unavailable ({}); showing the icon by name", tray.id,
         s.error());
    app_indicator_set_icon_full(tray.indicator, t.app->context().config.identifier.c_str(),
                                tray.tooltip.c_str());
    return {};
  }
  // The indicator takes a directory and an icon name without ".png", and looks the file up there.
  // The tooltip serves as the icon's description.
  app_indicator_set_icon_theme_path(tray.indicator, dir.c_str());
  app_indicator_set_icon_full(tray.indicator, name.c_str(), tray.tooltip.c_str());
  return {};
}

void set_tray_menu(Table& t, Tray& tray, NodePtr menu) {
  // The old widget is destroyed first, which also clears its entries in the nodes. The tray must
  // already have its indicator; a null menu is allowed.
  if (tray.menu_widget) {
    gtk_widget_destroy(tray.menu_widget);
    g_object_unref(tray.menu_widget);
  }
  tray.menu = std::move(menu);
  // The indicator shows nothing without a menu: an empty one stands in.
  tray.menu_widget = tray.menu ? realize_shell(t, tray.menu, false) : gtk_menu_new();
  // A new GTK menu starts with a floating reference. Sinking it gives the tray a firm one, matched
  // by the unref above or in ~Tray.
  g_object_ref_sink(tray.menu_widget);
  app_indicator_set_menu(tray.indicator, GTK_MENU(tray.menu_widget));
}

}  // namespace

void register_resource_operations(App& app, ShellWindows windows,
                                  std::map<std::string, Operation>& ops) {
  // Each operation that needs the table captures this pointer, so the table lives as long as the
  // operations do.
  auto t = std::make_shared<Table>();
  t->app = &app;
  t->windows = std::move(windows);
  using R = CommandResult;
  // Wraps a plain function as an operation: it runs at once and its result is the reply, given
  // before the operation returns.
  auto op = [&](const std::string& key, std::function<R(const Json&, const OpCall&)> fn) {
    ops[key] = [fn](const OpCall& c, OpReply reply) { reply(fn(c.args, c)); };
  };
  auto err = [](const std::string& e) { return R::error(e); };

  op("plugin:resources|close", [t, err](const Json& a, const OpCall&) {
    auto n = arg_number(a, "rid");
    if (!n) return err("a resource id is required");
    auto it = t->items.find(static_cast<std::uint32_t>(*n));
    if (it == t->items.end())
      return err("resource id " + std::to_string(static_cast<long long>(*n)) + " not found");
    // The tray's id is read from the entry, so the index has to be cleared before the entry is
    // erased.
    if (auto* tray = std::get_if<std::shared_ptr<Tray>>(&it->second)) t->trays.erase((*tray)->id);
    t->items.erase(it);
    return R();
  });

  // Images
  op("plugin:image|new", [t, err](const Json& a, const OpCall&) {
    auto rgba = byte_arg(a, "rgba");
    if (!rgba) return err(rgba.error());
    auto w = arg_number(a, "width"), h = arg_number(a, "height");
    // The upper bound keeps the arithmetic in range: at 16384 by 16384 the row size is 65536 and
    // the data 1073741824 bytes. Comparing with floor refuses fractions, and NaN too, as it equals
    // nothing.
    if (!w || !h || *w < 1 || *h < 1 || *w != std::floor(*w) || *h != std::floor(*h) ||
        *w > 16384 || *h > 16384)
      return err("the image needs a whole width and height of at least 1");
    // pixbuf_from_rgba relies on this: a 2 by 3 image must come with exactly 24 bytes, or GDK
    // would read past the end of the copy.
    if (rgba->size() != static_cast<size_t>(*w) * static_cast<size_t>(*h) * 4)
      return err("the image's RGBA data does not match its width and height");
    auto img = std::make_shared<Image>();
    img->pixbuf = pixbuf_from_rgba(*rgba, static_cast<int>(*w), static_cast<int>(*h));
    return R(Json(t->add(img)));
  });
  op("plugin:image|from_bytes", [t, err](const Json& a, const OpCall&) {
    auto bytes = byte_arg(a, "bytes");
    if (!bytes) return err(bytes.error());
    auto pb = decode_image(*bytes);
    if (!pb) return err("the image cannot be read: " + pb.error());
    auto img = std::make_shared<Image>();
    img->pixbuf = *pb;
    return R(Json(t->add(img)));
  });
  op("plugin:image|from_path", [t, err](const Json& a, const OpCall&) {
    auto path = arg_string(a, "path");
    if (!path || path->empty()) return err("a path is required");
    GError* e = nullptr;
    GdkPixbuf* pb = to_rgba(gdk_pixbuf_new_from_file(path->c_str(), &e));
    std::string why = e ? e->message : "the image cannot be read";
    if (e) g_error_free(e);
    if (!pb) return err("the image cannot be read: " + why);
    auto img = std::make_shared<Image>();
    img->pixbuf = pb;
    return R(Json(t->add(img)));
  });
  op("plugin:image|rgba", [t, err](const Json& a, const OpCall&) {
    auto img = t->get<Image>(a, "rid", "image");
    if (!img) return err(img.error());
    return R::bytes(pixbuf_rgba((*img)->pixbuf));
  });
  op("plugin:image|size", [t, err](const Json& a, const OpCall&) {
    auto img = t->get<Image>(a, "rid", "image");
    if (!img) return err(img.error());
    return R(Json{{"width", gdk_pixbuf_get_width((*img)->pixbuf)},
                  {"height", gdk_pixbuf_get_height((*img)->pixbuf)}});
  });

  // Menus
  op("plugin:menu|new", [t, err](const Json& a, const OpCall&) {
    std::string kind = arg_string(a, "kind").value_or("Menu");
    const Json opts = a.is_object() && a.contains("options") ? a["options"] : Json::object();
    auto n = make_node(*t, kind, opts);
    if (!n) return err(n.error());
    return R(item_json(*n));
  });
  op("plugin:menu|create_default",
     [t](const Json&, const OpCall&) { return R(item_json(default_menu(*t))); });
  // Shared by append, prepend and insert; no position means the end. Numbers and descriptions may
  // be mixed in "items".
  auto add_items = [t, err](const Json& a, std::optional<size_t> at) {
    auto menu = container_arg(*t, a);
    if (!menu) return err(menu.error());
    auto kids = entry_nodes(*t, a);
    if (!kids) return err(kids.error());
    auto& ch = (*menu)->children;
    // A position past the end is cut to the end: with 3 children, 7 becomes 3.
    size_t pos = std::min(at.value_or(ch.size()), ch.size());
    // Checked before anything changes: a cycle would make every walk of the menu endless.
    for (auto& k : *kids) {
      // Each new entry is asked whether the target menu can be reached from it, which would close
      // a loop. The set starts empty for each, since a node passed for one entry must be walked
      // again for the next.
      std::set<const MenuNode*> seen;
      if (reaches(k, menu->get(), seen)) return err("a menu cannot contain itself");
    }
    // pos moves along with each insertion, so the entries keep their order: two entries at
    // position 1 end up at 1 and 2.
    for (auto& k : *kids) ch.insert(ch.begin() + static_cast<std::ptrdiff_t>(pos++), k);
    refresh(*t, *menu);
    return R();
  };
  op("plugin:menu|append",
     [add_items](const Json& a, const OpCall&) { return add_items(a, std::nullopt); });
  op("plugin:menu|prepend", [add_items](const Json& a, const OpCall&) { return add_items(a, 0); });
  op("plugin:menu|insert", [add_items, err](const Json& a, const OpCall&) {
    auto pos = arg_number(a, "position");
    if (!pos || *pos < 0) return err("a position is required");
    return add_items(a, static_cast<size_t>(*pos));
  });
  op("plugin:menu|remove", [t, err](const Json& a, const OpCall&) {
    auto menu = container_arg(*t, a);
    if (!menu) return err(menu.error());
    auto item = t->get<MenuNode>(a, "item", "menu item");
    if (!item) return err(item.error());
    auto& ch = (*menu)->children;
    // Compares nodes, not ids, and removes only the first place if the item is in the menu more
    // than once. The item keeps its number and can be added again.
    auto it = std::find(ch.begin(), ch.end(), *item);
    if (it == ch.end()) return err("the item is not in this menu");
    ch.erase(it);
    refresh(*t, *menu);
    return R();
  });
  op("plugin:menu|remove_at", [t, err](const Json& a, const OpCall&) {
    auto menu = container_arg(*t, a);
    if (!menu) return err(menu.error());
    auto pos = arg_number(a, "position");
    if (!pos || *pos < 0) return err("a position is required");
    auto& ch = (*menu)->children;
    // A position past the end is answered with null, not with an error.
    if (static_cast<size_t>(*pos) >= ch.size()) return R(Json(nullptr));
    NodePtr gone = ch[static_cast<size_t>(*pos)];
    ch.erase(ch.begin() + static_cast<std::ptrdiff_t>(*pos));
    refresh(*t, *menu);
    return R(item_json(gone));
  });
  op("plugin:menu|items", [t, err](const Json& a, const OpCall&) {
    auto menu = container_arg(*t, a);
    if (!menu) return err(menu.error());
    Json out = Json::array();
    for (const auto& c : (*menu)->children) out.push_back(item_json(c));
    return R(out);
  });
  op("plugin:menu|get", [t, err](const Json& a, const OpCall&) {
    auto menu = container_arg(*t, a);
    if (!menu) return err(menu.error());
    auto id = arg_string(a, "id");
    if (!id) return err("an item id is required");
    std::set<const MenuNode*> seen;
    auto f = find_by_id(*menu, *id, seen);
    return R(f ? item_json(*f) : Json(nullptr));
  });
  op("plugin:menu|popup", [t, err](const Json& a, const OpCall& c) {
    auto menu = container_arg(*t, a);
    if (!menu) return err(menu.error());
    std::string label = arg_string(a, "window").value_or(c.window_label);
    GtkWidget* win = t->windows.window(label);
    if (!win) return err("window not found");
    GdkWindow* gw = gtk_widget_get_window(win);
    // The popup is placed relative to the window's GdkWindow, so the window must be realised and
    // visible.
    if (!gw || !gtk_widget_get_visible(win)) return err("the window is not shown");
    if (t->popup) gtk_widget_destroy(t->popup);
    t->popup = realize_shell(*t, *menu, false);
    gtk_menu_attach_to_widget(GTK_MENU(t->popup), win, nullptr);
    // A point in the window's coordinates, by default its top left corner. With both gravities
    // north-west, the menu's top left corner is put there.
    GdkRectangle at{0, 0, 1, 1};
    if (a.is_object() && a.contains("at") && a["at"].is_object()) {
      at.x = static_cast<int>(arg_number(a["at"], "x").value_or(0));
      at.y = static_cast<int>(arg_number(a["at"], "y").value_or(0));
    }
    gtk_menu_popup_at_rect(GTK_MENU(t->popup), gw, &at, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
    return R();
  });
  op("plugin:menu|set_as_app_menu", [t, err](const Json& a, const OpCall&) {
    auto menu = container_arg(*t, a);
    if (!menu) return err(menu.error());
    // The previous menu is returned to the page, or null if there was none.
    NodePtr before = std::exchange(t->app_menu, *menu);
    // Windows with a menu of their own keep it and need no redraw.
    for (const auto& l : t->windows.labels())
      if (!t->window_menus.count(l)) show_window_menu(*t, l);
    return R(before ? item_json(before) : Json(nullptr));
  });
  op("plugin:menu|set_as_window_menu", [t, err](const Json& a, const OpCall& c) {
    auto menu = container_arg(*t, a);
    if (!menu) return err(menu.error());
    std::string label = arg_string(a, "window").value_or(c.window_label);
    // Checked before anything is stored, so that no menu is kept for a label without a window.
    if (!t->windows.menu_box(label)) return err("window not found");
    NodePtr before = t->window_menus.count(label) ? t->window_menus[label] : nullptr;
    t->window_menus[label] = *menu;
    show_window_menu(*t, label);
    return R(before ? item_json(before) : Json(nullptr));
  });
  // The macOS application object's window and help menus have no counterpart on this desktop.
  auto mac_only = [t, err](const Json& a, const OpCall&) {
    if (a.is_object() && a.contains("rid")) {
      auto menu = container_arg(*t, a);
      if (!menu) return err(menu.error());
    }
    return R();
  };
  op("plugin:menu|set_as_windows_menu_for_nsapp", mac_only);
  op("plugin:menu|set_as_help_menu_for_nsapp", mac_only);

  // Wraps an operation on one item: finds the node by "rid" or replies with the error, then calls
  // fn.
  auto item_op = [t, err](std::function<R(MenuNode&, const Json&)> fn) {
    return [t, err, fn](const Json& a, const OpCall&) {
      auto n = t->get<MenuNode>(a, "rid", "menu item");
      if (!n) return err(n.error());
      return fn(**n, a);
    };
  };
  op("plugin:menu|text", item_op([](MenuNode& n, const Json&) { return R(Json(n.text)); }));
  op("plugin:menu|set_text", item_op([err](MenuNode& n, const Json& a) {
       auto text = arg_string(a, "text");
       if (!text) return err("a text is required");
       n.text = *text;
       // A node of kind "Menu" has no item widgets, so only its stored text changes. Separators
       // have no label to set.
       for (GtkWidget* w : n.widgets)
         if (GTK_IS_MENU_ITEM(w) && !GTK_IS_SEPARATOR_MENU_ITEM(w))
           gtk_menu_item_set_label(GTK_MENU_ITEM(w), n.text.c_str());
       return R();
     }));
  op("plugin:menu|is_enabled",
     item_op([](MenuNode& n, const Json&) { return R(Json(n.enabled)); }));
  op("plugin:menu|set_enabled", item_op([err](MenuNode& n, const Json& a) {
       auto on = arg_bool(a, "enabled");
       if (!on) return err("\"enabled\" must be true or false");
       n.enabled = *on;
       for (GtkWidget* w : n.widgets) gtk_widget_set_sensitive(w, n.enabled);
       return R();
     }));
  op("plugin:menu|set_accelerator", item_op([err](MenuNode& n, const Json& a) {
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
     }));
  op("plugin:menu|is_checked", item_op([err](MenuNode& n, const Json&) {
       if (n.kind != "Check") return err("the item is not a check item");
       return R(Json(n.checked));
     }));
  op("plugin:menu|set_checked", item_op([err](MenuNode& n, const Json& a) {
       if (n.kind != "Check") return err("the item is not a check item");
       auto on = arg_bool(a, "checked");
       if (!on) return err("\"checked\" must be true or false");
       n.checked = *on;
       // As in on_item_activate, the flag silences the signals from set_active, so a change made
       // by a page sends no "menu-event".
       n.syncing = true;
       for (GtkWidget* w : n.widgets)
         gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), n.checked);
       n.syncing = false;
       return R();
     }));
  op("plugin:menu|set_icon", [t, err](const Json& a, const OpCall&) {
    auto n = t->get<MenuNode>(a, "rid", "menu item");
    if (!n) return err(n.error());
    if ((*n)->kind != "Icon") return err("the item is not an icon item");
    std::shared_ptr<Image> icon;
    if (a.is_object() && a.contains("icon") && !a["icon"].is_null()) {
      auto img = t->get<Image>(a, "icon", "image");
      if (!img) return err(img.error());
      icon = *img;
    }
    (*n)->icon = icon;
    // Each item gets a new image widget, since one widget cannot sit in several items; all show
    // the same pixbuf. Null removes the image.
    for (GtkWidget* w : (*n)->widgets)
      gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(w),
                                    icon ? gtk_image_new_from_pixbuf(icon->pixbuf) : nullptr);
    return R();
  });

  // Tray icons
  op("plugin:tray|new", [t, err](const Json& a, const OpCall&) {
    auto tray = std::make_shared<Tray>();
    tray->id = arg_string(a, "id").value_or("");
    // Nothing is added to the table before the tray itself, so this number is also its rid: with
    // next at 7 the tray becomes "orvanta-tray-7" with rid 7.
    if (tray->id.empty()) tray->id = "orvanta-tray-" + std::to_string(t->next);
    if (t->trays.count(tray->id)) return err("a tray icon with the id " + tray->id + " exists");
    tray->tooltip = arg_string(a, "tooltip").value_or(t->app->context().config.product_name);
    tray->title = arg_string(a, "title").value_or("");
    tray->menu_on_left_click = arg_bool(a, "menuOnLeftClick").value_or(true);
    if (auto dir = arg_string(a, "tempDirPath")) {
      if (dir->empty() || (*dir)[0] != '/')
        return err("the icon directory must be an absolute path");
      tray->temp_dir = *dir;
    }
    if (a.is_object() && a.contains("icon") && !a["icon"].is_null()) {
      auto img = t->get<Image>(a, "icon", "image");
      if (!img) return err(img.error());
      tray->icon = *img;
    }
    NodePtr menu;
    if (a.is_object() && a.contains("menu") && !a["menu"].is_null()) {
      auto m = t->get<MenuNode>(a, "menu", "menu");
      if (!m || !(*m)->container()) return err(m ? "the tray menu must be a menu" : m.error());
      menu = *m;
    }
    tray->indicator =
        app_indicator_new(tray->id.c_str(), t->app->context().config.identifier.c_str(),
                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!tray->indicator) return err("cannot create the tray icon");
    // From here on a failure drops the last pointer to the tray, and ~Tray releases the indicator.
    if (auto s = write_tray_icon(*t, *tray); !s) return err(s.error());
    // The tooltip becomes the indicator's title, while the tray's "title" is the label drawn
    // beside the icon.
    app_indicator_set_title(tray->indicator, tray->tooltip.c_str());
    if (!tray->title.empty())
      app_indicator_set_label(tray->indicator, tray->title.c_str(), nullptr);
    set_tray_menu(*t, *tray, menu);
    // Shown only after icon, texts and menu are in place; until then a new indicator is passive.
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
    std::uint32_t rid = t->add(tray);
    t->trays[tray->id] = rid;
    return R(Json{{"rid", rid}, {"id", tray->id}});
  });
  op("plugin:tray|get_by_id", [t, err](const Json& a, const OpCall&) {
    auto id = arg_string(a, "id");
    if (!id) return err("a tray id is required");
    auto it = t->trays.find(*id);
    return R(it == t->trays.end() ? Json(nullptr) : Json(it->second));
  });
  op("plugin:tray|remove_by_id", [t, err](const Json& a, const OpCall&) {
    auto id = arg_string(a, "id");
    if (!id) return err("a tray id is required");
    auto it = t->trays.find(*id);
    if (it == t->trays.end()) return err("no tray icon with the id " + *id);
    // Goes first because it reads the rid through the iterator that the next line invalidates.
    t->items.erase(it->second);
    t->trays.erase(it);
    return R();
  });
  auto tray_op = [t, err](std::function<R(Tray&, const Json&)> fn) {
    return [t, err, fn](const Json& a, const OpCall&) {
      auto tray = t->get<Tray>(a, "rid", "tray icon");
      if (!tray) return err(tray.error());
      return fn(**tray, a);
    };
  };
  // A missing or null icon clears the tray's own, and write_tray_icon then falls back to the
  // application's default.
  auto icon_setter = [t, err](Tray& tray, const Json& a) {
    std::shared_ptr<Image> icon;
    if (a.is_object() && a.contains("icon") && !a["icon"].is_null()) {
      auto img = t->get<Image>(a, "icon", "image");
      if (!img) return err(img.error());
      icon = *img;
    }
    tray.icon = icon;
    auto s = write_tray_icon(*t, tray);
    return s ? R() : err(s.error());
  };
  op("plugin:tray|set_icon", tray_op(icon_setter));
  op("plugin:tray|set_icon_with_as_template", tray_op(icon_setter));
  // Template images are a macOS menu-bar notion; the icon is shown as it is.
  op("plugin:tray|set_icon_as_template", tray_op([](Tray&, const Json&) { return R(); }));
  op("plugin:tray|set_menu", tray_op([t, err](Tray& tray, const Json& a) {
       NodePtr menu;
       if (a.is_object() && a.contains("menu") && !a["menu"].is_null()) {
         auto m = t->get<MenuNode>(a, "menu", "menu");
         if (!m) return err(m.error());
         if (!(*m)->container()) return err("the tray menu must be a menu");
         menu = *m;
       }
       set_tray_menu(*t, tray, menu);
       return R();
     }));
  op("plugin:tray|set_tooltip", tray_op([](Tray& tray, const Json& a) {
       tray.tooltip = arg_string(a, "tooltip").value_or("");
       app_indicator_set_title(tray.indicator, tray.tooltip.c_str());
       return R();
     }));
  op("plugin:tray|set_title", tray_op([](Tray& tray, const Json& a) {
       tray.title = arg_string(a, "title").value_or("");
       app_indicator_set_label(tray.indicator, tray.title.c_str(), nullptr);
       return R();
     }));
  op("plugin:tray|set_visible", tray_op([err](Tray& tray, const Json& a) {
       auto on = arg_bool(a, "visible");
       if (!on) return err("\"visible\" must be true or false");
       app_indicator_set_status(tray.indicator,
                                *on ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
       return R();
     }));
  op("plugin:tray|set_temp_dir_path", tray_op([t, err](Tray& tray, const Json& a) {
       auto dir = arg_string(a, "path");
       if (!dir || dir->empty() || (*dir)[0] != '/')
         return err("the icon directory must be an absolute path");
       tray.temp_dir = *dir;
       // The icon is written again at once, so that the indicator points into the new directory.
       auto s = write_tray_icon(*t, tray);
       return s ? R() : err(s.error());
     }));
  // Indicators open their menu on any click; the choice is kept for what it tells.
  op("plugin:tray|set_show_menu_on_left_click", tray_op([err](Tray& tray, const Json& a) {
       auto on = arg_bool(a, "onLeft");
       if (!on) return err("\"onLeft\" must be true or false");
       tray.menu_on_left_click = *on;
       return R();
     }));
}

}  // namespace orvanta::shell
