#include "app/shell/plugins.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <sys/utsname.h>

#include <nlohmann/json.hpp>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/core/runtime.h"
#include "app/shell/main_thread.h"

namespace orvanta::shell {
namespace {

std::string text_arg(const Json& args, const char* key) {
  if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
  return {};
}

struct DeepLinkState {
  std::mutex m;
  std::optional<std::string> current;
};

// Absolute URL: a scheme (letter, then letters, digits, "+", "-", ".") and ":".
std::optional<std::string> url_scheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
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

Plugin single_instance_plugin(SecondInstanceCallback callback) {
  Plugin p;
  p.name = "single-instance";
  p.on_second_instance = std::move(callback);
  return p;
}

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

Status register_deep_link_schemes(App& app) {
  namespace fs = std::filesystem;
  auto schemes = deep_link_schemes(app);
  if (schemes.empty()) return {};
  fs::path home = home_dir();
  if (home.empty()) return Err("no home directory");
  fs::path apps = home / ".local/share/applications";
  const std::string desktop_name = app.context().config.identifier + "-handler.desktop";
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return Err("the executable's path is unknown");
  exe[n] = 0;
  const char* appimage = std::getenv("APPIMAGE");
  std::string exec = appimage && *appimage ? appimage : exe;
  for (const auto& scheme : schemes) {
    if (auto s = create_private_dirs(apps); !s) return s;
    std::string entry = "[Desktop Entry]\nType=Application\nName=" + app.context().config.product_name +
                        "\nExec=\"" + exec + "\" %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/" +
                        scheme + ";\n";
    if (auto s = write_file_atomic(apps / desktop_name, entry); !s) return s;
    gchar* xdg_mime = g_find_program_in_path("xdg-mime");
    if (xdg_mime) {
      std::string mime = "x-scheme-handler/" + scheme;
      const gchar* argv[] = {xdg_mime, "default", desktop_name.c_str(), mime.c_str(), nullptr};
      GError* err = nullptr;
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

void forward_deep_link(App& app, const std::vector<std::string>& argv) {
  auto state = app.state<DeepLinkState>();
  if (!state || argv.size() != 2) return;
  auto scheme = url_scheme(argv[1]);
  if (!scheme) return;
  for (const auto& s : deep_link_schemes(app)) {
    if (s == *scheme) {
      {
        std::lock_guard<std::mutex> l(state->m);
        state->current = argv[1];
      }
      app.emit("deep-link://new-url", Json::array({argv[1]}));
      return;
    }
  }
}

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
    if (argv.size() == 2) {
      auto scheme = url_scheme(argv[1]);
      for (const auto& s : deep_link_schemes(app))
        if (scheme && s == *scheme) state->current = argv[1];
    }
    app.manage(state);
  };
  p.operations["get_current"] = [](const OpCall& c, OpReply reply) {
    auto link = current_deep_link(c.app);
    reply(CommandResult(link ? Json::array({*link}) : Json(nullptr)));
  };
  p.operations["is_registered"] = [](const OpCall& c, OpReply reply) {
    std::string scheme = text_arg(c.args, "protocol");
    bool found = false;
    for (const auto& s : deep_link_schemes(c.app)) found |= s == scheme;
    reply(CommandResult(Json(found)));
  };
  return p;
}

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
  if (bus && uri) {
    const gchar* uris[] = {uri, nullptr};
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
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
    if (!access || !access->opener_url_allowed(url))
      return reply(CommandResult::error("Not allowed to open url " + url));
    TaskRuntime::global().spawn_blocking_detached([url, reply] {
      auto s = open_url(url);
      reply(s ? CommandResult() : CommandResult::error(s.error()));
    });
  };
  p.operations["reveal_item_in_dir"] = [](const OpCall& c, OpReply reply) {
    std::string path = text_arg(c.args, "path");
    if (path.empty() || path[0] != '/') return reply(CommandResult::error("an absolute path is required"));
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
  auto value = [](Json v) { return [v](const OpCall&, OpReply reply) { reply(CommandResult(v)); }; };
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
    const char* lang = std::getenv("LC_ALL");
    if (!lang || !*lang) lang = std::getenv("LC_MESSAGES");
    if (!lang || !*lang) lang = std::getenv("LANG");
    if (!lang || !*lang || std::string_view(lang) == "C" || std::string_view(lang) == "POSIX")
      return reply(CommandResult(Json(nullptr)));
    std::string l(lang);
    l = l.substr(0, l.find_first_of(".@"));
    for (char& c : l)
      if (c == '_') c = '-';
    reply(CommandResult(Json(l)));
  };
  return p;
}

Status show_notification(const std::string& app_name, const std::string& title,
                         const std::string& body) {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [&] { ready = notify_init(app_name.c_str()); });
  if (!ready) return Err("the notification service is unavailable");
  NotifyNotification* n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
  GError* err = nullptr;
  bool ok = notify_notification_show(n, &err);
  g_object_unref(n);
  if (!ok) {
    std::string msg = err ? err->message : "the notification was not shown";
    if (err) g_error_free(err);
    return Err(msg);
  }
  return {};
}

NotificationPermission notification_permission_state() { return NotificationPermission::Granted; }
NotificationPermission request_notification_permission() { return NotificationPermission::Granted; }

Plugin notification_plugin() {
  Plugin p;
  p.name = "notification";
  auto text = [](NotificationPermission state) {
    switch (state) {
      case NotificationPermission::Granted: return "granted";
      case NotificationPermission::Denied: return "denied";
      case NotificationPermission::Prompt: return "prompt";
      case NotificationPermission::PromptWithRationale: return "prompt-with-rationale";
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
  p.operations["check_permissions"] = p.operations["permission_state"];
  auto notify = [](const OpCall& c, OpReply reply) {
    const Json& opts = c.args.is_object() && c.args.contains("options") ? c.args["options"] : c.args;
    std::string title = text_arg(opts, "title"), body = text_arg(opts, "body");
    std::string name = c.app.context().config.product_name;
    TaskRuntime::global().spawn_blocking_detached([name, title, body, reply] {
      auto s = show_notification(name, title, body);
      reply(s ? CommandResult() : CommandResult::error(s.error()));
    });
  };
  p.operations["notify"] = notify;
  p.operations["show"] = notify;
  return p;
}

void pick_folder(std::string title, std::function<void(std::optional<std::string>)> done,
                 std::optional<std::string> start_dir) {
  auto cb = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
  post_main([title = std::move(title), cb, start_dir = std::move(start_dir)] {
    GtkFileChooserNative* fc = gtk_file_chooser_native_new(
        title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    if (start_dir) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(fc), start_dir->c_str());
    auto* holder = new std::shared_ptr<std::function<void(std::optional<std::string>)>>(cb);
    g_signal_connect_data(
        fc, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto& f = **static_cast<std::shared_ptr<std::function<void(std::optional<std::string>)>>*>(data);
          std::optional<std::string> out;
          if (response == GTK_RESPONSE_ACCEPT) {
            gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
            if (path) out = path;
            g_free(path);
          }
          f(out);
          g_object_unref(d);
        }),
        holder,
        [](gpointer data, GClosure*) {
          delete static_cast<std::shared_ptr<std::function<void(std::optional<std::string>)>>*>(data);
        },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(fc));
  });
}

Plugin dialog_plugin() {
  Plugin p;
  p.name = "dialog";
  // No page is granted a dialog operation; the native side uses pick_folder directly.
  return p;
}

}  // namespace orvanta::shell
