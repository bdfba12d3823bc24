// The application builder and the App: the registrations in order, the build (plugins, operations,
// the GApplication), the start of the process and its event loop, exit and restart.
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/shell/app_impl.h"
#include "app/shell/main_thread.h"
#include "app/shell/scripts.h"

namespace orvanta::shell {

Builder::Builder() = default;

Builder& Builder::plugin(Plugin p) {
  plugins_.push_back(std::move(p));
  return *this;
}
// The plugin and scheme lists grow with each call, while the hooks, the invoke handler and the
// arguments hold one value, so a later call replaces the earlier.
Builder& Builder::register_asynchronous_uri_scheme(std::string scheme, SchemeHandler handler) {
  schemes_.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}
Builder& Builder::on_page_load(PageLoadHook hook) {
  page_load_ = std::move(hook);
  return *this;
}
Builder& Builder::setup(std::function<Status(App&)> hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}
Builder& Builder::args(std::vector<std::string> argv) {
  argv_ = std::move(argv);
  return *this;
}

// Builds the web context shared by the app's views. The data manager comes first, because the
// context takes its storage folders at construction; schemes and the web extension are then set on
// the finished context.
void on_startup(GApplication*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  // The toolkit's start-up has just set the class to the program's name with a capital.
  gdk_set_program_class(impl->app->context().config.identifier.c_str());
  if (impl->app->context().setup_assets) impl->app->context().setup_assets();
  namespace fs = std::filesystem;
  fs::path home = home_dir();
  const std::string id = impl->app->context().config.identifier;
  WebKitWebsiteDataManager* dm = nullptr;
  if (!home.empty()) {
    std::string data_dir = (home / ".local/share/webkitgtk" / id).string();
    std::string cache_dir = (home / ".cache" / id).string();
    dm = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                         "base-cache-directory", cache_dir.c_str(), nullptr);
  } else {
    // Without a home folder web data lives in memory only, and the cookie file below is skipped
    // too.
    dm = webkit_website_data_manager_new_ephemeral();
  }
  impl->web_context = webkit_web_context_new_with_website_data_manager(dm);
  if (!home.empty()) {
    // Cookies stay between runs, next to the rest of the web data.
    std::string cookies = (home / ".local/share/webkitgtk" / id / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(dm),
                                                 cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  // The context holds its own reference, so this drops only the constructor's.
  g_object_unref(dm);
  g_signal_connect(impl->web_context, "download-started", G_CALLBACK(on_download_started), impl);
  register_schemes(*impl);
  set_up_web_extension(*impl);
}

// Moves the registrations out of the builder, so one builder serves for one App. The App lives on
// the heap because impl.app keeps its raw address, which stays valid when the unique_ptr is
// returned.
Result<std::unique_ptr<App>> Builder::build(ShellContext context) {
  std::unique_ptr<App> app(new App());
  app->ctx_ = std::move(context);
  app->argv_ = std::move(argv_);
  app->impl_ = std::make_unique<App::Impl>();
  App::Impl& impl = *app->impl_;
  impl.app = app.get();
  impl.plugins = std::move(plugins_);
  impl.schemes = std::move(schemes_);
  impl.page_load = std::move(page_load_);
  impl.setup = std::move(setup_);
  impl.invoke = std::move(invoke_);
  mark_main_thread();

  if (app->ctx_.page_scripts.empty()) app->ctx_.page_scripts.push_back(page_bridge_script());
  // The newline ends a script's trailing line comment; the semicolon stops a next script that
  // opens with a parenthesis from being read as a call.
  for (const auto& s : app->ctx_.page_scripts) impl.page_script += s + "\n;";

  impl.register_builtin_operations();
  // Command "open" of a plugin "files" gets the key "plugin:files|open", the exact name
  // dispatch_operation looks up. A key already present is overwritten.
  for (auto& p : impl.plugins)
    for (auto& [cmd, op] : p.operations) impl.operations["plugin:" + p.name + "|" + cmd] = op;

  const std::string& id = app->ctx_.config.identifier;
  // The windows' WM_CLASS names the identifier (with the class set at start-up), as the desktop
  // entry's StartupWMClass does: docks tie a window to its entry by it.
  g_set_prgname(id.c_str());
  make_application(impl, G_APPLICATION_HANDLES_COMMAND_LINE);
  // Runs in registration order, once every plugin's operations are in the map.
  for (auto& p : impl.plugins)
    if (p.init) p.init(*app);
  claim_single_instance(impl);
  return app;
}

App::App() : handle_(std::make_shared<ShellHandle>(this)) {}
App::~App() = default;

// Does not return: it ends in execv or _exit, so no destructors or atexit handlers run.
void App::run() {
  std::vector<char*> cargv;
  for (auto& a : argv_) cargv.push_back(a.data());
  if (cargv.empty()) cargv.push_back(const_cast<char*>("orvanta"));
  cargv.push_back(nullptr);
  // The count leaves out the closing null: two arguments make three entries and a count of 2.
  int status = g_application_run(G_APPLICATION(impl_->gapp), static_cast<int>(cargv.size() - 1),
                                 cargv.data());
  close_main_queue();
  // Neither _exit nor execv flushes stdio buffers.
  std::fflush(stdout);
  std::fflush(stderr);
  if (!impl_->started) _exit(status);  // a second launch handed over its arguments
  if (impl_->restart.load()) {
    const char* appimage = std::getenv("APPIMAGE");
    // In an AppImage, /proc/self/exe points into a temporary mount, so the image file itself is
    // started again.
    std::string exe = appimage && *appimage ? appimage : "/proc/self/exe";
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(exe.c_str(), args.data());
    // Reached only when execv fails; the process then ends with the stored status.
    logf("shell", "restart failed: {}", std::strerror(errno));
  }
  _exit(impl_->exit_status.load());
}

// The status is stored first, since run() reads it after the quit ends the loop. Before the
// GApplication exists there is no loop to end.
void App::exit(int status) {
  impl_->exit_status.store(status);
  if (!impl_->gapp) _exit(status);
  post_main([this] {
    for (auto& [l, r] : impl_->views) gtk_widget_hide(r->window);
    g_application_quit(G_APPLICATION(impl_->gapp));
  });
}

void App::restart() {
  // Set before exit(), so that run() finds the flag when its loop ends.
  impl_->restart.store(true);
  exit(0);
}

Result<std::string> App::resource_dir() const {
  char buf[4096];
  // readlink writes no terminating null, so one byte is kept for it.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Err("the executable's path is unknown");
  buf[n] = 0;
  return std::filesystem::path(buf).parent_path().string();
}
}  // namespace orvanta::shell
