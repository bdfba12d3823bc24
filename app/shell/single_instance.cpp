// The single-instance guard: the application's name on the session bus. A later launch hands its
// argument list and working directory to the running one and ends; another process may ask the
// running one to quit over the bus.
#include <signal.h>

#include <chrono>
#include <fstream>

#include "app/core/log.h"
#include "app/shell/app_impl.h"
#include "app/shell/plugins.h"

namespace orvanta::shell {

namespace {

gint on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  App& app = *impl->app;
  if (!impl->started) {
    impl->started = true;
    g_application_hold(G_APPLICATION(impl->gapp));
    impl->create_configured_windows();
    if (impl->setup) {
      Status s = impl->setup(app);
      if (!s) {
        logf("shell", "setup failed: {}", s.error());
        std::fflush(stderr);
        _exit(1);
      }
    }
    return 0;
  }
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cl, &argc);
  std::vector<std::string> args;
  for (gint i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(cl);
  std::string dir = cwd ? cwd : "";
  for (auto& p : impl->plugins)
    if (p.on_second_instance) p.on_second_instance(app, args, dir);
  return 0;
}

constexpr const char* kQuitAction = "quit";

void on_quit_action(GSimpleAction*, GVariant*, gpointer data) { static_cast<App*>(data)->exit(0); }

bool bus_name_owned(GDBusConnection* bus, const std::string& name) {
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr);
  gboolean owned = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  return owned;
}

// The process that owns a bus name, or 0.
guint32 bus_name_pid(GDBusConnection* bus, const std::string& name) {
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  guint32 pid = 0;
  if (r) {
    g_variant_get(r, "(u)", &pid);
    g_variant_unref(r);
  }
  return pid;
}

// Still running: neither gone nor a zombie waiting for its parent.
bool process_alive(guint32 pid) {
  if (pid == 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
}

}  // namespace

void make_application(App::Impl& impl, GApplicationFlags flags) {
  impl.gapp = gtk_application_new(impl.app->context().config.identifier.c_str(), flags);
  g_signal_connect(impl.gapp, "command-line", G_CALLBACK(on_command_line), &impl);
  g_signal_connect(impl.gapp, "startup", G_CALLBACK(on_startup), &impl);
  // Another process of this user may ask the running one to end over the bus (the uninstall
  // clean-up does, before it removes the data under it).
  GSimpleAction* quit = g_simple_action_new(kQuitAction, nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit_action), impl.app);
  g_action_map_add_action(G_ACTION_MAP(impl.gapp), G_ACTION(quit));
  g_object_unref(quit);
}

void claim_single_instance(App::Impl& impl) {
  GError* err = nullptr;
  if (g_application_register(G_APPLICATION(impl.gapp), nullptr, &err)) return;
  logf("shell", "single instance unavailable ({}); running on its own",
       err ? err->message : "no session bus");
  if (err) g_error_free(err);
  g_object_unref(impl.gapp);
  make_application(impl, static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                        G_APPLICATION_NON_UNIQUE));
}

Status quit_running_instance(const std::string& id, std::chrono::milliseconds limit) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return {};  // no session bus: no instance can be found, as at its own start
  Status out;
  if (bus_name_owned(bus, id)) {
    const guint32 pid = bus_name_pid(bus, id);
    // The object path GApplication exports its actions at: "/" and the id, dots as slashes.
    std::string path = "/" + id;
    for (char& c : path)
      if (c == '.')
        c = '/';
      else if (c == '-')
        c = '_';
    GError* err = nullptr;
    GVariant* r =
        g_dbus_connection_call_sync(bus, id.c_str(), path.c_str(), "org.gtk.Actions", "Activate",
                                    g_variant_new("(sava{sv})", kQuitAction, nullptr, nullptr),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (r) g_variant_unref(r);
    // One that could not take the request (it does not answer, or has no such action) and is
    // still there is not waited for.
    const auto until =
        std::chrono::steady_clock::now() + (err ? std::chrono::milliseconds(0) : limit);
    // Gone from the bus is not yet gone: the data must outlive its last write at exit.
    bool owned = true;
    while ((owned = bus_name_owned(bus, id) || process_alive(pid)) &&
           std::chrono::steady_clock::now() < until)
      g_usleep(50000);
    if (owned)
      out = Err(err ? "the running instance did not quit when asked (" + std::string(err->message) +
                          ")"
                    : "the running instance did not quit when asked");
    if (err) g_error_free(err);
  }
  g_object_unref(bus);
  return out;
}
Plugin single_instance_plugin(SecondInstanceCallback callback) {
  Plugin p;
  p.name = "single-instance";
  p.on_second_instance = std::move(callback);
  return p;
}

}  // namespace orvanta::shell
