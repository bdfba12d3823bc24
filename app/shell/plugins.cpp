/*
 * Builds plugins, each a set of named operations that take a call and answer through a reply,
 * together with the desktop functions they use. Work that may wait on the bus runs in a blocking
 * task and replies from there; dialogs reply from their GTK response signal, and short operations
 * at once. Deep links pass from the command line through a scheme check into managed state and an
 * event. Notifications share one process-wide center with its own mutex, and a second mutex guards
 * the use of libnotify; where both are held, the libnotify one is taken first.
 */
#include "app/shell/plugins.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/core/runtime.h"
#include "app/core/utf8.h"
#include "app/shell/main_thread.h"

namespace orvanta::shell {
namespace {

// Missing, non-string and empty values all come back as an empty string, so callers test for
// emptiness alone.
std::string text_arg(const Json& args, const char* key) {
  if (args.is_object() && args.contains(key) && args[key].is_string())
    return args[key].get<std::string>();
  return {};
}

// Kept as managed state of the app. The link is empty until one with a configured scheme arrives.
struct DeepLinkState {
  std::mutex m;
  std::optional<std::string> current;
};

// Absolute URL: a scheme (letter, then letters, digits, "+", "-", ".") and ":".
std::optional<std::string> url_scheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  // The casts to unsigned char matter: the character functions are undefined for negative values,
  // which a UTF-8 byte can have as a plain char.
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    char c = url[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  }
  std::string s(url.substr(0, colon));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Carries no operations; it just hands the callback over in the plugin.
Plugin single_instance_plugin(SecondInstanceCallback callback) {
  Plugin p;
  p.name = "single-instance";
  p.on_second_instance = std::move(callback);
  return p;
}

// Reads {"desktop": {"schemes": [...]}} from the plugin's configuration. Elements that are not
// strings are skipped, and a missing or misshapen section gives an empty list, which turns deep
// links off.
std::vector<std::string> deep_link_schemes(const App& app) {
  std::vector<std::string> out;
  const Json* cfg = app.context().config.plugin_config("deep-link");
  if (!cfg || !cfg->is_object() || !cfg->contains("desktop")) return out;
  const Json& d = (*cfg)["desktop"];
  if (d.is_object() && d.contains("schemes") && d["schemes"].is_array())
    for (const auto& s : d["schemes"])
      if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

// Encodes a program path for the Exec key in two layers, the word's quoting and then the value's
// escapes. desktop_exec_program undoes them in the opposite order.
std::string desktop_exec_word(const std::string& program) {
  // A word is quoted only when it holds a reserved character: xdg-open's generic mode takes the
  // first word as it stands and cannot run a quoted one.
  const bool quoted = program.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
  std::string word = quoted ? "\"" : "";
  for (char c : program) {
    // Inside quotes these four characters take a backslash. A percent sign is doubled with or
    // without quotes, because a single one starts a field code such as %u.
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) word += '\\';
    word += c;
    if (c == '%') word += '%';
  }
  if (quoted) word += '"';
  // The value's own escapes come on top of the quoting's.
  std::string value;
  // The second layer doubles each backslash of the first. The path /opt/My $App becomes "/opt/My
  // \$App" as a quoted word and "/opt/My \\$App" in the file.
  for (char c : word) {
    if (c == '\\')
      value += "\\\\";
    else if (c == '\n')
      value += "\\n";
    else if (c == '\t')
      value += "\\t";
    else
      value += c;
  }
  return value;
}

// Returns the first word of an Exec value, the program, and ignores its arguments: /opt/a%%b %u
// yields /opt/a%b.
std::string desktop_exec_program(const std::string& value) {
  std::string text;  // the value's escapes undone
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      text += value[i];
      continue;
    }
    const char e = value[++i];
    // A character without a meaning of its own stands for itself, which also turns a doubled
    // backslash into one.
    text += e == 's' ? ' ' : e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
  }
  std::string out;
  const bool quoted = !text.empty() && text[0] == '"';
  for (size_t i = quoted ? 1 : 0; i < text.size(); ++i) {
    const char c = text[i];
    // A quoted word ends at its closing quote and an unquoted one at the first space.
    if (quoted ? c == '"' : c == ' ') break;
    // Escaped characters are taken here, before the test for the end can see them, so an escaped
    // quote does not close the word.
    if (quoted && c == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else {
      out += c;
      if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
    }
  }
  return out;
}

// Finds the program an installed desktop entry starts. The result is empty when there is no entry,
// or when the one found does not lead to an executable file.
std::optional<std::string> installed_entry_program(const std::string& entry) {
  namespace fs = std::filesystem;
  std::vector<fs::path> dirs;
  // The user's directory goes first, so that an entry there hides one of the same name in the
  // system directories.
  if (fs::path user = user_data_home(); !user.empty()) dirs.push_back(user);
  const char* sys = std::getenv("XDG_DATA_DIRS");
  std::string list = sys && *sys ? sys : "/usr/local/share:/usr/share";
  // Splits at colons. The list "/a::/b" gives "/a", an empty piece and "/b"; the empty one is
  // dropped because it is not absolute. The step to end + 1 ends the loop after the last piece.
  for (size_t at = 0; at <= list.size();) {
    size_t end = std::min(list.find(':', at), list.size());
    if (fs::path d = list.substr(at, end - at); d.is_absolute()) dirs.push_back(d);
    at = end + 1;
  }
  for (const auto& d : dirs) {
    auto text = read_file(d / "applications" / entry);
    if (!text) continue;
    // The first entry found is the one the desktop uses, whatever it says.
    bool in_entry = false;
    size_t pos = 0;
    while (pos < text->size()) {
      // The minimum lets the last line count even without a newline at its end.
      size_t end = std::min(text->find('\n', pos), text->size());
      std::string line = text->substr(pos, end - pos);
      pos = end + 1;
      // Other groups of the file, such as those for extra actions, can hold an Exec line too; only
      // the one under [Desktop Entry] counts.
      if (!line.empty() && line[0] == '[') in_entry = line == "[Desktop Entry]";
      if (!in_entry || line.rfind("Exec=", 0) != 0) continue;
      std::string program = desktop_exec_program(line.substr(5));
      // The first Exec line decides. A relative program, or one that cannot be executed, gives an
      // empty result without a look into further directories.
      if (fs::path(program).is_absolute() && ::access(program.c_str(), X_OK) == 0) return program;
      return std::nullopt;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

Status register_deep_link_schemes(App& app) {
  namespace fs = std::filesystem;
  auto schemes = deep_link_schemes(app);
  // Without configured schemes nothing is written and the call succeeds.
  if (schemes.empty()) return {};
  const fs::path entry = link_handler_desktop_path();
  if (entry.empty()) return Err("no home directory");
  const fs::path apps = entry.parent_path();
  const std::string desktop_name = entry.filename().string();
  char exe[4096];
  // readlink does not end the text with a zero, so one byte of the buffer is kept free for it.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return Err("the executable's path is unknown");
  exe[n] = 0;
  // A link opens the AppImage that runs; else the installed app, also when a copy elsewhere
  // (a build tree) registers the handler; else this program.
  const char* appimage = std::getenv("APPIMAGE");
  std::string exec = appimage && *appimage ? appimage : exe;
  // Inside an AppImage the installed entry is not looked up; the image's own path is used.
  if (!(appimage && *appimage)) {
    if (auto installed = installed_entry_program(app.context().config.identifier + ".desktop"))
      exec = *installed;
  }
  for (const auto& scheme : schemes) {
    if (auto s = create_private_dirs(apps); !s) return s;
    std::string entry =
        "[Desktop Entry]\nType=Application\nName=" + app.context().config.product_name +
        "\nExec=" + desktop_exec_word(exec) +
        " %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/" + scheme + ";\n";
    if (auto s = write_file_atomic(apps / desktop_name, entry); !s) return s;
    gchar* xdg_mime = g_find_program_in_path("xdg-mime");
    // Without xdg-mime on the path, the entry is still written and this step is skipped without an
    // error.
    if (xdg_mime) {
      std::string mime = "x-scheme-handler/" + scheme;
      const gchar* argv[] = {xdg_mime, "default", desktop_name.c_str(), mime.c_str(), nullptr};
      GError* err = nullptr;
      // Starts the command and does not wait for it, so success means that it was launched, not
      // that the default was set. argv points into xdg_mime and the two strings, which must stay
      // alive until this call returns.
      gboolean ok = g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                                  G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, &err);
      g_free(xdg_mime);
      if (!ok) {
        std::string msg = err ? err->message : "xdg-mime failed";
        if (err) g_error_free(err);
        return Err(msg);
      }
    }
  }
  return {};
}

// Takes the command line of a launch and acts when it holds the program and one more word, which
// is how the %u of the desktop entry passes a link. Other shapes, unknown schemes and an app
// without the deep-link state are ignored.
void forward_deep_link(App& app, const std::vector<std::string>& argv) {
  auto state = app.state<DeepLinkState>();
  if (!state || argv.size() != 2) return;
  auto scheme = url_scheme(argv[1]);
  if (!scheme) return;
  for (const auto& s : deep_link_schemes(app)) {
    if (s == *scheme) {
      {
        // The inner block releases the lock before the event goes out, so a listener that asks for
        // the current link neither waits on this thread nor gets the old one.
        std::lock_guard<std::mutex> l(state->m);
        state->current = argv[1];
      }
      app.emit("deep-link://new-url", Json::array({argv[1]}));
      return;
    }
  }
}

// Returns a copy made under the lock; empty when there is no link or the plugin has not been set
// up.
std::optional<std::string> current_deep_link(App& app) {
  auto state = app.state<DeepLinkState>();
  if (!state) return std::nullopt;
  std::lock_guard<std::mutex> l(state->m);
  return state->current;
}

Plugin deep_link_plugin() {
  Plugin p;
  p.name = "deep-link";
  p.init = [](App& app) {
    auto state = std::make_shared<DeepLinkState>();
    // A link given to the first launch is the current one from the start.
    const auto& argv = app.argv();
    // Follows the same two-word rule as forward_deep_link but sends no event: the page learns of
    // this link through get_current. No lock is needed, as the state is not shared until manage is
    // called.
    if (argv.size() == 2) {
      auto scheme = url_scheme(argv[1]);
      for (const auto& s : deep_link_schemes(app))
        if (scheme && s == *scheme) state->current = argv[1];
    }
    app.manage(state);
  };
  p.operations["get_current"] = [](const OpCall& c, OpReply reply) {
    auto link = current_deep_link(c.app);
    // The link comes as a list of one, the same shape as the event's payload, or as null when
    // there is none.
    reply(CommandResult(link ? Json::array({*link}) : Json(nullptr)));
  };
  p.operations["is_registered"] = [](const OpCall& c, OpReply reply) {
    std::string scheme = text_arg(c.args, "protocol");
    bool found = false;
    // Tells whether the configuration names the scheme, compared letter by letter; the desktop's
    // own associations are not consulted.
    for (const auto& s : deep_link_schemes(c.app)) found |= s == scheme;
    reply(CommandResult(Json(found)));
  };
  return p;
}

// Blocks while the handler is launched, which is why the operation calls it from a blocking task.
// A GError is copied into the status and then freed.
Status open_url(const std::string& url) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    std::string msg = err ? err->message : "could not open " + url;
    if (err) g_error_free(err);
    return Err(msg);
  }
  return {};
}

Status reveal_item_in_dir(const std::string& path) {
  namespace fs = std::filesystem;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  // Both the bus and the URI are needed for the file manager call. If either is missing, the code
  // goes straight to the fallback, where the cleanup copes with null values.
  if (bus && uri) {
    const gchar* uris[] = {uri, nullptr};
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // Any reply counts as success. This path frees all it holds before it returns; the one below
    // does the same for the failed attempt.
    if (r) {
      g_variant_unref(r);
      g_free(uri);
      g_object_unref(bus);
      return {};
    }
  }
  if (err) g_error_free(err);
  if (bus) g_object_unref(bus);
  g_free(uri);
  // The fallback can show the folder but not select the item in it.
  gchar* dir_uri = g_filename_to_uri(fs::path(path).parent_path().c_str(), nullptr, nullptr);
  if (!dir_uri) return Err("not an absolute path: " + path);
  Status s = open_url(dir_uri);
  g_free(dir_uri);
  return s;
}

Plugin opener_plugin() {
  Plugin p;
  p.name = "opener";
  p.operations["open_url"] = [](const OpCall& c, OpReply reply) {
    std::string url = text_arg(c.args, "url");
    const auto& access = c.app.context().access;
    // The check happens before the task is started, so a refused address never reaches open_url.
    if (!access || !access->opener_url_allowed(url))
      return reply(CommandResult::error("Not allowed to open url " + url));
    TaskRuntime::global().spawn_blocking_detached([url, reply] {
      auto s = open_url(url);
      reply(s ? CommandResult() : CommandResult::error(s.error()));
    });
  };
  p.operations["reveal_item_in_dir"] = [](const OpCall& c, OpReply reply) {
    std::string path = text_arg(c.args, "path");
    // The path must start with a slash; the empty test comes first because the first character is
    // read next.
    if (path.empty() || path[0] != '/')
      return reply(CommandResult::error("an absolute path is required"));
    TaskRuntime::global().spawn_blocking_detached([path, reply] {
      auto s = reveal_item_in_dir(path);
      reply(s ? CommandResult() : CommandResult::error(s.error()));
    });
  };
  return p;
}

Plugin os_plugin() {
  Plugin p;
  p.name = "os";
  // Makes an operation with a constant answer. The value is copied into it when the plugin is
  // built, so a later change of the host name does not show.
  auto value = [](Json v) {
    return [v](const OpCall&, OpReply reply) { reply(CommandResult(v)); };
  };
  struct utsname u {};
  ::uname(&u);
  p.operations["arch"] = value(std::string(u.machine));
  p.operations["family"] = value("unix");
  p.operations["os_type"] = value("linux");
  p.operations["platform"] = value("linux");
  p.operations["version"] = value(std::string(u.release));
  p.operations["exe_extension"] = value("");
  p.operations["hostname"] = value(std::string(u.nodename));
  p.operations["locale"] = [](const OpCall&, OpReply reply) {
    // LC_ALL overrides LC_MESSAGES, which overrides LANG. An empty variable counts as unset.
    const char* lang = std::getenv("LC_ALL");
    if (!lang || !*lang) lang = std::getenv("LC_MESSAGES");
    if (!lang || !*lang) lang = std::getenv("LANG");
    if (!lang || !*lang || std::string_view(lang) == "C" || std::string_view(lang) == "POSIX")
      return reply(CommandResult(Json(nullptr)));
    std::string l(lang);
    // With no dot or at sign the whole text is kept: "pt_BR" becomes "pt-BR", and "en_US.UTF-8"
    // becomes "en-US".
    l = l.substr(0, l.find_first_of(".@"));
    for (char& c : l)
      if (c == '_') c = '-';
    reply(CommandResult(Json(l)));
  };
  return p;
}

namespace {

// Notification servers show a title as one line and a body as a few lines, and take only UTF-8
// over the bus: longer texts are cut at a character with an ellipsis, bad bytes replaced.
constexpr size_t kNotificationTitleBytes = 256, kNotificationBodyBytes = 4096;
// Works on text that utf8_lossy has already made valid, which the search for a character boundary
// depends on. Text within the limit returns without a cut.
std::string notification_text(std::string_view text, size_t max_bytes, bool one_line) {
  std::string t = utf8_lossy(text);
  if (one_line)
    for (char& c : t)
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  if (t.size() <= max_bytes) return t;
  constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  // Room for the 3 bytes of the ellipsis is taken off first. A body of 5000 ASCII bytes is cut at
  // 4093 and ends at exactly 4096; with longer characters the cut may move back a little.
  size_t end = max_bytes - kEllipsis.size();
  while (end > 0 && (static_cast<unsigned char>(t[end]) & 0xC0) == 0x80) --end;
  t.resize(end);
  t.append(kEllipsis);
  return t;
}

// Every notification is created through here, so the page's and the shell's texts get the same
// limits. The caller receives the reference.
NotifyNotification* new_notification(const std::string& title, const std::string& body,
                                     const char* icon) {
  const std::string t = notification_text(title, kNotificationTitleBytes, true);
  const std::string b = notification_text(body, kNotificationBodyBytes, false);
  return notify_notification_new(t.c_str(), b.empty() ? nullptr : b.c_str(), icon);
}

// libnotify keeps process-wide state without locks of its own.
std::mutex& notify_mutex() {
  static std::mutex m;
  return m;
}

// Call it with notify_mutex held. Later calls return the first result, whatever name they pass.
bool notify_ready(const std::string& app_name) {
  static bool ready = false;
  static bool tried = false;
  if (!tried) {
    tried = true;
    ready = notify_init(app_name.c_str());
  }
  return ready;
}

// What the page has shown and not yet seen closed, its channels and its action types.
struct NotificationCenter {
  std::mutex m;
  int next_id = 1;
  std::map<int, NotifyNotification*> active;  // owned references
  std::map<int, Json> shown;                  // id -> {"id", "title", "body"}
  std::vector<Json> channels;
  std::map<std::string, Json> action_types;  // id -> its actions
  std::vector<std::string> listeners;
};

NotificationCenter& center() {
  static NotificationCenter c;
  return c;
}

// Allocated once per button and given to libnotify along with its delete function, so no code here
// frees it directly.
struct ActionContext {
  App* app;
  int id;
  std::string type;
};

void on_notification_closed(NotifyNotification* n, gpointer data) {
  int id = GPOINTER_TO_INT(data);
  auto& c = center();
  std::lock_guard<std::mutex> l(c.m);
  auto it = c.active.find(id);
  // Comparing the pointer as well as the id keeps the signal of a replaced notification from
  // removing its successor.
  if (it != c.active.end() && it->second == n) {
    g_object_unref(it->second);
    c.active.erase(it);
    c.shown.erase(id);
  }
}

// Tells the page which notification, which action type and which button. The context is only read
// here, since the same notification may report again.
void on_notification_action(NotifyNotification*, char* action, gpointer data) {
  auto* a = static_cast<ActionContext*>(data);
  a->app->emit("notification-action",
               Json{{"id", a->id}, {"actionTypeId", a->type}, {"actionId", action ? action : ""}});
}

Status show_raw(NotifyNotification* n) {
  GError* err = nullptr;
  bool ok = notify_notification_show(n, &err);
  if (ok) return {};
  // The fallback text covers a failure that comes without a GError.
  std::string msg = err ? err->message : "the notification was not shown";
  if (err) g_error_free(err);
  return Err(msg);
}

// One notification of the page: checked here, shown from a blocking task. Its id comes back.
Result<int> show_page_notification(App& app, const Json& opts) {
  if (!opts.is_object()) return Err("the notification options must be an object");
  // Refused outright rather than shown at once, so the page learns that the time it asked for is
  // not kept.
  if (opts.contains("schedule") && !opts["schedule"].is_null())
    return Err("scheduled notifications are not supported on this desktop");
  std::string title = text_arg(opts, "title"), body = text_arg(opts, "body");
  if (title.empty()) return Err("a notification needs a title");
  std::string icon = text_arg(opts, "icon");
  NotifyUrgency urgency = NOTIFY_URGENCY_NORMAL;
  std::vector<std::pair<std::string, std::string>> actions;
  std::string type = text_arg(opts, "actionTypeId");
  auto& c = center();
  int id;
  {
    // The channel's urgency and the type's actions are copied out under the lock. After this block
    // the center may change without affecting the notification being built.
    std::lock_guard<std::mutex> l(c.m);
    if (std::string ch = text_arg(opts, "channelId"); !ch.empty()) {
      const Json* found = nullptr;
      for (const auto& j : c.channels)
        if (j.value("id", std::string()) == ch) found = &j;
      if (!found) return Err("no notification channel " + ch);
      int importance = found->value("importance", 3);
      // For example, importance 1 is low, 3 is normal and 4 is critical.
      urgency = importance <= 1   ? NOTIFY_URGENCY_LOW
                : importance >= 4 ? NOTIFY_URGENCY_CRITICAL
                                  : NOTIFY_URGENCY_NORMAL;
    }
    if (!type.empty()) {
      auto t = c.action_types.find(type);
      if (t == c.action_types.end()) return Err("no notification action type " + type);
      for (const auto& a : t->second)
        if (a.is_object() && a.contains("id") && a["id"].is_string())
          actions.emplace_back(a["id"].get<std::string>(),
                               a.value("title", a["id"].get<std::string>()));
    }
    if (opts.contains("id") && opts["id"].is_number_integer())
      id = opts["id"].get<int>();
    else
      id = c.next_id++;
  }
  // Taken after the center's lock is released. The center's lock is taken again further down while
  // this one is held, which is the one permitted order.
  std::lock_guard<std::mutex> nl(notify_mutex());
  if (!notify_ready(app.context().config.product_name))
    return Err("the notification service is unavailable");
  NotifyNotification* n = new_notification(title, body, icon.empty() ? nullptr : icon.c_str());
  notify_notification_set_urgency(n, urgency);
  if (opts.value("silent", false))
    notify_notification_set_hint(n, "suppress-sound", g_variant_new_boolean(TRUE));
  // Each action gets its own context, as each is deleted separately. The loop must run before
  // show_raw, which sends the buttons.
  for (const auto& [aid, atitle] : actions)
    notify_notification_add_action(n, aid.c_str(), atitle.c_str(), on_notification_action,
                                   new ActionContext{&app, id, type},
                                   [](gpointer p) { delete static_cast<ActionContext*>(p); });
  g_signal_connect(n, "closed", G_CALLBACK(on_notification_closed), GINT_TO_POINTER(id));
  // Nothing has been recorded yet, so the reference is all there is to undo.
  if (auto s = show_raw(n); !s) {
    g_object_unref(n);
    return Err(s.error());
  }
  std::lock_guard<std::mutex> l(c.m);
  // When the page reuses an id, the older reference is released and both maps then describe the
  // new notification.
  if (auto old = c.active.find(id); old != c.active.end()) g_object_unref(old->second);
  c.active[id] = n;
  c.shown[id] = Json{{"id", id}, {"title", title}, {"body", body}};
  return id;
}

// The ids named by "notifications": numbers, or objects with an "id".
std::vector<int> notification_ids(const Json& args) {
  // Built as a plain vector so that the task in remove_active can carry it after the call's
  // arguments are gone.
  std::vector<int> out;
  if (!args.is_object() || !args.contains("notifications") || !args["notifications"].is_array())
    return out;
  for (const auto& e : args["notifications"]) {
    if (e.is_number_integer())
      out.push_back(e.get<int>());
    else if (e.is_object() && e.contains("id") && e["id"].is_number_integer())
      out.push_back(e["id"].get<int>());
  }
  return out;
}

}  // namespace

// Runs in the caller's thread and waits for notify_mutex, so it can block while another thread is
// showing a notification.
Status show_notification(const std::string& app_name, const std::string& title,
                         const std::string& body) {
  std::lock_guard<std::mutex> nl(notify_mutex());
  if (!notify_ready(app_name)) return Err("the notification service is unavailable");
  NotifyNotification* n = new_notification(title, body, nullptr);
  Status s = show_raw(n);
  g_object_unref(n);
  return s;
}

NotificationPermission notification_permission_state() { return NotificationPermission::Granted; }
NotificationPermission request_notification_permission() { return NotificationPermission::Granted; }

Plugin notification_plugin() {
  Plugin p;
  p.name = "notification";
  auto text = [](NotificationPermission state) {
    switch (state) {
      case NotificationPermission::Granted:
        return "granted";
      case NotificationPermission::Denied:
        return "denied";
      case NotificationPermission::Prompt:
        return "prompt";
      case NotificationPermission::PromptWithRationale:
        return "prompt-with-rationale";
    }
    return "prompt";
  };
  p.operations["is_permission_granted"] = [](const OpCall&, OpReply reply) {
    reply(CommandResult(Json(notification_permission_state() == NotificationPermission::Granted)));
  };
  p.operations["request_permission"] = [text](const OpCall&, OpReply reply) {
    reply(CommandResult(Json(text(request_notification_permission()))));
  };
  p.operations["permission_state"] = [text](const OpCall&, OpReply reply) {
    reply(CommandResult(Json(text(notification_permission_state()))));
  };
  // Copies the operation, so it must come after "permission_state" has been set.
  p.operations["check_permissions"] = p.operations["permission_state"];
  auto notify = [](const OpCall& c, OpReply reply) {
    // Copied, not referenced, because the task outlives this call's arguments.
    Json opts = c.args.is_object() && c.args.contains("options") ? c.args["options"] : c.args;
    App* app = &c.app;
    TaskRuntime::global().spawn_blocking_detached([app, opts, reply] {
      auto id = show_page_notification(*app, opts);
      reply(id ? CommandResult(Json(*id)) : CommandResult::error(id.error()));
    });
  };
  p.operations["notify"] = notify;
  // Two command names for the same behaviour, both served by the one lambda.
  p.operations["show"] = notify;
  p.operations["batch"] = [](const OpCall& c, OpReply reply) {
    if (!c.args.is_object() || !c.args.contains("notifications") ||
        !c.args["notifications"].is_array())
      return reply(CommandResult::error("\"notifications\" must be a list"));
    Json list = c.args["notifications"];
    App* app = &c.app;
    TaskRuntime::global().spawn_blocking_detached([app, list, reply] {
      Json ids = Json::array();
      // The notifications are shown in list order, and the ids come back in that order. An error
      // ends the loop with a single reply; the ones already shown stay.
      for (const auto& opts : list) {
        auto id = show_page_notification(*app, opts);
        if (!id) return reply(CommandResult::error(id.error()));
        ids.push_back(*id);
      }
      reply(CommandResult(ids));
    });
  };
  // Nothing is ever pending: a notification is shown when asked or refused.
  p.operations["get_pending"] = [](const OpCall&, OpReply reply) {
    reply(CommandResult(Json::array()));
  };
  p.operations["cancel"] = [](const OpCall&, OpReply reply) { reply(CommandResult()); };
  p.operations["get_active"] = [](const OpCall&, OpReply reply) {
    auto& c = center();
    std::lock_guard<std::mutex> l(c.m);
    Json out = Json::array();
    // The stored descriptions are sent, in order of id, without asking the notification server.
    for (const auto& [id, j] : c.shown) out.push_back(j);
    reply(CommandResult(out));
  };
  p.operations["remove_active"] = [](const OpCall& c, OpReply reply) {
    std::vector<int> ids = notification_ids(c.args);
    TaskRuntime::global().spawn_blocking_detached([ids, reply] {
      auto& cn = center();
      std::vector<NotifyNotification*> gone;
      {
        std::lock_guard<std::mutex> l(cn.m);
        for (int id : ids) {
          auto it = cn.active.find(id);
          // Ids that are unknown, already closed or repeated in the list are passed over, so
          // removing twice is harmless.
          if (it == cn.active.end()) continue;
          gone.push_back(it->second);
          cn.active.erase(it);
          cn.shown.erase(id);
        }
      }
      // The center's lock is free again at this point; the closed handler can take it, finds no
      // entry and does not touch the reference released below.
      std::lock_guard<std::mutex> nl(notify_mutex());
      for (NotifyNotification* n : gone) {
        notify_notification_close(n, nullptr);
        g_object_unref(n);
      }
      reply(CommandResult());
    });
  };
  p.operations["register_action_types"] = [](const OpCall& c, OpReply reply) {
    if (!c.args.is_object() || !c.args.contains("types") || !c.args["types"].is_array())
      return reply(CommandResult::error("\"types\" must be a list"));
    auto& cn = center();
    std::lock_guard<std::mutex> l(cn.m);
    for (const auto& t : c.args["types"]) {
      if (!t.is_object() || !t.contains("id") || !t["id"].is_string())
        return reply(CommandResult::error("an action type needs an id"));
      // A type without "actions" is kept with an empty list: notifications may name it and get no
      // buttons.
      cn.action_types[t["id"].get<std::string>()] = t.value("actions", Json::array());
    }
    reply(CommandResult());
  };
  // Notification events reach the page through listen; this only records the wish.
  p.operations["register_listener"] = [](const OpCall& c, OpReply reply) {
    std::string event = text_arg(c.args, "event");
    if (event.empty()) return reply(CommandResult::error("an event name is required"));
    auto& cn = center();
    std::lock_guard<std::mutex> l(cn.m);
    cn.listeners.push_back(event);
    reply(CommandResult());
  };
  // This desktop has no channels of its own; they are kept here and give their urgency.
  p.operations["create_channel"] = [](const OpCall& c, OpReply reply) {
    std::string id = text_arg(c.args, "id"), name = text_arg(c.args, "name");
    if (id.empty() || name.empty())
      return reply(CommandResult::error("a channel needs an id and a name"));
    Json ch = c.args;
    auto& cn = center();
    std::lock_guard<std::mutex> l(cn.m);
    // Each stored channel passed the check above and so has a string id, which is what lets
    // value() read it here. The old entry goes before the new one is added, so an id occurs once.
    std::erase_if(cn.channels, [&](const Json& j) { return j.value("id", std::string()) == id; });
    cn.channels.push_back(ch);
    reply(CommandResult());
  };
  p.operations["delete_channel"] = [](const OpCall& c, OpReply reply) {
    std::string id = text_arg(c.args, "id");
    auto& cn = center();
    std::lock_guard<std::mutex> l(cn.m);
    // Notifications already shown keep the urgency they got; later ones that name this channel are
    // refused.
    std::erase_if(cn.channels, [&](const Json& j) { return j.value("id", std::string()) == id; });
    reply(CommandResult());
  };
  p.operations["list_channels"] = [](const OpCall&, OpReply reply) {
    auto& cn = center();
    std::lock_guard<std::mutex> l(cn.m);
    reply(CommandResult(Json(cn.channels)));
  };
  return p;
}

// May be called from any thread, as all GTK work is posted to the main one. It returns before the
// user has chosen; done then gets the folder, or an empty value when the dialog is cancelled.
void pick_folder(std::string title, std::function<void(std::optional<std::string>)> done,
                 std::optional<std::string> start_dir) {
  auto cb = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
  post_main([title = std::move(title), cb, start_dir = std::move(start_dir)] {
    GtkFileChooserNative* fc = gtk_file_chooser_native_new(
        title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    if (start_dir) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(fc), start_dir->c_str());
    // The signal needs a plain pointer, so the shared callback is wrapped in a heap holder. The
    // destroy function below deletes it when the handler is disconnected or the dialog goes away.
    auto* holder = new std::shared_ptr<std::function<void(std::optional<std::string>)>>(cb);
    g_signal_connect_data(
        fc, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto& f =
              **static_cast<std::shared_ptr<std::function<void(std::optional<std::string>)>>*>(
                  data);
          std::optional<std::string> out;
          if (response == GTK_RESPONSE_ACCEPT) {
            // GTK hands over an allocated string; it is copied into the result and then freed, and
            // g_free accepts null.
            gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
            if (path) out = path;
            g_free(path);
          }
          // Runs before the unref, because f refers into the holder, which may be freed along with
          // the dialog.
          f(out);
          // The native chooser is a plain GObject that no container owns, so this gives back the
          // reference from its creation.
          g_object_unref(d);
        }),
        holder,
        [](gpointer data, GClosure*) {
          delete static_cast<std::shared_ptr<std::function<void(std::optional<std::string>)>>*>(
              data);
        },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(fc));
  });
}

namespace {

// Gives dialogs their parent. The result is borrowed and may be null when no window of the app has
// the focus; the dialog then has no parent. Only the list itself is freed, not the windows in it.
GtkWindow* active_toplevel() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* out = nullptr;
  for (GList* l = all; l; l = l->next)
    if (gtk_window_is_active(GTK_WINDOW(l->data))) out = GTK_WINDOW(l->data);
  g_list_free(all);
  return out;
}

// Extensions come without a dot: "png" becomes the pattern "*.png". Filters that are not objects
// and extensions that are not strings are skipped. The chooser takes over each filter, so none is
// released here.
void add_filters(GtkFileChooser* fc, const Json& args) {
  if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return;
  for (const auto& f : args["filters"]) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
    if (f.contains("extensions") && f["extensions"].is_array())
      for (const auto& e : f["extensions"])
        if (e.is_string())
          gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
    gtk_file_chooser_add_filter(fc, filter);
  }
}

using DialogDone = std::shared_ptr<std::function<void(gint response, GtkWidget* dialog)>>;

// A native file chooser is not a widget, so its callback receives null for the dialog and has to
// keep its own pointer. A message dialog is passed on as the widget it is.
void on_dialog_response(GObject* d, gint response, gpointer data) {
  (**static_cast<DialogDone*>(data))(response, GTK_IS_WIDGET(d) ? GTK_WIDGET(d) : nullptr);
}

// Shared by both kinds of dialog. The handler owns a heap copy of the callback, which is deleted
// when the connection ends, whether or not a response came.
void connect_response(gpointer dialog, DialogDone done) {
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_dialog_response), new DialogDone(std::move(done)),
      [](gpointer p, GClosure*) { delete static_cast<DialogDone*>(p); }, GConnectFlags(0));
}

// Serves "open" and "save". It makes its GTK calls right away, unlike pick_folder, so it must be
// called on the main thread. The reply is sent later, from the response.
void file_dialog(const OpCall& c, OpReply reply, bool save) {
  const Json& a = c.args;
  // Saving always names a single file, so "directory" and "multiple" are ignored there.
  bool directory = !save && a.is_object() && a.value("directory", false);
  bool multiple = !save && a.is_object() && a.value("multiple", false);
  std::string title = text_arg(a, "title");
  GtkFileChooserNative* fc =
      gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), active_toplevel(),
                                  save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN,
                                  nullptr, nullptr);
  GtkFileChooser* ch = GTK_FILE_CHOOSER(fc);
  gtk_file_chooser_set_select_multiple(ch, multiple);
  // A user's file is never replaced without asking.
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(ch, TRUE);
  add_filters(ch, a);
  namespace fs = std::filesystem;
  if (std::string def = text_arg(a, "defaultPath"); !def.empty()) {
    std::error_code ec;
    // The error code form does not throw; a path that cannot be examined counts as not being a
    // directory.
    if (fs::is_directory(def, ec)) {
      gtk_file_chooser_set_current_folder(ch, def.c_str());
    } else {
      fs::path p(def);
      // When saving, /tmp/a.txt opens /tmp with a.txt typed in as the name, and the file need not
      // exist. When opening, the file itself is selected.
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(ch, p.parent_path().c_str());
      if (save)
        gtk_file_chooser_set_current_name(ch, p.filename().c_str());
      else
        gtk_file_chooser_set_filename(ch, def.c_str());
    }
  }
  connect_response(fc, std::make_shared<std::function<void(gint, GtkWidget*)>>(
                           [fc, multiple, reply](gint response, GtkWidget*) {
                             // The answer is null on cancel, a list when "multiple" was asked for,
                             // even with one file chosen, and a single string otherwise.
                             Json out = nullptr;
                             if (response == GTK_RESPONSE_ACCEPT) {
                               GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(fc));
                               Json list = Json::array();
                               for (GSList* f = files; f; f = f->next) {
                                 // The name is copied into the JSON list before its memory is
                                 // freed; the list nodes are freed separately afterwards.
                                 list.push_back(static_cast<char*>(f->data));
                                 g_free(f->data);
                               }
                               g_slist_free(files);
                               if (multiple)
                                 out = list;
                               else if (!list.empty())
                                 out = list[0];
                             }
                             reply(CommandResult(out));
                             // The callback holds the chooser by plain pointer, so it does not
                             // keep it alive by itself. Releasing it comes last, after its file
                             // names have been read.
                             g_object_unref(fc);
                           }));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(fc));
}

}  // namespace

Plugin dialog_plugin() {
  Plugin p;
  p.name = "dialog";
  // No page is granted these; they are the shell's native dialogs all the same.
  p.operations["message"] = [](const OpCall& c, OpReply reply) {
    const Json& a = c.args;
    std::string kind = text_arg(a, "kind"), buttons = text_arg(a, "buttons");
    // Without "buttons" the dialog has a single OK button.
    if (buttons.empty()) buttons = "Ok";
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                          : kind == "error" ? GTK_MESSAGE_ERROR
                                            : GTK_MESSAGE_INFO;
    // GTK_BUTTONS_NONE marks a text that matches no known set. It is tested before the dialog is
    // created, so the error path has nothing to destroy.
    GtkButtonsType set = buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                         : buttons == "YesNo"  ? GTK_BUTTONS_YES_NO
                         : buttons == "Ok"     ? GTK_BUTTONS_OK
                                               : GTK_BUTTONS_NONE;
    if (set == GTK_BUTTONS_NONE) return reply(CommandResult::error("unknown buttons " + buttons));
    // The message goes in as an argument to "%s", since the parameter is a printf format: a text
    // such as "50% done" would otherwise be read as one.
    GtkWidget* d = gtk_message_dialog_new(active_toplevel(), GTK_DIALOG_MODAL, type, set, "%s",
                                          text_arg(a, "message").c_str());
    if (std::string title = text_arg(a, "title"); !title.empty())
      gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    // Enter takes the affirmative answer; Escape or closing the dialog, the other one.
    gtk_dialog_set_default_response(GTK_DIALOG(d),
                                    set == GTK_BUTTONS_YES_NO ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
    connect_response(
        d, std::make_shared<std::function<void(gint, GtkWidget*)>>([reply](gint response,
                                                                           GtkWidget* w) {
          // OK and Yes give true; No, Cancel and closing the dialog give false.
          reply(CommandResult(Json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES)));
          if (w) gtk_widget_destroy(w);
        }));
    // Shows the dialog and returns at once, without a nested main loop; the reply waits for the
    // response signal.
    gtk_widget_show(d);
  };
  p.operations["open"] = [](const OpCall& c, OpReply reply) { file_dialog(c, reply, false); };
  p.operations["save"] = [](const OpCall& c, OpReply reply) { file_dialog(c, reply, true); };
  return p;
}

}  // namespace orvanta::shell
