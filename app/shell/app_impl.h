#pragma once
// Inside the shell only: the state behind App, which the shell's files share (its windows and
// views, the IPC bridge's answers, the schemes, the tray), and the GTK and WebKit callbacks one
// file connects and another defines. Touched on the main thread only unless noted.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/shell/body_blocks.h"
#include "app/shell/shell.h"

namespace orvanta::shell {

// A window of the app and the webview that fills it.
struct ViewRec {
  std::uint64_t id;
  std::string label;
  std::string window_label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool fullscreen = false;
  bool minimized = false;
  bool above = false;  // kept above others, as the window manager reports it
  // Events the page of this view listens to, by name: only those are delivered to it.
  std::map<std::string, int> listened;
  std::function<bool()> close_listener;
  std::function<bool(const std::string&)> allow_navigation;
  std::function<void(const std::string&)> on_new_window;
  bool refuse_downloads = false;
  std::function<void()> on_download_refused;
  std::function<void()> on_page_answered;
  std::function<void(const std::string&)> on_load_failed;
  std::function<void()> on_destroyed;
  GtkWidget* overlay = nullptr;
  GtkWidget* box = nullptr;  // the menu bar's place above the page
  // The blocks that carry scheme bodies to the current page; a new page gets a new pool.
  std::shared_ptr<BodyBlocks> blocks = std::make_shared<BodyBlocks>();
};

struct ChildRec {
  std::string label;
  std::string window_label;
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  ChildViewSettings settings;
};

// Who sent an IPC message, taken on the main thread when it arrives.
struct IpcSource {
  std::uint64_t view_id;
  std::string window_label;
  std::string webview_label;
  CallerOrigin origin;
};

// Long messages arrive in pieces: "#" id ":" index ":" count ":" text. A piece that does not
// read so is handed on as a message of its own, to be refused as unreadable. Any thread.
class MessagePieces {
 public:
  // The whole message once its last piece is in; none while pieces are missing.
  std::optional<std::string> add(std::uint64_t view_id, std::string piece);

 private:
  static constexpr std::size_t kMaxPieces = 16384;  // 4 Gi characters at most
  static constexpr std::size_t kMaxOpen = 64;
  struct Assembly {
    std::vector<std::optional<std::string>> parts;
    std::size_t have = 0;
  };
  std::mutex m_;
  std::map<std::pair<std::uint64_t, std::string>, Assembly> open_;
};

struct App::Impl {
  App* app = nullptr;
  MessagePieces pieces;
  GtkApplication* gapp = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::vector<Plugin> plugins;
  std::map<std::string, Operation> operations;  // by full key
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  PageLoadHook page_load;
  std::function<Status(App&)> setup;
  InvokeHandler invoke;
  std::string page_script;

  std::uint64_t next_view_id = 1;
  std::map<std::string, std::unique_ptr<ViewRec>> views;  // by label
  std::map<WebKitWebView*, ViewRec*> by_view;
  std::map<std::uint64_t, ViewRec*> by_id;
  std::map<std::string, std::unique_ptr<ChildRec>> children;  // by label
  std::map<WebKitWebView*, ChildRec*> child_by_view;

  std::mutex listeners_mutex;
  std::vector<std::tuple<std::string, std::string, std::function<void(const Json&)>>>
      native_listeners;

  std::atomic<int> exit_status{0};
  std::atomic<bool> restart{false};
  bool started = false;

  GObject* tray = nullptr;
  GtkWidget* tray_menu = nullptr;
  std::function<void(App&, const std::string&)> tray_handler;

  ViewRec* rec(std::string_view label) {
    auto it = views.find(std::string(label));
    return it == views.end() ? nullptr : it->second.get();
  }

  // Answers wait here for the main loop's next turn and then go to their page as one script: a
  // thousand answers that come together cost the page one evaluation, not a thousand. Whatever
  // else is evaluated in a view goes after the answers before it, so its page sees answers and
  // events in the order they came. Main thread only.
  static constexpr std::size_t kAnswersAtOnce = 1 << 20;  // bytes of script
  std::map<std::uint64_t, std::string> queued_answers;
  guint answers_source = 0;  // the next turn's sending, once asked for

  ~Impl() {
    if (answers_source) g_source_remove(answers_source);
  }

  // The IPC bridge (bridge.cpp).
  void queue_answer(std::uint64_t view_id, std::string script);
  void send_answers(std::uint64_t view_id);
  void eval(ViewRec* r, const std::string& script);
  std::function<void(CommandResult)> make_reply(std::uint64_t view_id, std::string call_id,
                                                std::string name);
  void handle_ipc(const IpcSource& src, std::string_view text);
  void dispatch_operation(ViewRec* r, const std::string& key, const CallerOrigin& origin,
                          const Json& args, std::function<void(CommandResult)> reply);
  // Events (events.cpp).
  bool shows_app_page(ViewRec* r);
  void deliver_event(ViewRec* r, std::string_view event, const Json& payload);
  void notify_native(std::string_view window_label, std::string_view event, const Json& payload);
  // Windows (window.cpp).
  Status create_window(const WindowSettings& s);
  void create_configured_windows();
  // The core groups' operations (core_operations.cpp).
  void register_builtin_operations();
};

// A window, or a view's content manager, tagged with the view it serves (window.cpp), and the
// view found again from it in a signal's handler: none once the view is gone.
void tag_view(GObject* object, App::Impl* impl, std::uint64_t view_id);
ViewRec* tagged_view(GObject* object, App::Impl*& impl);

// The value as JSON text, bad UTF-8 replaced.
std::string json_text(const Json& j);
// OV_IPC_TRACE is set: the bridge writes a line per answer and event.
bool ipc_tracing();

// Connected where windows and child views are made, defined beside what they serve.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data);
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data);
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data);
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                               gpointer data);

// The start of the application's process (application.cpp): the web context and its schemes.
void on_startup(GApplication*, gpointer data);
// Registers the application scheme and the builder's schemes with the web context (schemes.cpp).
void register_schemes(App::Impl& impl);
// The web-process extension that hands scheme bodies to app pages (scheme_bodies.cpp).
void set_up_web_extension(App::Impl& impl);
// The GApplication of this process, flags given (single_instance.cpp), and its claim to be the
// only instance, running on its own where the session bus refuses it.
void make_application(App::Impl& impl, GApplicationFlags flags);
void claim_single_instance(App::Impl& impl);

}  // namespace orvanta::shell
