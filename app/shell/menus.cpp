// Menus of the resource table: their nodes, made from the pages' descriptions, and the GTK menus
// that show them, kept in step with every change.
#include <algorithm>

#include "app/shell/resource_table.h"

namespace orvanta::shell::resources {

namespace {

// Acts on the window that has the focus when the item is chosen, not on the one whose menu bar
// holds the item. Editing commands need a view and do nothing without one; "Quit" is tested before
// the window check, so it works with no window at all.
void run_predefined(Table& t, const std::string& what) {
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
    GdkWindow* gw = gtk_widget_get_window(win);
    // A widget that is not realized has no GdkWindow yet and counts as not fullscreen.
    if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN))
      gtk_window_unfullscreen(GTK_WINDOW(win));
    else
      gtk_window_fullscreen(GTK_WINDOW(win));
  } else if (what == "CloseWindow") {
    // Asks for closing as the title bar's button does, so a delete-event handler can still refuse;
    // destroying the widget would skip that.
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
  // make_node accepts only these names, so a new predefined item needs an entry here and a branch
  // in run_predefined. "Separator" has no branch because its widget is bound without the activate
  // handler.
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

// One binding belongs to one widget. The weak pointer keeps a shown widget from holding its node
// alive; the raw table pointer requires the table to outlive the widgets.
struct ItemBinding {
  Table* table;
  std::weak_ptr<MenuNode> node;
};

// Takes a destroyed widget off its node's list, so that later loops over `widgets` do not touch a
// dead pointer.
void forget_widget(GtkWidget* w, gpointer data) {
  auto* b = static_cast<ItemBinding*>(data);
  if (auto n = b->node.lock()) std::erase(n->widgets, w);
}

void on_item_activate(GtkMenuItem* mi, gpointer data) {
  auto* b = static_cast<ItemBinding*>(data);
  NodePtr n = b->node.lock();
  // Setting a check item from code emits "activate" again. The `syncing` flag stops that echo;
  // without it one click would send a menu event for each further copy of the item.
  if (!n || n->syncing) return;
  if (n->kind == "Check") {
    n->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(mi));
    n->syncing = true;
    // One node can be shown several times, for example in the bars of several windows, so the
    // copies that were not clicked take over the new state.
    for (GtkWidget* w : n->widgets)
      if (w != GTK_WIDGET(mi)) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), n->checked);
    n->syncing = false;
  }
  // Predefined items are carried out here, and the page gets no "menu-event" for them.
  if (n->kind == "Predefined") {
    run_predefined(*b->table, n->predefined);
    return;
  }
  b->table->app->emit("menu-event", Json{{"id", n->id}});
}

void bind_widget(Table& t, const NodePtr& n, GtkWidget* w, bool activates) {
  n->widgets.push_back(w);
  auto* b = new ItemBinding{&t, n};
  g_signal_connect(w, "destroy", G_CALLBACK(forget_widget), b);
  if (activates)
    g_signal_connect_data(w, "activate", G_CALLBACK(on_item_activate), b, nullptr,
                          GConnectFlags(0));
  // The object's data is released at finalization, after the "destroy" signal, so forget_widget
  // can still read the binding.
  g_object_set_data_full(G_OBJECT(w), "ov-binding", b,
                         [](gpointer p) { delete static_cast<ItemBinding*>(p); });
}

}  // namespace

// Sets only the shortcut text drawn beside the label; it does not make the key press work. An
// empty accelerator leaves the key at 0, which clears the text.
void apply_accelerator(GtkWidget* item, const std::string& accel) {
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
  if (!label || !GTK_IS_ACCEL_LABEL(label)) return;
  guint key = 0;
  GdkModifierType mods{};
  if (!accel.empty()) gtk_accelerator_parse(accel.c_str(), &key, &mods);
  gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
}

namespace {

// Makes a fresh widget on each call and adds it to the node's list, so one node may have many
// widgets. The node holds the state, and the widgets are copies of it.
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
    // The state is set before bind_widget connects the handler, so building a checked item does
    // not count as a click.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), n->checked);
  } else if (n->kind == "Icon") {
    w = gtk_image_menu_item_new_with_mnemonic(n->text.c_str());
    if (n->icon) {
      GtkWidget* img = gtk_image_new_from_pixbuf(n->icon->pixbuf);
      gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(w), img);
      // GTK hides menu images under its default settings unless the item asks for them to be
      // shown.
      gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(w), TRUE);
    }
  } else {
    w = gtk_menu_item_new_with_mnemonic(n->text.c_str());
  }
  gtk_widget_set_sensitive(w, n->enabled);
  apply_accelerator(w, n->accelerator);
  if (n->kind == "Submenu") {
    // Nested submenus are built by recursion through fill_shell, which ends only if no submenu
    // contains itself.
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
// One map for the whole process, keyed by the node's address; it neither owns the nodes nor keeps
// them alive.
std::map<MenuNode*, ShellList>& shell_lists() {
  static std::map<MenuNode*, ShellList> m;
  return m;
}

}  // namespace

GtkWidget* realize_shell(Table& t, const NodePtr& menu, bool bar) {
  GtkWidget* shell = bar ? gtk_menu_bar_new() : gtk_menu_new();
  fill_shell(t, menu, shell);
  MenuNode* key = menu.get();
  shell_lists()[key].shells.push_back(shell);
  g_signal_connect(shell, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer k) {
                     // The node may be gone by the time its shell is destroyed, so the pointer
                     // serves only as a lookup key and is not followed.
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
  // A menu that is not shown needs no work: realize_shell reads the current children when it is
  // shown next.
  if (it == shell_lists().end()) return;
  // Rebuilding destroys and creates the shells of nested submenus, which edits shell_lists() on
  // the way, so the loop walks a copy.
  std::vector<GtkWidget*> shells = it->second.shells;
  for (GtkWidget* s : shells) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(s));
    // GTK returned a new list, so destroying the widgets does not disturb the walk; g_list_free
    // then frees the list alone.
    for (GList* k = kids; k; k = k->next) gtk_widget_destroy(GTK_WIDGET(k->data));
    g_list_free(kids);
    fill_shell(t, menu, s);
  }
}

namespace {

// An entry of "items": the number of an existing item, or the description of a new one.
Result<NodePtr> entry_node(Table& t, const Json& e) {
  // A number puts the existing node itself into the new menu, not a copy, so later changes to that
  // item show wherever it is used.
  if (e.is_number()) {
    auto it = t.items.find(e.get<std::uint32_t>());
    if (it == t.items.end()) return Err("resource id " + e.dump() + " not found");
    auto* n = std::get_if<NodePtr>(&it->second);
    if (!n) return Err("resource id " + e.dump() + " is not a menu item");
    if ((*n)->kind == "Menu") return Err("a menu cannot be an item of another menu");
    return *n;
  }
  if (!e.is_object()) return Err("a menu entry must be a resource id or an item description");
  // The first matching key decides: an entry with both "item" and "checked" is a "Predefined". An
  // explicit "kind" overrides the guess.
  std::string kind = e.contains("items")     ? "Submenu"
                     : e.contains("item")    ? "Predefined"
                     : e.contains("checked") ? "Check"
                     : e.contains("icon")    ? "Icon"
                                             : "MenuItem";
  if (auto k = arg_string(e, "kind")) kind = *k;
  if (kind == "Menu") return Err("a menu cannot be an item of another menu");
  return make_node(t, kind, e);
}

}  // namespace

Result<std::vector<NodePtr>> entry_nodes(Table& t, const Json& args) {
  std::vector<NodePtr> out;
  // Missing "items" means an empty menu, while "items" of another type, null included, is an
  // error.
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
    // Stored in GTK's form, so apply_accelerator can parse it directly: "CommandOrControl+S" is
    // kept as "<Control>s".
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
    // The page's text wins; the default fills in only for a missing or empty one.
    if (n->text.empty()) n->text = p->second;
  }
  if (kind == "Icon" && opts.is_object() && opts.contains("icon") && !opts["icon"].is_null()) {
    auto img = t.get<Image>(opts, "icon", "image");
    if (!img) return Err(img.error());
    n->icon = *img;
  }
  if (n->container()) {
    auto kids = entry_nodes(t, opts);
    if (!kids) return Err(kids.error());
    n->children = std::move(*kids);
  }
  // An id is generated only when the page gave none, so that a "menu-event" can still name the
  // item.
  if (n->id.empty()) n->id = "orvanta-menu-" + std::to_string(t.next_item++);
  // Adding the node comes last: a description refused above leaves no half-made node of its own in
  // the table. Children are added before their container.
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
  // The set is shared through the recursion and must start empty for each search. The starting
  // menu's own id is not compared, only those of the nodes below it.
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
  if (from.get() == target) return true;
  // A node seen before was already searched without a hit, so false is right for it, and the walk
  // also ends if the nodes form a loop.
  if (!seen.insert(from.get()).second) return false;
  for (const auto& c : from->children)
    if (reaches(c, target, seen)) return true;
  return false;
}

void show_window_menu(Table& t, const std::string& label) {
  GtkBox* box = t.windows.menu_box(label);
  if (!box) return;
  if (auto b = t.bars.find(label); b != t.bars.end()) {
    // Destroying the old bar also runs the handler from realize_shell, which drops it from
    // shell_lists(), so refresh no longer finds it.
    gtk_widget_destroy(b->second);
    t.bars.erase(b);
  }
  // An entry for the window comes before the app menu even when it holds null; that window then
  // shows no bar.
  NodePtr menu = t.window_menus.count(label) ? t.window_menus[label] : t.app_menu;
  if (!menu) return;
  GtkWidget* bar = realize_shell(t, menu, true);
  gtk_box_pack_start(box, bar, FALSE, FALSE, 0);
  // Packing puts the bar after what the box already holds; moving it to 0 makes it the first
  // child.
  gtk_box_reorder_child(box, bar, 0);
  t.bars[label] = bar;
}

NodePtr default_menu(Table& t) {
  // Built as the same descriptions a page would send: "items" makes a submenu and "item" a
  // predefined entry. The underscore marks the mnemonic letter, "F" in "_File".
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
  // The result is taken without a check, so each name listed above must exist in predefined_texts;
  // an unknown one would leave no node to dereference.
  return *make_node(t, "Menu", opts);
}
}  // namespace orvanta::shell::resources
