#pragma once
// Inside the shell only: what the operation groups need of the shell's windows, and the reading
// of their arguments. Everything here is called on the main thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "app/shell/shell.h"

namespace orvanta::shell {

struct ShellWindows {
  // The top-level window of a window label, or null.
  std::function<GtkWidget*(const std::string& label)> window;
  // The page's view of a webview label, or null.
  std::function<WebKitWebView*(const std::string& label)> view;
  // The vertical box of a window that holds its menu bar above the page, or null.
  std::function<GtkBox*(const std::string& label)> menu_box;
  std::function<std::vector<std::string>()> labels;
  // The label of the window that has the focus, else "main".
  std::function<std::string()> focused_label;
};

// The resource table's groups: images, menus and tray icons, and resources|close.
void register_resource_operations(App& app, ShellWindows windows,
                                  std::map<std::string, Operation>& ops);
// The "path" group: paths taken apart and joined, and the base directories by name.
void register_path_operations(const App& app, std::map<std::string, Operation>& ops);
// The window's monitor and cursor queries and the webview's own geometry.
void register_screen_operations(ShellWindows windows, std::map<std::string, Operation>& ops);

// A menu accelerator in GTK's form ("<Control><Shift>s"), from the form the UI's menus are
// written in ("CommandOrControl+Shift+S", "Ctrl+P", "Alt+F4") or from GTK's own; none when it
// names no key or an unknown modifier.
std::optional<std::string> gtk_accelerator(std::string_view accel);

// Reads an argument object's key: text, a flag, a number.
std::optional<std::string> arg_string(const Json& args, const char* key);
std::optional<bool> arg_bool(const Json& args, const char* key);
std::optional<double> arg_number(const Json& args, const char* key);
// The text with A-Z as a-z (names of headers, keys and modifiers).
std::string ascii_lower(std::string_view s);
// Text, or the fallback when the key holds none.
std::string arg_text(const Json& args, const char* key, std::string fallback = {});

}  // namespace orvanta::shell
