// The opener: URLs handed to the desktop's default handler, files shown in their folder.
#include <gio/gio.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/core/runtime.h"
#include "app/shell/plugins.h"
#include "app/shell/shell_internal.h"

namespace orvanta::shell {

// Hands the address on as it is. The page's open_url operation asks opener_url_allowed before it
// gets here.
Status open_url(const std::string& url) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    std::string msg = err ? err->message : "could not open " + url;
    if (err) g_error_free(err);
    return Err(msg);
  }
  return {};
}

// Asks the file manager over the session bus to select the item; if that fails in any way, opens
// the parent folder.
Status reveal_item_in_dir(const std::string& path) {
  namespace fs = std::filesystem;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (bus && uri) {
    const gchar* uris[] = {uri, nullptr};
    // The format "(^ass)" packs a null-terminated string array and one string, so uris needs its
    // closing nullptr. The call gives up after 5000 ms, and its error is not collected because the
    // fallback follows.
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
  // For /home/u/a.txt this opens /home/u. A relative path gives no URI and ends in the error
  // below.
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
    std::string url = arg_text(c.args, "url");
    const auto& access = c.app.context().access;
    // Without an access object each address is refused.
    if (!access || !access->opener_url_allowed(url))
      return reply(CommandResult::error("Not allowed to open url " + url));
    TaskRuntime::global().spawn_blocking_detached(kOutsideTasks, [url, reply](const TaskContext&) {
      auto s = open_url(url);
      reply(s ? CommandResult() : CommandResult::error(s.error()));
    });
  };
  p.operations["reveal_item_in_dir"] = [](const OpCall& c, OpReply reply) {
    std::string path = arg_text(c.args, "path");
    if (path.empty() || path[0] != '/')
      return reply(CommandResult::error("an absolute path is required"));
    // The bus call can block for seconds, so it runs in a blocking task that holds its own copy of
    // the path.
    TaskRuntime::global().spawn_blocking_detached(kOutsideTasks, [path, reply](const TaskContext&) {
      auto s = reveal_item_in_dir(path);
      reply(s ? CommandResult() : CommandResult::error(s.error()));
    });
  };
  return p;
}
}  // namespace orvanta::shell
