// The process entry: the uninstall clean-up, or the window shell with its plugins, schemes,
// hooks and the command table, run on the main thread until the process ends.
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app_setup.h"
#include "app/commands/dispatch.h"
#include "app/commands/local_files.h"
#include "app/commands/raster_glue.h"
#include "app/commands/uninstall.h"
#include "app/commands/updater.h"
#include "app/context/app_context.h"
#include "app/core/paths.h"
#include "app/imports/imports_control.h"
#include "app/shell/plugins.h"
#include "app/shell/shell.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;

bool invoke_from_shell(shell::IpcInvoke&& in) {
  Invoke inv;
  inv.app = std::move(in.app);
  inv.webview_label = std::move(in.webview_label);
  inv.name = std::move(in.name);
  inv.json = std::move(in.json);
  inv.bytes = std::move(in.bytes);
  inv.reply = std::move(in.reply);
  return invoke_handler(std::move(inv));
}

struct ContextJob {
  shell::ShellContext result;
};

#ifdef OV_TEST_BUILD
}  // namespace
namespace context {
const AssetTable& probe_asset_table();
}
namespace {
#endif

void* build_context_thread(void* data) {
#ifdef OV_TEST_BUILD
  static_cast<ContextJob*>(data)->result = context::build_app_context(context::probe_asset_table());
#else
  static_cast<ContextJob*>(data)->result =
      context::build_app_context(context::embedded_asset_table());
#endif
  return nullptr;
}

#ifdef OV_TEST_BUILD
// Test builds only: the update feed, its key and the pause between checks from the environment.
void override_update_feed(shell::ShellContext& ctx) {
  const char* feed = std::getenv("OV_TEST_UPDATE_FEED");
  const char* key = std::getenv("OV_TEST_UPDATE_PUBKEY");
  if (!feed || !key) return;
  for (auto& [name, value] : ctx.config.plugins)
    if (name == "updater") value = Json{{"endpoints", Json::array({feed})}, {"pubkey", key}};
  if (const char* s = std::getenv("OV_TEST_UPDATE_INTERVAL_S"))
    set_update_interval(std::chrono::seconds(std::atoi(s)));
  // Pages of a local test service may open in the page and import windows.
  if (std::getenv("OV_TEST_LOOPBACK_PAGES")) imports::control::allow_loopback_pages(true);
}
#endif

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  for (const auto& a : args) {
    if (a == "--uninstall-cleanup") {
      // The data must not go from under a running instance, which would write it again.
      if (auto quit = shell::quit_running_instance(std::string(kAppIdentifier), 15s); !quit) {
        std::fprintf(stderr, "[cleanup] nothing removed: %s; quit Orvanta and run this again\n",
                     quit.error().c_str());
        return 1;
      }
      uninstall_cleanup();
      return 0;
    }
  }

  shell::Builder builder;
  builder.args(args)
      .plugin(shell::single_instance_plugin(&single_instance_callback))
      .plugin(updater_plugin())
      .register_asynchronous_uri_scheme("ovfile", &local_file_protocol_handler)
      .on_page_load(&on_main_page_load)
      .register_asynchronous_uri_scheme("ovraster", &raster_protocol_handler)
      .plugin(shell::deep_link_plugin())
      .plugin(shell::opener_plugin())
      .plugin(shell::os_plugin())
      .plugin(shell::notification_plugin())
      .plugin(shell::dialog_plugin())
      .setup(&app_setup)
      .invoke_handler(&invoke_from_shell);

  // The context is built on its own thread with a large stack, away from the main thread's.
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
#ifdef OV_TEST_BUILD
  override_update_feed(job.result);
#endif

  auto app = builder.build(std::move(job.result));
  if (!app) fatal("error while building the application: " + app.error());
  (*app)->run();
}

}  // namespace orvanta

int main(int argc, char** argv) { return orvanta::run(argc, argv); }
