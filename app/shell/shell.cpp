/*
 * Runs a GTK application whose windows show WebKit pages, and carries calls between those pages
 * and native code. Builder::build fills App::Impl and registers the application; App::run enters
 * the main loop, where start-up makes the web context and the first command line makes the
 * windows. A page's message goes to the IPC executor, from there to an operation on the main
 * thread or to the invoke handler, and the answer returns as script. Window records belong to the
 * main thread, so other threads reach them through post_main or run_on_main_sync.
 */
#include "app/shell/shell.h"

#include <gio/gunixfdlist.h>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/core/base64.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/core/runtime.h"
#include "app/shell/body_blocks.h"
#include "app/shell/body_protocol.h"
#include "app/shell/ipc_message.h"
#include "app/shell/main_thread.h"
#include "app/shell/scripts.h"
#include "app/shell/shell_internal.h"

namespace orvanta::shell {
namespace {

// Has to match the name the relay script looks up in messageHandlers; it also forms the signal
// name that create_window connects to.
constexpr const char* kIpcHandlerName = "orvantaIpc";
constexpr std::string_view kAppOriginPrefix = kAppOrigin;

// Changes ASCII letters only and ignores the locale, which is what comparing header names needs.
std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

std::string json_text(const Json& j) {
  return j.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// The variable is read once, at the first call, and changes after that have no effect. Unset,
// empty and "0" mean off.
bool tracing() {
  static const bool on = [] {
    const char* v = std::getenv("OV_IPC_TRACE");
    return v && *v && std::string_view(v) != "0";
  }();
  return on;
}

// A value of the page's as script. A large one goes as its JSON text read by JSON.parse: the
// page's engine compiles a literal of thousands of elements (a manual's page sizes) several times
// slower than its JSON reader reads the same text. The text is ASCII JSON, so within single
// quotes only backslashes and single quotes need escapes.
std::string answer_value_script(std::string json) {
  constexpr std::size_t kParsedFrom = 8 << 10;
  if (json.size() < kParsedFrom) return json;
  std::string out = "JSON.parse('";
  // Leaves a sixteenth more room for the added backslashes: 16000 bytes of JSON reserve 17016.
  out.reserve(json.size() + json.size() / 16 + 16);
  for (char c : json) {
    // JSON that holds the two characters \n must reach JSON.parse unchanged. Written as \\n inside
    // the quotes, the script engine reads it back as \n, and JSON.parse then sees its own escape.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += "')";
  return out;
}

// Events of the shell itself show their payload; others only their name.
void trace_event(std::string_view event, const Json& payload) {
  if (!tracing()) return;
  if (event == "file-opened" || event == "update-ready" || event == "deep-link://new-url")
    logf("ipc", "event {} {}", event, json_text(payload));
  else
    logf("ipc", "event {}", event);
}

// OV_IPC_TRACE=1 writes one line per IPC answer. Values are shown only for the shell's own
// operations and the shell commands, whose answers hold nothing secret.
void trace_answer(const std::string& name, const CommandResult& r) {
  if (!tracing()) return;
  static const std::string_view kShown[] = {"init_api", "device_id", "speech_capture_supported",
                                            "auto_import_open_privacy_settings"};
  // Shown in full are the operations with the "plugin:" prefix and the four names above. Another
  // command leaves only the type of its answer, or its size when the answer is bytes.
  bool shown = name.rfind("plugin:", 0) == 0;
  for (auto n : kShown) shown |= n == name;
  if (r.is_error()) {
    logf("ipc", "{} -> error: {}", name, r.error_text());
  } else if (r.is_bytes()) {
    logf("ipc", "{} -> ok <{} bytes>", name, r.raw().size());
  } else if (shown) {
    logf("ipc", "{} -> ok {}", name, json_text(r.json()));
  } else {
    logf("ipc", "{} -> ok <{}>", name, r.json().type_name());
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Implementation state, touched on the main thread only unless noted.

struct ViewRec {
  // Taken from a counter and not reused. Work that is still under way finds its view by id, so an
  // answer for a closed window cannot reach a new window with the same label.
  std::uint64_t id;
  std::string label;
  std::string window_label;
  GtkWidget* window = nullptr;
  // A plain pointer into the widget tree, valid until on_window_destroy erases this record.
  WebKitWebView* view = nullptr;
  // These two follow the window-state events, so they show what the window manager did and not
  // what was last asked for.
  bool fullscreen = false;
  bool minimized = false;
  bool above = false;  // kept above others, as the window manager reports it
  // Events the page of this view listens to, by name: only those are delivered to it.
  std::map<std::string, int> listened;
  // Returns true to refuse the closing; on_delete_event asks it.
  std::function<bool()> close_listener;
  std::function<bool(const std::string&)> allow_navigation;
  std::function<void(const std::string&)> on_new_window;
  bool refuse_downloads = false;
  std::function<void()> on_download_refused;
  std::function<void()> on_page_answered;
  std::function<void(const std::string&)> on_load_failed;
  // Called last in on_window_destroy, when this record is already gone.
  std::function<void()> on_destroyed;
  GtkWidget* overlay = nullptr;
  GtkWidget* box = nullptr;  // the menu bar's place above the page
  // The blocks that carry scheme bodies to the current page; a new page gets a new pool.
  std::shared_ptr<BodyBlocks> blocks = std::make_shared<BodyBlocks>();
};

// A further web view that lies over a window's page in its overlay. It has maps of its own and
// gets no bridge scripts, so its pages cannot send IPC messages.
struct ChildRec {
  std::string label;
  std::string window_label;
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  ChildViewSettings settings;
};

// Who sent an IPC message, taken on the main thread when it arrives.
struct IpcSource {
  // An id and copies of the labels, not a ViewRec pointer: the window may be destroyed while the
  // message waits for an executor thread.
  std::uint64_t view_id;
  std::string window_label;
  std::string webview_label;
  // The sender's origin at the moment of arrival. The view may have moved to another page by the
  // time the message is judged, and the rights must be those of the page that sent it.
  CallerOrigin origin;
};

// Long messages arrive in pieces: "#" id ":" index ":" count ":" text. A piece that does not
// read so is handed on as a message of its own, to be refused as unreadable.
class MessagePieces {
 public:
  // The whole message once its last piece is in; none while pieces are missing.
  std::optional<std::string> add(std::uint64_t view_id, std::string piece) {
    // Example: "#k3.1:0:3:a:b" reads as id "k3.1", index 0, count 3 and text "a:b". Just three
    // fields are split off, so the text may hold colons. The caller has checked that the first
    // character is '#', which makes removing one character valid.
    std::string_view rest(piece);
    rest.remove_prefix(1);
    auto field = [&rest]() -> std::optional<std::string_view> {
      std::size_t colon = rest.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string_view f = rest.substr(0, colon);
      rest.remove_prefix(colon + 1);
      return f;
    };
    auto number = [](std::optional<std::string_view> f) -> std::optional<std::size_t> {
      // Nine digits reach 999999999 at most, so the sum below cannot overflow.
      if (!f || f->empty() || f->size() > 9) return std::nullopt;
      std::size_t n = 0;
      for (char c : *f) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      return n;
    };
    auto id = field();
    auto index = number(field());
    auto count = number(field());
    // A count of 1 is refused too: the bridge sends pieces only for a text that needs at least
    // two.
    if (!id || !index || !count || *count < 2 || *count > kMaxPieces || *index >= *count)
      return piece;
    // Several executor threads may add pieces of one message at the same time. They can arrive
    // here in another order than they were sent, which is why each one is stored by its index.
    std::lock_guard<std::mutex> l(m_);
    // The view id is part of the key, so equal ids from two views are not mixed.
    auto key = std::make_pair(view_id, std::string(*id));
    auto it = open_.find(key);
    if (it == open_.end()) {
      // A page that keeps starting messages it never ends loses the oldest of them.
      if (open_.size() >= kMaxOpen) {
        logf("ipc", "a long message was dropped: too many of them are incomplete");
        open_.erase(open_.begin());
      }
      it = open_.emplace(key, Assembly{}).first;
      it->second.parts.resize(*count);
    }
    Assembly& a = it->second;
    // A piece whose count differs from the first one's, or whose place is already filled, is
    // ignored; what arrived first stays.
    if (a.parts.size() != *count || a.parts[*index]) return std::nullopt;
    a.parts[*index] = std::string(rest);
    // Repeats were turned away above, so have counts distinct pieces. Reaching the count means
    // that no slot is empty, and the dereferences below rely on that.
    if (++a.have < *count) return std::nullopt;
    std::size_t size = 0;
    for (const auto& p : a.parts) size += p->size();
    std::string whole;
    whole.reserve(size);
    for (const auto& p : a.parts) whole += *p;
    open_.erase(it);
    return whole;
  }

 private:
  // The count comes from the page, so this also bounds the slots that a single first piece makes
  // add allocate.
  static constexpr std::size_t kMaxPieces = 16384;  // 4 Gi characters at most
  static constexpr std::size_t kMaxOpen = 64;
  struct Assembly {
    std::vector<std::optional<std::string>> parts;
    std::size_t have = 0;
  };
  std::mutex m_;
  std::map<std::pair<std::uint64_t, std::string>, Assembly> open_;
};

// The state behind App. The GTK and WebKit callbacks get it as a bare pointer, so it has to stay
// in place for as long as the main loop runs.
struct App::Impl {
  App* app = nullptr;
  MessagePieces pieces;
  GtkApplication* gapp = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::vector<Plugin> plugins;
  // Keys look like "plugin:event|listen". The map is filled during build, and dispatch_operation
  // then looks keys up on the main thread.
  std::map<std::string, Operation> operations;  // by full key
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  PageLoadHook page_load;
  std::function<Status(App&)> setup;
  InvokeHandler invoke;
  // The page scripts joined into one source during build; create_window places it into every
  // window it makes.
  std::string page_script;

  std::uint64_t next_view_id = 1;
  // Owns the records. by_view and by_id point into them, so the three maps have to change
  // together, as create_window and on_window_destroy do.
  std::map<std::string, std::unique_ptr<ViewRec>> views;  // by label
  std::map<WebKitWebView*, ViewRec*> by_view;
  std::map<std::uint64_t, ViewRec*> by_id;
  std::map<std::string, std::unique_ptr<ChildRec>> children;  // by label
  std::map<WebKitWebView*, ChildRec*> child_by_view;

  // listen_native may be called off the main thread, so the list has a lock of its own.
  std::mutex listeners_mutex;
  std::vector<std::tuple<std::string, std::string, std::function<void(const Json&)>>>
      native_listeners;

  // Atomic because exit and restart may be called on another thread; run reads both after the loop
  // has ended.
  std::atomic<int> exit_status{0};
  std::atomic<bool> restart{false};
  // Set by the first command line this process handles. It stays false in a second launch that
  // handed its arguments over, and run uses that to tell the two apart.
  bool started = false;

  GObject* tray = nullptr;
  GtkWidget* tray_menu = nullptr;
  std::function<void(App&, const std::string&)> tray_handler;

  ViewRec* rec(std::string_view label) {
    auto it = views.find(std::string(label));
    return it == views.end() ? nullptr : it->second.get();
  }

  // Passes the length explicitly and asks for no result, so an error thrown by the script is not
  // reported back here.
  static void evaluate(ViewRec* r, const std::string& script) {
    webkit_web_view_evaluate_javascript(r->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Answers wait here for the main loop's next turn and then go to their page as one script: a
  // thousand answers that come together cost the page one evaluation, not a thousand. Whatever
  // else is evaluated in a view goes after the answers before it, so its page sees answers and
  // events in the order they came. Main thread only.
  static constexpr std::size_t kAnswersAtOnce = 1 << 20;  // bytes of script
  std::map<std::uint64_t, std::string> queued_answers;
  guint answers_source = 0;  // the next turn's sending, once asked for

  ~Impl() {
    // The pending source holds a bare this; removing it keeps it from running on a destroyed
    // object.
    if (answers_source) g_source_remove(answers_source);
  }

  void queue_answer(std::uint64_t view_id, std::string script) {
    std::string& q = queued_answers[view_id];
    // Joins separate statements: the answers f(1) and f(2) become f(1);f(2).
    if (!q.empty()) q += ';';
    q += script;
    // A large batch goes out at once and does not grow further. A source that is already scheduled
    // then finds nothing left for this view, which is harmless.
    if (q.size() >= kAnswersAtOnce) return send_answers(view_id);
    if (answers_source) return;
    // Runs at default priority and not at the lower idle one, so that redrawing does not keep
    // answers waiting.
    answers_source = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
          auto* impl = static_cast<App::Impl*>(self);
          // Cleared before sending, since this source ends with the return below. Otherwise later
          // answers would wait for a source that no longer exists, and the destructor would remove
          // it a second time.
          impl->answers_source = 0;
          // send_answers erases the entry it sends, so the loop takes the first entry anew each
          // time and keeps no iterator across the call.
          while (!impl->queued_answers.empty())
            impl->send_answers(impl->queued_answers.begin()->first);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  void send_answers(std::uint64_t view_id) {
    auto q = queued_answers.find(view_id);
    if (q == queued_answers.end()) return;
    // The text is moved out before the entry goes. If the view is gone by now, its answers are
    // dropped without a message.
    std::string script = std::move(q->second);
    queued_answers.erase(q);
    auto it = by_id.find(view_id);
    if (it != by_id.end()) evaluate(it->second, script);
  }

  void eval(ViewRec* r, const std::string& script) {
    send_answers(r->id);
    evaluate(r, script);
  }

  // A view that has no address yet counts as not showing an app page.
  bool shows_app_page(ViewRec* r) {
    const char* uri = webkit_web_view_get_uri(r->view);
    return uri && is_app_origin_url(uri);
  }

  void deliver_event(ViewRec* r, std::string_view event, const Json& payload) {
    // A window that has moved to an outside page gets no events, even when the names it listened
    // to are still recorded.
    if (!shows_app_page(r)) return;
    auto l = r->listened.find(std::string(event));
    if (l == r->listened.end() || l->second <= 0) return;
    eval(r, "window.__ORVANTA_IPC__&&window.__ORVANTA_IPC__.dispatch(" + json_text(Json(event)) +
                "," + json_text(payload) + ")");
  }

  void notify_native(std::string_view window_label, std::string_view event, const Json& payload) {
    std::vector<std::function<void(const Json&)>> hit;
    {
      // The callbacks are copied under the lock and run after it is released, so a callback may
      // itself call listen_native without a deadlock.
      std::lock_guard<std::mutex> l(listeners_mutex);
      for (const auto& [w, e, cb] : native_listeners)
        if (w == window_label && e == event) hit.push_back(cb);
    }
    for (auto& cb : hit) cb(payload);
  }

  std::function<void(CommandResult)> make_reply(std::uint64_t view_id, std::string call_id,
                                                std::string name) {
    // Shared by the copies of the returned function, so the first answer wins whichever copy gives
    // it. An operation that replies and then throws is answered once, although dispatch_operation
    // replies again from its catch.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    return [this, view_id, call_id = std::move(call_id), name = std::move(name),
            answered](CommandResult r) {
      if (answered->exchange(true)) return;
      trace_answer(name, r);
      // The && guard makes the script do nothing on a page without the bridge, for example when
      // the view has navigated since the call.
      std::string script =
          "window.__ORVANTA_IPC__&&window.__ORVANTA_IPC__.reply(" + json_text(Json(call_id)) + ",";
      if (r.is_error()) {
        script += "false," + json_text(Json(r.error_text())) + ",false)";
      } else if (r.is_bytes()) {
        // The last argument, true, tells the bridge to decode the base64 text into an ArrayBuffer.
        script += "true," +
                  json_text(Json(base64_encode(std::string_view(
                      reinterpret_cast<const char*>(r.raw().data()), r.raw().size())))) +
                  ",true)";
      } else {
        script += "true," + answer_value_script(r.to_json_text(/*ascii=*/true)) + ",false)";
      }
      // The script is built on the thread that answers; the main thread only queues it, so a large
      // answer costs the window little.
      post_main([this, view_id, script = std::move(script)]() mutable {
        queue_answer(view_id, std::move(script));
      });
    };
  }

  void handle_ipc(const IpcSource& src, std::string_view text);
  void dispatch_operation(ViewRec* r, const std::string& key, const CallerOrigin& origin,
                          const Json& args, std::function<void(CommandResult)> reply);
  Status create_window(const WindowSettings& s);
  void create_configured_windows();
  void register_builtin_operations();
};

// Runs on the IPC executor: parsing a large message and running a command never hold the
// window; only the window-shell operations go back to the main thread.
void App::Impl::handle_ipc(const IpcSource& src, std::string_view text) {
  IpcMessage msg = read_ipc_message(text);
  if (!msg.ok()) {
    logf("ipc", "a message from {} was refused: {}", src.webview_label, msg.error);
    // A message whose id could still be read gets an error, so the page's promise is rejected.
    // Without an id there is no call to answer.
    if (msg.id) make_reply(src.view_id, *msg.id, "<unreadable>")(CommandResult::error(msg.error));
    return;
  }
  const std::string& name = msg.cmd;
  auto reply = make_reply(src.view_id, *msg.id, name);
  const CallerOrigin& origin = src.origin;

  const bool is_op = name.rfind("plugin:", 0) == 0;
  const auto& access = app->ctx_.access;
  // Plugin operations and pages from outside go through the access check. A local page's app
  // command goes through it only when the access rules ask for that.
  const bool needs_grant = is_op || !origin.local || (access && access->app_commands_need_grant());
  if (needs_grant) {
    // Without access rules the origin alone decides: local pages are admitted, others are not.
    bool admitted =
        access ? access->admit(name, src.window_label, src.webview_label, origin) : origin.local;
    if (!admitted) {
      reply(CommandResult::error(not_allowed_text(name)));
      return;
    }
  }

  if (is_op) {
    // Shared, so that copies of the closure do not copy the arguments. A call without JSON
    // arguments gets JSON null.
    auto args = msg.json ? msg.json : std::make_shared<const Json>(nullptr);
    post_main([this, src, name, args, reply] {
      // Looks the view up again, because the window may have closed since the message arrived.
      auto it = by_id.find(src.view_id);
      if (it == by_id.end()) return reply(CommandResult::error("the window is gone"));
      // Passes the origin taken at arrival, not that of the page the view shows now.
      dispatch_operation(it->second, name, src.origin, *args, reply);
    });
    return;
  }
  if (!invoke) {
    reply(CommandResult::error("Command " + name + " not found"));
    return;
  }
  // Gets a copy of reply, so the error below can still be sent after inv was moved away.
  IpcInvoke inv{app->handle_, src.window_label,    src.webview_label,
                name,         std::move(msg.json), std::move(msg.bytes),
                reply};
  // A false result means that the handler knows no such command. If it did answer, the shared flag
  // in make_reply drops this error.
  if (!invoke(std::move(inv))) reply(CommandResult::error("Command " + name + " not found"));
}

void App::Impl::dispatch_operation(ViewRec* r, const std::string& key, const CallerOrigin& origin,
                                   const Json& args, std::function<void(CommandResult)> reply) {
  auto it = operations.find(key);
  if (it == operations.end()) {
    reply(CommandResult::error("operation " + key + " is not available"));
    return;
  }
  OpCall call{*app, r->window_label, r->label, origin, args};
  // Turns an exception thrown during the call itself into an error answer. Work that the operation
  // started elsewhere is not covered.
  try {
    it->second(call, reply);
  } catch (const std::exception& e) {
    reply(CommandResult::error(e.what()));
  }
}

// ---------------------------------------------------------------------------------------------
// GTK and WebKit callbacks.

namespace {

// Callback data of on_scheme_request, made for one scheme in on_startup and deleted by WebKit's
// destroy notify.
struct SchemeBinding {
  App::Impl* impl;
  std::string scheme;
  SchemeHandler handler;  // empty for the application scheme
};

// Reads, checks and dispatches IPC messages on threads of their own. Command bodies run on the
// blocking pool, where hundreds of calls waiting on a slow service can hold every thread; a
// message handed to that pool would queue behind them, and so would its answer. Here a message
// waits only for the messages before it, and a synchronous body runs to its end inside the call.
class IpcExecutor {
 public:
  static IpcExecutor& get() {
    // Never destroyed: messages may still be read while the process exits.
    static IpcExecutor* e = new IpcExecutor();
    return *e;
  }
  // May be called from any thread and does not wait for fn to run.
  void post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(m_);
      q_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  // With four threads, messages are taken in order but may finish in another one. Two calls of a
  // page that depend on each other must wait for the first answer.
  static constexpr int kThreads = 4;
  IpcExecutor() {
    for (int i = 0; i < kThreads; ++i)
      std::thread([this, i] {
        ::pthread_setname_np(::pthread_self(), ("ov-ipc-" + std::to_string(i)).c_str());
        run();
      }).detach();
  }
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> l(m_);
        // The predicate also covers a wake-up without cause, so front() is not read on an empty
        // queue.
        cv_.wait(l, [this] { return !q_.empty(); });
        // Taken out under the lock but run after it is released, so the other threads can take
        // messages meanwhile.
        fn = std::move(q_.front());
        q_.pop_front();
      }
      try {
        // An exception that left a thread's function would end the whole process. Here it is
        // logged and the thread takes the next message.
        fn();
      } catch (const std::exception& e) {
        logf("ipc", "a message failed: {}", e.what());
      }
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
};

// data is the content manager itself, which carries the Impl pointer and the view's id. The record
// is looked up by id and may already be gone.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* impl = static_cast<App::Impl*>(g_object_get_data(G_OBJECT(data), "ov-impl"));
  auto id = static_cast<std::uint64_t>(
      reinterpret_cast<std::uintptr_t>(g_object_get_data(G_OBJECT(data), "ov-view-id")));
  if (!impl) return;
  auto it = impl->by_id.find(id);
  if (it == impl->by_id.end()) return;
  ViewRec* r = it->second;
  JSCValue* v = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(v)) {
    // Without text there is no call id to answer; the page's own bridge never sends this.
    logf("ipc", "a message from {} was refused: it is not text", r->label);
    return;
  }
  IpcSource src{r->id, r->window_label, r->label, {}};
  const char* uri = webkit_web_view_get_uri(r->view);
  // The address is kept only for a page from outside; for a local one the url stays empty.
  src.origin.local = uri && is_app_origin_url(uri);
  if (!src.origin.local) src.origin.url = uri ? uri : "";
  // The page's bridge sends long messages in pieces of at most 256 Ki characters, so this
  // conversion stays short; everything else happens on the executor.
  char* s = jsc_value_to_string(v);
  auto text = std::make_shared<std::string>(s ? s : "");
  g_free(s);
  IpcExecutor::get().post([impl, src = std::move(src), text]() mutable {
    // '#' marks a piece. A call's JSON starts with '{' and a batch with a line break, so neither
    // is taken for one.
    if (!text->empty() && (*text)[0] == '#') {
      if (auto whole = impl->pieces.add(src.view_id, std::move(*text)))
        impl->handle_ipc(src, *whole);
      return;
    }
    // The messages are views into *text; the closure's shared pointer keeps that string alive
    // while they are handled.
    for (std::string_view message : split_ipc_batch(*text)) impl->handle_ipc(src, message);
  });
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  if (ev != WEBKIT_LOAD_COMMITTED && ev != WEBKIT_LOAD_FINISHED) return;
  auto it = impl->by_view.find(view);
  if (it == impl->by_view.end()) return;
  // At commit the old page is replaced, so what belonged to it, its listened names and its blocks,
  // is reset before the page-load hook hears of the new page.
  if (ev == WEBKIT_LOAD_COMMITTED) {
    if (it->second->on_page_answered) it->second->on_page_answered();
    it->second->listened.clear();  // a new page listens anew
    // A new page may be in a new web process, which maps none of the old blocks: it starts
    // with a pool of its own (requests still out keep their blocks until answered).
    it->second->blocks = std::make_shared<BodyBlocks>();
  }
  if (!impl->page_load) return;
  const char* uri = webkit_web_view_get_uri(view);
  // Started is told at commit and not at the start of loading, so the address given is that of the
  // page being shown.
  impl->page_load(*impl->app, it->second->label, uri ? uri : "",
                  ev == WEBKIT_LOAD_COMMITTED ? PageLoadKind::Started : PageLoadKind::Finished);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<ViewRec*>(data);
  // TRUE stops GTK from going on to destroy the window. Without a listener the window closes.
  if (rec->close_listener && rec->close_listener()) return TRUE;  // refused
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  auto* rec = static_cast<ViewRec*>(data);
  rec->fullscreen = (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  rec->minimized = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  // Taken over only when the event says this bit changed. Under a window manager that does not
  // report it, the value create_window set from the settings stays.
  if (ev->changed_mask & GDK_WINDOW_STATE_ABOVE)
    rec->above = (ev->new_window_state & GDK_WINDOW_STATE_ABOVE) != 0;
  return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(g_object_get_data(G_OBJECT(data), "ov-impl"));
  auto id = static_cast<std::uint64_t>(
      reinterpret_cast<std::uintptr_t>(g_object_get_data(G_OBJECT(data), "ov-view-id")));
  if (!impl) return;
  auto it = impl->by_id.find(id);
  if (it == impl->by_id.end()) return;
  ViewRec* r = it->second;
  // Moved out first because erasing the view frees r. It runs at the very end, so the callback
  // already finds the label free and could open a window under it again.
  auto gone = std::move(r->on_destroyed);
  impl->by_view.erase(r->view);
  // Answers still queued have no page left to go to.
  impl->queued_answers.erase(r->id);
  impl->by_id.erase(it);
  impl->views.erase(r->label);
  if (gone) gone();
}

// The policy of windows of outside pages: main-frame loads through their filter, new windows
// handed on and denied, responses that would become downloads refused.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  // Valid only for navigation and new-window decisions, because the cast below expects that type.
  auto uri_of = [&]() -> std::string {
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(a);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    return uri ? uri : "";
  };
  // Child views are tried first: they use this same callback but are not in by_view.
  if (auto c = impl->child_by_view.find(view); c != impl->child_by_view.end()) {
    const auto& cs = c->second->settings;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      std::string uri = uri_of();
      // The new window is denied here and its address only handed on. Returning TRUE tells WebKit
      // that the decision is made; FALSE leaves it to WebKit's default.
      webkit_policy_decision_ignore(decision);
      if (cs.on_new_window) cs.on_new_window(uri);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      // A child without a filter may navigate anywhere.
      if (!cs.allow_navigation || cs.allow_navigation(uri_of())) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // A type the engine cannot show would become a download. For a child it is dropped without a
    // callback, unlike a window, which has on_download_refused.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE &&
        !webkit_response_policy_decision_is_mime_type_supported(
            WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto it = impl->by_view.find(view);
  if (it == impl->by_view.end()) return FALSE;
  ViewRec* r = it->second;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (!r->on_new_window) return FALSE;
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(a);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    webkit_policy_decision_ignore(decision);
    r->on_new_window(uri ? uri : "");
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (!r->allow_navigation) return FALSE;
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(a);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    if (r->allow_navigation(uri ? uri : "")) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Stands before the download check, so an error answer of an unsupported type is told as a
  // failed load and not as a refused download.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE && r->on_load_failed) {
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* resp = webkit_response_policy_decision_get_response(rd);
    const guint status = resp ? webkit_uri_response_get_status_code(resp) : 0;
    // A 404 for the page itself ends the load here; a 404 for one of its images does not, as that
    // is no main resource. Without a response object the status is 0 and passes.
    if (webkit_response_policy_decision_is_main_frame_main_resource(rd) && status >= 400) {
      webkit_policy_decision_ignore(decision);
      r->on_load_failed("the site answered with the error HTTP " + std::to_string(status));
      return TRUE;
    }
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE && r->refuse_downloads) {
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(rd)) {
      webkit_policy_decision_ignore(decision);
      if (r->on_download_refused) r->on_download_refused();
      return TRUE;
    }
  }
  return FALSE;
}

// Downloads that start anyway (a script's download link, say) are cancelled at once.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto it = impl->by_view.find(view);
  // Computed first so that the two uses below do not touch the end iterator for a view that is not
  // in by_view.
  const bool refused = it != impl->by_view.end() && it->second->refuse_downloads;
  // Downloads of child views are cancelled without a setting; those of a window only when it
  // refuses them.
  if (refused || impl->child_by_view.count(view)) webkit_download_cancel(download);
  if (refused && it->second->on_download_refused) it->second->on_download_refused();
}

void on_child_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  if (ev != WEBKIT_LOAD_STARTED && ev != WEBKIT_LOAD_FINISHED) return;
  auto it = impl->child_by_view.find(view);
  if (it == impl->child_by_view.end() || !it->second->settings.on_load) return;
  const char* uri = webkit_web_view_get_uri(view);
  // Unlike on_load_changed, this tells Started at the start of the load, before anything is
  // committed.
  it->second->settings.on_load(
      ev == WEBKIT_LOAD_STARTED ? PageLoadKind::Started : PageLoadKind::Finished, uri ? uri : "");
}

// Runs whenever the title property changes; a missing title is passed on as an empty string.
void on_child_title(GObject* obj, GParamSpec*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  auto* view = WEBKIT_WEB_VIEW(obj);
  auto it = impl->child_by_view.find(view);
  if (it == impl->child_by_view.end() || !it->second->settings.on_title) return;
  const char* t = webkit_web_view_get_title(view);
  it->second->settings.on_title(t ? t : "");
}

// An overlay child has no coordinates of its own. Aligning it to the start corner turns the
// margins into its position. Fractions are cut off: x 10.7 gives a margin of 10.
void place_child(GtkWidget* w, double x, double y, double width, double height) {
  gtk_widget_set_halign(w, GTK_ALIGN_START);
  gtk_widget_set_valign(w, GTK_ALIGN_START);
  gtk_widget_set_margin_start(w, static_cast<int>(x));
  gtk_widget_set_margin_top(w, static_cast<int>(y));
  gtk_widget_set_size_request(w, static_cast<int>(width), static_cast<int>(height));
}

}  // namespace

// A request of the webview's: answered on the main thread, and failed there when dropped.
struct WebViewResponder final : Responder::State {
  WebKitURISchemeRequest* req = nullptr;  // owned reference
  // respond and the destructor may run on different threads; the exchange lets exactly one of them
  // finish the request.
  std::atomic<bool> done{false};
  void respond(SchemeResponse response) override;
  ~WebViewResponder() override {
    if (done.exchange(true) || !req) return;
    // The lambda runs after this object's end, so it captures the request and not this.
    WebKitURISchemeRequest* r = req;
    post_main([r] {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the request was dropped");
      webkit_uri_scheme_request_finish_error(r, e);
      g_error_free(e);
      g_object_unref(r);
    });
  }
};

void WebViewResponder::respond(SchemeResponse response) {
  if (done.exchange(true)) {
    // Nobody will read this second answer, so its descriptor is closed here or it would leak.
    if (response.body_fd >= 0) ::close(response.body_fd);
    return;
  }
  // From here on the posted lambda owns the reference; the destructor finds done set and leaves
  // the request alone.
  WebKitURISchemeRequest* req = std::exchange(this->req, nullptr);
  auto shared = std::make_shared<SchemeResponse>(std::move(response));
  post_main([req, shared] {
    SchemeResponse& r = *shared;
    GInputStream* stream;
    gint64 length;
    if (r.body_fd >= 0) {
      // TRUE makes the stream close the descriptor when it is done. The length is the one the
      // handler stated, as the stream does not know it.
      stream = g_unix_input_stream_new(r.body_fd, TRUE);
      length = static_cast<gint64>(r.body_length);
    } else if (r.body_owner) {
      // Keeps the caller's memory alive without copying it: the heap-held pointer is deleted once
      // the stream lets go of the bytes.
      auto* owner = new std::shared_ptr<const void>(std::move(r.body_owner));
      GBytes* b = g_bytes_new_with_free_func(
          r.body_data, r.body_size,
          [](gpointer p) { delete static_cast<std::shared_ptr<const void>*>(p); }, owner);
      length = static_cast<gint64>(r.body_size);
      stream = g_memory_input_stream_new_from_bytes(b);
      g_bytes_unref(b);
    } else {
      // The body must outlive this lambda, because the stream is read later; it is deleted
      // together with the bytes.
      auto* heap = new Bytes(std::move(r.body));
      GBytes* b = g_bytes_new_with_free_func(
          heap->data(), heap->size(), [](gpointer p) { delete static_cast<Bytes*>(p); }, heap);
      length = static_cast<gint64>(g_bytes_get_size(b));
      stream = g_memory_input_stream_new_from_bytes(b);
      g_bytes_unref(b);
    }
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : r.headers) {
      soup_message_headers_append(h, k.c_str(), v.c_str());
      // WebKit wants the content type set on its own, besides its place among the headers.
      if (lower(k) == "content-type") webkit_uri_scheme_response_set_content_type(resp, v.c_str());
    }
    // Hands h over to the response, so there is no release of it below.
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_object_unref(req);
  });
}

namespace {

// The engine's road for a scheme request, called on the main thread. on_user_message is the other
// road, for requests that a page's extension sends as messages; both use the same handlers.
void on_scheme_request(WebKitURISchemeRequest* req, gpointer data) {
  auto* b = static_cast<SchemeBinding*>(data);
  SchemeRequest r;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  auto it = b->impl->by_view.find(view);
  if (it != b->impl->by_view.end()) {
    // The labels stay empty for a view that is not in by_view, such as a child view.
    r.webview_label = it->second->label;
    r.window_label = it->second->window_label;
  }
  const char* m = webkit_uri_scheme_request_get_http_method(req);
  r.method = m ? m : "GET";
  const char* u = webkit_uri_scheme_request_get_uri(req);
  r.uri = u ? u : "";
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, h);
    const char *name, *value;
    while (soup_message_headers_iter_next(&iter, &name, &value))
      r.headers.emplace_back(name, value);
  }
  auto state = std::make_shared<WebViewResponder>();
  // The reference that keeps the request usable until an answer or a drop, however late it comes.
  state->req = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req));
  Responder responder(state);
  if (!b->handler) {
    // The application's own pages: decompressing runs off the main thread.
    App::Impl* impl = b->impl;
    // r does not live as long as the task, so the address is copied for it.
    std::string uri = r.uri;
    TaskRuntime::global().spawn_blocking_detached([impl, uri, responder] {
      // Without an asset server the page gets an empty answer with status 500, so the request is
      // not left open.
      AssetAnswer a = impl->app->context().serve_asset
                          ? impl->app->context().serve_asset(uri, kAppOriginPrefix)
                          : AssetAnswer{500, {{"Content-Type", "text/plain"}}, {}};
      SchemeResponse resp;
      resp.status = a.status;
      resp.headers = std::move(a.headers);
      resp.body = std::move(a.body);
      responder.respond(std::move(resp));
    });
    return;
  }
  // The handler is called on the main thread and should hand slow work to another one; it can
  // answer later through its copy of the responder.
  b->handler(std::move(r), responder);
}

// The answer to one body request of a page's extension (app/shell/body_protocol.h).
struct BodyReply {
  int status = 0;  // 0: dropped unanswered
  std::vector<std::pair<std::string, std::string>> headers;
  // Set when the body lies in a shared block; otherwise the body is in inline_body.
  std::shared_ptr<BodyBlocks::Block> block;
  std::size_t length = 0;
  Bytes inline_body;
  // Ids taken from the pool by take_dropped. They have no message of their own and travel with
  // whichever reply goes out next.
  std::vector<std::uint64_t> dropped;
};

// On the main thread: answers the message and lets go of it.
void send_body_reply(WebKitUserMessage* message, const BodyReply& r) {
  // The values go out in the order status, headers, block id, block capacity, body length, inline
  // bytes, dropped ids. A reply without a block has 0 as id and capacity. The format text must
  // agree with the type the extension reads; g_variant_new consumes both builders and the floating
  // body.
  GVariantBuilder headers;
  g_variant_builder_init(&headers, G_VARIANT_TYPE("a(ss)"));
  for (const auto& [k, v] : r.headers)
    g_variant_builder_add(&headers, "(ss)", k.c_str(), v.c_str());
  GVariantBuilder dropped;
  g_variant_builder_init(&dropped, G_VARIANT_TYPE("at"));
  for (auto id : r.dropped) g_variant_builder_add(&dropped, "t", static_cast<guint64>(id));
  // Copies the bytes, so the message does not depend on r after this.
  GVariant* body =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, r.inline_body.data(), r.inline_body.size(), 1);
  // webext::kReplyType, with the body given as a value of its own.
  GVariant* params = g_variant_new("(qa(ss)ttt@ayat)", static_cast<guint16>(r.status), &headers,
                                   static_cast<guint64>(r.block ? r.block->id : 0),
                                   static_cast<guint64>(r.block ? r.block->capacity : 0),
                                   static_cast<guint64>(r.length), body, &dropped);
  GUnixFDList* fds = nullptr;
  if (r.block) {
    fds = g_unix_fd_list_new();
    // The list stores a duplicate of the descriptor, so the block keeps its own. When that fails,
    // the reply goes out without a descriptor.
    if (g_unix_fd_list_append(fds, r.block->fd, nullptr) < 0) {
      g_clear_object(&fds);
    }
  }
  // The new reply message is floating and is taken over by the send, so just the received one is
  // released below.
  webkit_user_message_send_reply(
      message, webkit_user_message_new_with_fd_list(webext::kRequest, params, fds));
  if (fds) g_object_unref(fds);
  g_object_unref(message);
}

// A scheme request that a page's extension sent instead of loading it: the same handler
// answers it, and the body goes back in a block of the view's pool.
struct BodyResponder final : Responder::State {
  WebKitUserMessage* message = nullptr;  // owned reference
  // The pool the view had when the request came. A new page gives the view another pool, and this
  // pointer keeps the old one alive until the answer is written.
  std::shared_ptr<BodyBlocks> blocks;
  std::atomic<bool> done{false};
  void respond(SchemeResponse response) override;
  ~BodyResponder() override {
    if (done.exchange(true) || !message) return;
    WebKitUserMessage* m = message;
    // A reply with status 0, so that the extension learns of the drop and does not wait on.
    post_main([m] { send_body_reply(m, BodyReply{}); });
  }
};

// Bodies up to this size travel inside the reply; a block costs more than copying them.
constexpr std::size_t kInlineBody = 64 * 1024;
// A block's body is written, and its progress told, in pieces of this size.
constexpr std::size_t kBodyPiece = 512 * 1024;

// Whether the first n bytes of a file are all in memory, so that reading them waits on no disk.
bool in_page_cache(int fd, std::size_t n) {
  // mmap refuses a length of 0, and an empty file needs no reading.
  if (n == 0) return true;
  // Mapping alone reads nothing from the disk; it only gives mincore a range to ask about. If
  // either call fails the answer is false, and the body is then read whole before the reply.
  void* p = ::mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // One byte per page, rounded up: 10000 bytes at a page size of 4096 need 3. The lowest bit of
  // each byte says whether that page is in memory.
  std::vector<unsigned char> pages((n + page - 1) / page);
  const bool all = ::mincore(p, n, pages.data()) == 0 &&
                   std::all_of(pages.begin(), pages.end(), [](unsigned char c) { return c & 1; });
  ::munmap(p, n);
  return all;
}

// Runs on the thread that answers. The body is read and copied here, and only the sending of the
// reply is posted to the main thread.
void BodyResponder::respond(SchemeResponse response) {
  if (done.exchange(true)) {
    if (response.body_fd >= 0) ::close(response.body_fd);
    return;
  }
  WebKitUserMessage* m = std::exchange(message, nullptr);
  auto reply = std::make_shared<BodyReply>();
  reply->status = response.status;
  reply->headers = std::move(response.headers);
  // Points into response, which lives until this function returns, so the copying has to be
  // finished before that.
  const std::uint8_t* data = response.body.data();
  std::size_t size = response.body.size();
  const int fd = response.body_fd;
  if (fd >= 0) {
    size = static_cast<std::size_t>(response.body_length);
  } else if (response.body_owner) {
    data = response.body_data;
    size = response.body_size;
  }
  // The block is taken inside the condition: when the pool gives none, a large body falls through
  // to the inline road below. The extra kBodyOffset bytes hold the progress words in front of the
  // body.
  if (size > kInlineBody && (reply->block = blocks->acquire(webext::kBodyOffset + size))) {
    std::shared_ptr<BodyBlocks::Block> block = reply->block;
    auto* progress = reinterpret_cast<std::uint64_t*>(block->addr);
    std::uint8_t* to = block->addr + webext::kBodyOffset;
    // The count goes to zero before the state is released, so a reader that sees the state as
    // writing does not read a count left over from an earlier body.
    __atomic_store_n(&progress[webext::kProgressWritten], 0, __ATOMIC_RELAXED);
    __atomic_store_n(&progress[webext::kProgressState], webext::kWriting, __ATOMIC_RELEASE);
    reply->length = size;
    // Called once, either before or after the copying. reply is not changed after it, because the
    // main thread may be reading it by then.
    auto send = [&] {
      reply->dropped = blocks->take_dropped();
      post_main([m, reply] { send_body_reply(m, *reply); });
    };
    // The reply goes out first, and the page copies the body while it is being written here;
    // but the page's main thread copies as the body comes, so a file that is not all in memory
    // is read whole first: a read that waits on the disk must not hold that thread.
    const bool early = fd < 0 || in_page_cache(fd, size);
    if (early) send();
    std::uint64_t state = webext::kWritten;
    for (std::size_t at = 0; at < size;) {
      // Example: 1200000 bytes go as 524288, 524288 and 151424.
      const std::size_t n = std::min(kBodyPiece, size - at);
      std::size_t got = n;
      if (fd < 0) {
        std::memcpy(to + at, data + at, n);
      } else if (read_all_at_fd(fd, to + at, n, at, got) != 0) {
        // The reply may already be out, so a failed read is told through the block's state and not
        // through the status.
        state = webext::kFailed;
        break;
      }
      at += got;
      // Stored with release order after the bytes, so a reader that acquires this count also sees
      // the bytes it covers.
      __atomic_store_n(&progress[webext::kProgressWritten], at, __ATOMIC_RELEASE);
      // A file that shrank since it was measured ends early, as its stream would.
      if (got < n) break;
    }
    // Comes after the last count, so the final state is not seen together with an older one. It is
    // set on failure as well, or the reader would keep waiting for more.
    __atomic_store_n(&progress[webext::kProgressState], state, __ATOMIC_RELEASE);
    if (fd >= 0) ::close(fd);
    if (!early) send();
    blocks->written(block->id);
    return;
  }
  reply->inline_body.resize(size);
  // read_all_at_fd sets this to what it read, and the body is cut to it below. A failed read
  // leaves status 0, which is sent as a dropped request.
  std::size_t got = size;
  if (fd >= 0) {
    // A file that shrank since it was measured ends early, as its stream would.
    if (read_all_at_fd(fd, reply->inline_body.data(), size, 0, got) != 0) reply->status = 0;
    ::close(fd);
  } else if (size) {
    // Reached only with a non-zero size, as the pointer of an empty body may be null and must not
    // go to memcpy.
    std::memcpy(reply->inline_body.data(), data, size);
  }
  reply->inline_body.resize(got);
  reply->length = got;
  reply->dropped = blocks->take_dropped();
  post_main([m, reply] { send_body_reply(m, *reply); });
}

// Takes two kinds of message from a page's extension: block releases and scheme requests.
// Returning FALSE leaves the message unhandled, and the extension then loads the address through
// the engine.
gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  auto it = impl->by_view.find(view);
  if (it == impl->by_view.end()) return FALSE;
  ViewRec* r = it->second;
  const char* name = webkit_user_message_get_name(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params) return FALSE;
  // The type is checked before unpacking, because g_variant_get needs the value to match its
  // format exactly.
  if (g_strcmp0(name, webext::kRelease) == 0 &&
      g_variant_is_of_type(params, G_VARIANT_TYPE(webext::kReleaseType))) {
    std::vector<std::uint64_t> ids;
    GVariantIter* iter = nullptr;
    g_variant_get(params, webext::kReleaseType, &iter);
    guint64 id = 0;
    while (g_variant_iter_next(iter, "t", &id)) ids.push_back(id);
    g_variant_iter_free(iter);
    r->blocks->release(ids);
    return TRUE;
  }
  if (g_strcmp0(name, webext::kRequest) != 0 ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE(webext::kRequestType)))
    return FALSE;
  // Only the app's own pages take this road; an unanswered request goes through the engine.
  if (!impl->shows_app_page(r)) return FALSE;
  // "&s" borrows the strings from params without copying. They stay valid during this call, and
  // the request below gets its own copies.
  const char *url = nullptr, *range = nullptr;
  g_variant_get(params, "(&s&s)", &url, &range);
  std::string_view u(url);
  std::size_t colon = u.find(':');
  if (colon == std::string_view::npos) return FALSE;
  const SchemeHandler* handler = nullptr;
  // The application's own scheme is registered apart from this list, so its pages are not found
  // here and load through the engine. When a scheme is registered twice, the later handler wins.
  for (const auto& [scheme, h] : impl->schemes)
    if (scheme == u.substr(0, colon) && h) handler = &h;
  if (!handler) return FALSE;
  SchemeRequest req;
  req.webview_label = r->label;
  req.window_label = r->window_label;
  req.method = "GET";
  req.uri = url;
  // What the engine sends for a fetch of an app page: its origin, and the page's range.
  req.headers.emplace_back("Origin", std::string(kAppOrigin));
  // An empty range means the whole body, so no header is made for it.
  if (*range) req.headers.emplace_back("Range", range);
  auto state = std::make_shared<BodyResponder>();
  // Held until send_body_reply releases it, since the handler may answer after this callback has
  // returned.
  state->message = WEBKIT_USER_MESSAGE(g_object_ref(message));
  state->blocks = r->blocks;
  (*handler)(std::move(req), Responder(state));
  return TRUE;
}

// A main-frame load of a window of outside pages that failed, in our words. Loads that our own
// policy stopped (a refused address, a download) are told elsewhere and not here.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar*, GError* error,
                        gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  auto it = impl->by_view.find(view);
  if (it == impl->by_view.end() || !it->second->on_load_failed || !error) return FALSE;
  // A decision ignored in on_decide_policy ends the load with a policy error. Without this test a
  // page refused for its HTTP status would be reported twice.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      error->domain == WEBKIT_POLICY_ERROR)
    return FALSE;
  it->second->on_load_failed("the site could not be reached");
  return FALSE;
}

gboolean on_load_failed_tls(WebKitWebView* view, gchar*, GTlsCertificate*, GTlsCertificateFlags,
                            gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  auto it = impl->by_view.find(view);
  if (it == impl->by_view.end() || !it->second->on_load_failed) return FALSE;
  it->second->on_load_failed("the site's secure connection could not be trusted");
  return FALSE;
}

// The engine's switch for a hidden page's timers, found by its name.
void keep_timers_when_hidden(WebKitSettings* settings) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  // An engine that has no feature of this name leaves the settings unchanged, without an error.
  for (gsize i = 0, n = webkit_feature_list_get_length(all); i < n; ++i) {
    WebKitFeature* f = webkit_feature_list_get(all, i);
    if (g_strcmp0(webkit_feature_get_identifier(f), "HiddenPageDOMTimerThrottling") == 0)
      webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(all);
}

// Requests still out hold the old pool through their responder, so swapping the view's pointer
// does not free it under them.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                               gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  auto it = impl->by_view.find(view);
  // The blocks the process held died with it.
  if (it != impl->by_view.end()) it->second->blocks = std::make_shared<BodyBlocks>();
}

GdkPixbuf* icon_pixbuf(std::span<const std::uint8_t> rgba) {
  // The image must be 32 by 32 RGBA pixels, that is 4096 bytes. Another size gives null, and the
  // window is made without an icon of its own.
  if (rgba.size() != 32 * 32 * 4) return nullptr;
  // The pixbuf uses the pixels in place, so it gets a copy that its destroy function deletes.
  auto* copy = new Bytes(rgba.begin(), rgba.end());
  return gdk_pixbuf_new_from_data(
      copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
      [](guchar*, gpointer p) { delete static_cast<Bytes*>(p); }, copy);
}

}  // namespace

// Main thread only, with web_context already made. Apart from a label already in use, it reports
// no failure.
Status App::Impl::create_window(const WindowSettings& s) {
  if (views.count(s.label)) return Err("a window labelled " + s.label + " already exists");
  auto rec = std::make_unique<ViewRec>();
  // Starts at 1, because a missing "ov-view-id" reads as 0 and must match no view.
  rec->id = next_view_id++;
  rec->label = s.label;
  rec->window_label = s.label;
  rec->above = s.always_on_top;

  GtkWidget* win = gtk_application_window_new(gapp);
  gtk_window_set_title(GTK_WINDOW(win), s.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), s.width, s.height);
  gtk_window_set_resizable(GTK_WINDOW(win), s.resizable);
  gtk_window_set_decorated(GTK_WINDOW(win), s.decorations);
  gtk_window_set_deletable(GTK_WINDOW(win), s.closable);
  gtk_window_set_keep_above(GTK_WINDOW(win), s.always_on_top);
  gtk_window_set_keep_below(GTK_WINDOW(win), s.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), s.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(win), s.focusable);
  gtk_window_set_focus_on_map(GTK_WINDOW(win), s.focus);
  if (s.min_size || s.max_size) {
    // The mask says which of the fields count, so a limit that was not given stays without effect
    // although its fields are 0.
    GdkGeometry g{};
    int mask = 0;
    if (s.min_size) {
      g.min_width = s.min_size->first;
      g.min_height = s.min_size->second;
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (s.max_size) {
      g.max_width = s.max_size->first;
      g.max_height = s.max_size->second;
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, static_cast<GdkWindowHints>(mask));
  }
  if (GdkPixbuf* icon = icon_pixbuf(app->ctx_.default_window_icon)) {
    gtk_window_set_icon(GTK_WINDOW(win), icon);
    g_object_unref(icon);
  }

  // The relay is added before the page script, so its listener is in place when the page script or
  // the page posts its first message.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string relay = bridge_relay_script();
  WebKitUserScript* relay_script = webkit_user_script_new_for_world(
      relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, relay_script);
  webkit_user_script_unref(relay_script);
  WebKitUserScript* script =
      webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  // Added after the page script, so they can use the global API it sets up.
  for (const auto& extra : s.init_scripts) {
    WebKitUserScript* us =
        webkit_user_script_new(extra.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
  }
  g_object_set_data(G_OBJECT(ucm), "ov-impl", this);
  // The number itself is stored in the pointer, so there is nothing to free. It is an id, not the
  // record, because the content manager can outlive the record.
  g_object_set_data(G_OBJECT(ucm), "ov-view-id",
                    reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(rec->id)));
  // Connected before the handler is registered, so that no early message finds the signal without
  // a listener.
  g_signal_connect(ucm, (std::string("script-message-received::") + kIpcHandlerName).c_str(),
                   G_CALLBACK(on_script_message), ucm);
  webkit_user_content_manager_register_script_message_handler_in_world(ucm, kIpcHandlerName,
                                                                       kBridgeWorld);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", ucm, nullptr));
  // The view holds its own reference, so the one from creation is dropped.
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
#ifdef NDEBUG
  const bool devtools_default = false;
#else
  const bool devtools_default = true;
#endif
  webkit_settings_set_enable_developer_extras(settings, s.devtools.value_or(devtools_default));
  webkit_settings_set_enable_javascript(settings, s.javascript);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  if (s.timers_run_hidden) keep_timers_when_hidden(settings);

  rec->window = win;
  rec->view = WEBKIT_WEB_VIEW(view);
  rec->allow_navigation = s.allow_navigation;
  rec->on_new_window = s.on_new_window;
  rec->refuse_downloads = s.refuse_downloads;
  rec->on_download_refused = s.on_download_refused;
  rec->on_page_answered = s.on_page_answered;
  rec->on_load_failed = s.on_load_failed;
  rec->on_destroyed = s.on_destroyed;
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_load_failed_tls), this);
  // Passes the bare record. It stays at the same address when the unique_ptr moves into views
  // below, and it lives until the window's destroy signal.
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), rec.get());
  g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), rec.get());
  g_object_set_data(G_OBJECT(win), "ov-impl", this);
  g_object_set_data(G_OBJECT(win), "ov-view-id",
                    reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(rec->id)));
  g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroy), win);
  // An overlay holds the page, so that child views can lie over it.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), view);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box), overlay, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(win), box);
  gtk_widget_show(overlay);
  gtk_widget_show(box);
  rec->overlay = overlay;
  rec->box = box;
  gtk_widget_show(view);

  // Kept because rec is empty after the move into views.
  ViewRec* raw = rec.get();
  by_view[raw->view] = raw;
  by_id[raw->id] = raw;
  views[raw->label] = std::move(rec);

  // Both "index.html" and "/index.html" become the origin plus "/index.html", and an empty page
  // becomes the origin plus "/". A page that holds "://" is loaded as it stands.
  std::string url = s.page.find("://") != std::string::npos
                        ? s.page
                        : std::string(kAppOriginPrefix) + "/" +
                              (s.page.empty() || s.page[0] != '/' ? s.page : s.page.substr(1));
  // Comes after the maps are filled and the signals connected: the callbacks find their record
  // through by_view and would ignore the first page otherwise.
  webkit_web_view_load_uri(raw->view, url.c_str());
  if (s.maximized) gtk_window_maximize(GTK_WINDOW(win));
  if (s.fullscreen) gtk_window_fullscreen(GTK_WINDOW(win));
  if (s.visible) {
    gtk_widget_show(win);
  } else {
    // A hidden window still lays its page out at its size, so that the page's scripts see a
    // real viewport (scrolling, lazy loading) before it is ever shown.
    gtk_widget_realize(win);
    GtkAllocation a{0, 0, s.width, s.height};
    gtk_widget_size_allocate(win, &a);
  }
  return {};
}

void App::Impl::create_configured_windows() {
  for (const auto& w : app->ctx_.config.windows) {
    if (!w.create_at_start) continue;
    // A window that cannot be made is logged and the remaining ones are still created.
    if (auto s = create_window(w); !s) logf("shell", "window {}: {}", w.label, s.error());
  }
}

// ---------------------------------------------------------------------------------------------
// Builder

Builder::Builder() = default;

Builder& Builder::plugin(Plugin p) {
  order_.push_back("plugin:" + p.name);
  plugins_.push_back(std::move(p));
  return *this;
}
Builder& Builder::register_asynchronous_uri_scheme(std::string scheme, SchemeHandler handler) {
  order_.push_back("scheme:" + scheme);
  schemes_.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}
Builder& Builder::on_page_load(PageLoadHook hook) {
  order_.push_back("page-load");
  // A later hook replaces the earlier one, as with setup and invoke_handler; plugin and
  // register_asynchronous_uri_scheme add up instead.
  page_load_ = std::move(hook);
  return *this;
}
Builder& Builder::setup(std::function<Status(App&)> hook) {
  order_.push_back("setup");
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  order_.push_back("invoke-handler");
  invoke_ = std::move(handler);
  return *this;
}
Builder& Builder::args(std::vector<std::string> argv) {
  argv_ = std::move(argv);
  return *this;
}

namespace {

// Runs in the process that owns the application id. Its first call starts the app; later calls
// carry the arguments of further launches to the plugins.
gint on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  App& app = *impl->app;
  if (!impl->started) {
    impl->started = true;
    // Keeps the application running when no window is open, for instance when it lives on in the
    // tray.
    g_application_hold(G_APPLICATION(impl->gapp));
    // The windows come before the setup hook, so the hook can already find them by label.
    impl->create_configured_windows();
    if (impl->setup) {
      Status s = impl->setup(app);
      if (!s) {
        logf("shell", "setup failed: {}", s.error());
        // _exit does not flush the standard streams, so the message has to be written out first.
        std::fflush(stderr);
        _exit(1);
      }
    }
    return 0;
  }
  // GLib returns a copy of the arguments, freed below with g_strfreev; the directory further down
  // is borrowed and copied instead.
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

// The web-process extension that hands scheme bodies to app pages in shared memory, from the
// folder beside the program; without it pages load them through the engine.
void set_up_web_extension(App::Impl* impl) {
  // Errors are not reported: when the program's path or the folder cannot be found, the function
  // returns and the extension is not used.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  auto dir = exe.parent_path() / webext::kFolder;
  if (!std::filesystem::is_directory(dir, ec)) return;
  webkit_web_context_set_web_extensions_directory(impl->web_context, dir.c_str());
  // Lists only schemes that have a handler, the same test on_user_message makes, so the extension
  // is not told of one that would go unanswered there.
  GVariantBuilder schemes;
  g_variant_builder_init(&schemes, G_VARIANT_TYPE("as"));
  for (const auto& [name, h] : impl->schemes)
    if (h) g_variant_builder_add(&schemes, "s", name.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      impl->web_context,
      g_variant_new(webext::kInitType, std::string(kAppOrigin).c_str(), &schemes));
}

// Used for the action that build adds and for the call quit_running_instance sends, so the two
// cannot drift apart.
constexpr const char* kQuitAction = "quit";

void on_quit_action(GSimpleAction*, GVariant*, gpointer data) { static_cast<App*>(data)->exit(0); }

// Runs when the application is registered as the owner of its id, before any window exists. A
// launch that finds another owner does not get here and makes no web context.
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
    // Without a home directory nothing is stored, and cookies and page data end with the process.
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
  // The web context holds its own reference to the data manager from here on.
  g_object_unref(dm);
  g_signal_connect(impl->web_context, "download-started", G_CALLBACK(on_download_started), impl);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(impl->web_context);
  // Makes one binding for a name and registers it. Marking the scheme as secure and CORS-enabled
  // lets pages treat it as a secure origin and fetch from it across origins.
  auto add_scheme = [&](const std::string& name, SchemeHandler h) {
    auto* binding = new SchemeBinding{impl, name, std::move(h)};
    webkit_web_context_register_uri_scheme(
        impl->web_context, name.c_str(), on_scheme_request, binding,
        [](gpointer p) { delete static_cast<SchemeBinding*>(p); });
    webkit_security_manager_register_uri_scheme_as_secure(sec, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, name.c_str());
  };
  add_scheme("ovapp", nullptr);
  // Copies h on purpose: set_up_web_extension, called next, and on_user_message still read the
  // handlers in impl->schemes.
  for (auto& [name, h] : impl->schemes) add_scheme(name, h);
  set_up_web_extension(impl);
}

}  // namespace

// Moves the collected parts out of the builder, so one builder can make one app. The order below
// matters: plugins are set up before the application is registered.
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
  // The calling thread becomes the main thread, so run has to be called on the same one.
  mark_main_thread();

  if (app->ctx_.page_scripts.empty()) app->ctx_.page_scripts.push_back(page_bridge_script());
  // The line break ends a trailing line comment and the semicolon ends an unfinished statement, so
  // one script cannot swallow the start of the next.
  for (const auto& s : app->ctx_.page_scripts) impl.page_script += s + "\n;";

  impl.register_builtin_operations();
  // Comes after the built-in operations, so a plugin that brings an existing key replaces it. The
  // plugin "dialog" with the command "message" gives "plugin:dialog|message".
  for (auto& p : impl.plugins)
    for (auto& [cmd, op] : p.operations) impl.operations["plugin:" + p.name + "|" + cmd] = op;

  const std::string& id = app->ctx_.config.identifier;
  // The windows' WM_CLASS names the identifier (with the class set at start-up), as the desktop
  // entry's StartupWMClass does: docks tie a window to its entry by it.
  g_set_prgname(id.c_str());
  // A function of its own because it may be needed twice: a failed registration below makes a
  // second application object with other flags.
  auto make_gapp = [&](GApplicationFlags flags) {
    impl.gapp = gtk_application_new(id.c_str(), flags);
    g_signal_connect(impl.gapp, "command-line", G_CALLBACK(on_command_line), &impl);
    g_signal_connect(impl.gapp, "startup", G_CALLBACK(on_startup), &impl);
    // Another process of this user may ask the running one to end over the bus (the uninstall
    // clean-up does, before it removes the data under it).
    GSimpleAction* quit = g_simple_action_new(kQuitAction, nullptr);
    g_signal_connect(quit, "activate", G_CALLBACK(on_quit_action), app.get());
    g_action_map_add_action(G_ACTION_MAP(impl.gapp), G_ACTION(quit));
    g_object_unref(quit);
  };
  make_gapp(G_APPLICATION_HANDLES_COMMAND_LINE);
  // Registration can run on_startup at once, which reads the schemes and the settings. Plugins are
  // therefore set up first, when there is no web context yet. This also runs in a launch that will
  // only hand its arguments over.
  for (auto& p : impl.plugins)
    if (p.init) p.init(*app);
  GError* err = nullptr;
  // Without a usable session bus the app still runs, as a non-unique instance: a second launch
  // then starts on its own and does not reach this one.
  if (!g_application_register(G_APPLICATION(impl.gapp), nullptr, &err)) {
    logf("shell", "single instance unavailable ({}); running on its own",
         err ? err->message : "no session bus");
    if (err) g_error_free(err);
    g_object_unref(impl.gapp);
    make_gapp(static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                             G_APPLICATION_NON_UNIQUE));
  }
  return app;
}

namespace {
// Waits two seconds at most. A call that fails counts as not owned.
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
  // Signal 0 sends nothing and only tests whether the process can be signalled.
  if (pid == 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program's name stands in parentheses and may hold some itself, so the last ')' is the one
  // that counts. In "12 (a) b) Z 1" the state is two characters after it: Z.
  const size_t paren = line.rfind(')');
  // A stat line that cannot be read counts as alive, since the signal test above has just found
  // the process.
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
}
}  // namespace

// Blocks the calling thread and needs no App object. It succeeds when no instance runs or the
// running one has ended within the limit.
Status quit_running_instance(const std::string& id, std::chrono::milliseconds limit) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return {};  // no session bus: no instance can be found, as at its own start
  Status out;
  if (bus_name_owned(bus, id)) {
    // Read before the request, because the name, and with it the way to the process, vanishes when
    // the instance quits.
    const guint32 pid = bus_name_pid(bus, id);
    // The object path GApplication exports its actions at: "/" and the id, dots as slashes.
    std::string path = "/" + id;
    for (char& c : path)
      if (c == '.')
        c = '/';
      else if (c == '-')
        c = '_';
    GError* err = nullptr;
    // The two null builders stand for an empty parameter list and empty platform data.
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
    // The state is read before the time, so even with no time to wait it is looked at once. An
    // instance that has gone in spite of an error therefore still counts as success.
    while ((owned = bus_name_owned(bus, id) || process_alive(pid)) &&
           std::chrono::steady_clock::now() < until)
      g_usleep(50000);
    // owned holds the last reading, so it is true only when the time ran out first.
    if (owned)
      out = Err(err ? "the running instance did not quit when asked (" + std::string(err->message) +
                          ")"
                    : "the running instance did not quit when asked");
    if (err) g_error_free(err);
  }
  g_object_unref(bus);
  return out;
}

// ---------------------------------------------------------------------------------------------
// App

App::App() : handle_(std::make_shared<ShellHandle>(this)) {}
App::~App() = default;

// Does not return: each road ends in _exit or replaces the process.
void App::run() {
  std::vector<char*> cargv;
  // GLib gets pointers into argv_ itself, so the strings must stay unchanged while the application
  // runs.
  for (auto& a : argv_) cargv.push_back(a.data());
  if (cargv.empty()) cargv.push_back(const_cast<char*>("orvanta"));
  cargv.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(impl_->gapp), static_cast<int>(cargv.size() - 1),
                                 cargv.data());
  close_main_queue();
  std::fflush(stdout);
  std::fflush(stderr);
  // In that process no window was made and no setup ran, so there is nothing to restart or report.
  if (!impl_->started) _exit(status);  // a second launch handed over its arguments
  if (impl_->restart.load()) {
    // Inside an AppImage the program runs from a temporary mount that goes away with it, so the
    // image file is started again in its place.
    const char* appimage = std::getenv("APPIMAGE");
    std::string exe = appimage && *appimage ? appimage : "/proc/self/exe";
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(exe.c_str(), args.data());
    // execv returns only when it failed; the process then ends with the stored status.
    logf("shell", "restart failed: {}", std::strerror(errno));
  }
  // Leaves without destructors, because the executor's detached threads may still be using the
  // app's state.
  _exit(impl_->exit_status.load());
}

std::optional<Window> App::window(std::string_view label) {
  std::string l(label);
  // The result is empty when the main thread could not run the check; that counts as no such
  // window.
  auto exists = run_on_main_sync([this, l] { return impl_->rec(l) != nullptr; });
  if (!exists || !*exists) return std::nullopt;
  // A Window holds just the app and the label. The window may close afterwards, so its methods
  // look the label up again each time.
  return Window(this, l);
}

Result<int> App::scale_factor(std::string_view window_label) {
  std::string l(window_label);
  auto r = run_on_main_sync([this, l]() -> Result<int> {
    ViewRec* rec = impl_->rec(l);
    if (!rec) return Err("window not found");
    return gtk_widget_get_scale_factor(rec->window);
  });
  // Two layers of failure: r itself says whether the main thread ran the question, and the value
  // inside says what it found.
  if (!r) return Err(r.take_error());
  return std::move(*r);
}

Status App::add_child_view(std::string_view window_label, ChildViewSettings cs) {
  std::string wl(window_label);
  auto r = run_on_main_sync([this, wl, cs = std::move(cs)]() -> Status {
    Impl& impl = *impl_;
    ViewRec* parent = impl.rec(wl);
    if (!parent || !parent->overlay) return Err("window not found");
    if (impl.children.count(cs.label))
      return Err("a webview labelled " + cs.label + " already exists");
    auto child = std::make_unique<ChildRec>();
    child->label = cs.label;
    child->window_label = wl;
    // Copied, as the code below still reads cs.
    child->settings = cs;
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context, nullptr));
    child->widget = view;
    child->view = WEBKIT_WEB_VIEW(view);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &impl);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_child_load_changed), &impl);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_child_title), &impl);
    place_child(view, cs.x, cs.y, cs.width, cs.height);
    gtk_overlay_add_overlay(GTK_OVERLAY(parent->overlay), view);
    // Entered before the load begins, so that on_decide_policy and the load callbacks can already
    // find the child.
    impl.child_by_view[child->view] = child.get();
    ChildRec* raw = child.get();
    impl.children[cs.label] = std::move(child);
    webkit_web_view_load_uri(raw->view, cs.url.c_str());
    gtk_widget_show(view);
    return {};
  });
  if (!r) return Err(r.take_error());
  return std::move(*r);
}

// A snapshot: the child can be closed right after. The methods of ChildView then do nothing, and
// url returns an error.
std::optional<ChildView> App::child_view(std::string_view label) {
  std::string l(label);
  auto exists = run_on_main_sync([this, l] { return impl_->children.count(l) > 0; });
  if (!exists || !*exists) return std::nullopt;
  return ChildView(this, l);
}

namespace {
// Looks the child up when the task runs, not when it is posted. A label without a child by then is
// passed over, so the caller gets no sign of it.
template <class F>
void with_child(App* app, const std::string& label, F fn) {
  post_main([app, label, fn] {
    auto& children = app->impl().children;
    auto it = children.find(label);
    if (it != children.end()) fn(app->impl(), *it->second);
  });
}
}  // namespace

void ChildView::navigate(const std::string& url) const {
  with_child(app_, label_,
             [url](App::Impl&, ChildRec& c) { webkit_web_view_load_uri(c.view, url.c_str()); });
}
void ChildView::reload() const {
  with_child(app_, label_, [](App::Impl&, ChildRec& c) { webkit_web_view_reload(c.view); });
}
// The result of the script and its errors are not handed back.
void ChildView::eval(const std::string& script) const {
  with_child(app_, label_, [script](App::Impl&, ChildRec& c) {
    webkit_web_view_evaluate_javascript(c.view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}
void ChildView::set_bounds(double x, double y, double width, double height) const {
  with_child(app_, label_,
             [=](App::Impl&, ChildRec& c) { place_child(c.widget, x, y, width, height); });
}
void ChildView::show() const {
  with_child(app_, label_, [](App::Impl&, ChildRec& c) { gtk_widget_show(c.widget); });
}
void ChildView::hide() const {
  with_child(app_, label_, [](App::Impl&, ChildRec& c) { gtk_widget_hide(c.widget); });
}
void ChildView::close() const {
  with_child(app_, label_, [l = label_](App::Impl& impl, ChildRec& c) {
    // Both maps are cleared before the widget is destroyed, so signals during its destruction find
    // no record. l is a copy, because the record's own label goes with the erase.
    impl.child_by_view.erase(c.view);
    GtkWidget* w = c.widget;
    impl.children.erase(l);  // c is gone from here on
    gtk_widget_destroy(w);
  });
}
// Waits for the main thread, unlike the other methods here. A child that has no address yet gives
// an empty string, not an error.
Result<std::string> ChildView::url() const {
  App* app = app_;
  std::string l = label_;
  auto r = run_on_main_sync([app, l]() -> Result<std::string> {
    auto& children = app->impl().children;
    auto it = children.find(l);
    if (it == children.end()) return Err("webview not found");
    const char* u = webkit_web_view_get_uri(it->second->view);
    return std::string(u ? u : "");
  });
  if (!r) return Err(r.take_error());
  return std::move(*r);
}

std::vector<std::string> App::window_labels() {
  auto r = run_on_main_sync([this] {
    std::vector<std::string> out;
    // The labels come out sorted, as the map is ordered by them.
    for (auto& [l, _] : impl_->views) out.push_back(l);
    return out;
  });
  return r ? *r : std::vector<std::string>{};
}

Status App::create_window(const WindowSettings& settings) {
  auto r = run_on_main_sync([this, settings] { return impl_->create_window(settings); });
  // This is the failure to reach the main thread; what creating the window returned is passed on
  // below.
  if (!r) return Err(r.error());
  return *r;
}

void App::emit(std::string_view event, const Json& payload) {
  trace_event(event, payload);
  // The caller's text and payload may be gone when the task runs, so both are copied to the heap
  // and shared by copies of the closure.
  auto ev = std::make_shared<std::string>(event);
  auto p = std::make_shared<Json>(payload);
  post_main([this, ev, p] {
    // Offered to every window; deliver_event then skips those that show no app page or do not
    // listen to the event.
    for (auto& [label, rec] : impl_->views) impl_->deliver_event(rec.get(), *ev, *p);
  });
}

void App::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  trace_event(event, payload);
  auto l = std::make_shared<std::string>(label);
  auto ev = std::make_shared<std::string>(event);
  auto p = std::make_shared<Json>(payload);
  post_main([this, l, ev, p] {
    // An unknown label is passed over in silence.
    if (ViewRec* r = impl_->rec(*l)) impl_->deliver_event(r, *ev, *p);
  });
}

// May be called from any thread. The callback runs on the thread that emits, and one registered
// twice is called twice.
void App::listen_native(std::string window_label, std::string event,
                        std::function<void(const Json&)> callback) {
  std::lock_guard<std::mutex> l(impl_->listeners_mutex);
  impl_->native_listeners.emplace_back(std::move(window_label), std::move(event),
                                       std::move(callback));
}

void App::exit(int status) {
  // Stored before the quit is posted, because run reads it as soon as the loop ends.
  impl_->exit_status.store(status);
  // Before build has made the application there is no loop to stop, so the process ends at once.
  if (!impl_->gapp) _exit(status);
  post_main([this] {
    // The windows vanish at once, while the rest of the shutdown may take longer.
    for (auto& [l, r] : impl_->views) gtk_widget_hide(r->window);
    // Ends the loop without closing the windows one by one, so their close listeners are not asked
    // and cannot refuse.
    g_application_quit(G_APPLICATION(impl_->gapp));
  });
}

void App::restart() {
  // Set before exit, so that run finds it when the loop ends and starts the program again.
  impl_->restart.store(true);
  exit(0);
}

std::vector<std::string> App::plugin_names() const {
  std::vector<std::string> out;
  for (const auto& p : impl_->plugins) out.push_back(p.name);
  return out;
}

bool App::has_plugin(std::string_view name) const {
  for (const auto& p : impl_->plugins)
    if (p.name == name) return true;
  return false;
}

Result<std::string> App::resource_dir() const {
  char buf[4096];
  // readlink writes no terminator, so one byte is kept free for the zero set below.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Err("the executable's path is unknown");
  buf[n] = 0;
  return std::filesystem::path(buf).parent_path().string();
}

// ---------------------------------------------------------------------------------------------
// Window operations

void Window::show() const {
  // Like most methods here it returns before the work is done, and does nothing when the window
  // has closed meanwhile.
  post_main([app = app_, l = label_] {
    if (ViewRec* r = app->impl().rec(l)) {
      gtk_widget_show(r->window);
    }
  });
}
void Window::hide() const {
  post_main([app = app_, l = label_] {
    if (ViewRec* r = app->impl().rec(l)) gtk_widget_hide(r->window);
  });
}
void Window::unminimize() const {
  post_main([app = app_, l = label_] {
    if (ViewRec* r = app->impl().rec(l)) gtk_window_deiconify(GTK_WINDOW(r->window));
  });
}
void Window::close() const {
  post_main([app = app_, l = label_] {
    // Destroys the window directly, so the close listener is not asked. on_window_destroy then
    // removes its record.
    if (ViewRec* r = app->impl().rec(l)) gtk_widget_destroy(r->window);
  });
}

void Window::navigate(const std::string& url) const {
  post_main([app = app_, l = label_, url] {
    if (ViewRec* r = app->impl().rec(l)) webkit_web_view_load_uri(r->view, url.c_str());
  });
}

void Window::set_title(const std::string& title) const {
  post_main([app = app_, l = label_, title] {
    if (ViewRec* r = app->impl().rec(l)) gtk_window_set_title(GTK_WINDOW(r->window), title.c_str());
  });
}

void Window::focus() const {
  post_main([app = app_, l = label_] {
    ViewRec* r = app->impl().rec(l);
    // gtk_window_present would also show a hidden window, so focusing one is skipped.
    if (!r || !gtk_widget_get_visible(r->window)) return;
    gtk_window_present(GTK_WINDOW(r->window));
  });
}
void Window::leave_fullscreen() const {
  post_main([app = app_, l = label_] {
    if (ViewRec* r = app->impl().rec(l)) gtk_window_unfullscreen(GTK_WINDOW(r->window));
  });
}
Result<bool> Window::is_visible() const {
  auto r = run_on_main_sync([app = app_, l = label_]() -> Result<bool> {
    // A closed window is an error and not false, so that callers can tell it from a hidden one.
    ViewRec* r = app->impl().rec(l);
    if (!r) return Err("the window is gone");
    return static_cast<bool>(gtk_widget_get_visible(r->window));
  });
  if (!r) return Err(r.error());
  return *r;
}
Result<bool> Window::is_fullscreen() const {
  auto r = run_on_main_sync([app = app_, l = label_]() -> Result<bool> {
    ViewRec* r = app->impl().rec(l);
    if (!r) return Err("the window is gone");
    // The state last reported by the window manager. Right after leave_fullscreen it may still be
    // true.
    return r->fullscreen;
  });
  if (!r) return Err(r.error());
  return *r;
}
// Replaces an earlier listener. It is called on the main thread when the user closes the window,
// and returning true keeps the window open.
void Window::on_close_requested(std::function<bool()> listener) const {
  auto shared = std::make_shared<std::function<bool()>>(std::move(listener));
  post_main([app = app_, l = label_, shared] {
    if (ViewRec* r = app->impl().rec(l)) r->close_listener = *shared;
  });
}

// ---------------------------------------------------------------------------------------------
// ShellHandle

void ShellHandle::emit(std::string_view event, const Json& payload) { app_->emit(event, payload); }
void ShellHandle::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  app_->emit_to(label, event, payload);
}
// focus has to come last, as it passes over a window that is not visible yet.
void ShellHandle::show_main_window() {
  Window w(app_, "main");
  w.show();
  w.unminimize();
  w.focus();
}

}  // namespace orvanta::shell

// ---------------------------------------------------------------------------------------------
// Built-in operations of the core groups. Window operations act on the window named by the
// "label" argument, or on the caller's own window.

namespace orvanta::shell {
namespace {

// The remote pages of import windows may emit only these, and only to native listeners.
constexpr std::string_view kImportEvents[] = {"web-page-extract", "web-page-challenge",
                                              "quizlet-text", "quizlet-challenge"};

// A missing key, a value of another type and arguments that are no object give the fallback, so
// operations need no checks of their own against exceptions.
std::string arg_text(const Json& args, const char* key, std::string fallback = {}) {
  if (args.is_object() && args.contains(key) && args[key].is_string())
    return args[key].get<std::string>();
  return fallback;
}

// Maps a directory name to its path. An error stands for an unknown name or for a directory this
// desktop does not have.
Result<std::filesystem::path> base_directory(const std::string& name, const std::string& id) {
  namespace fs = std::filesystem;
  auto special = [](GUserDirectory d) -> Result<fs::path> {
    const char* p = g_get_user_special_dir(d);
    if (!p || !*p) return Err("this desktop has no such directory");
    return fs::path(p);
  };
  auto plain = [](const char* p) -> Result<fs::path> {
    if (!p || !*p) return Err("this desktop has no such directory");
    return fs::path(p);
  };
  // Passes an error through unchanged, so the callers below need no check between the two steps.
  auto join = [](Result<fs::path> r, const fs::path& tail) -> Result<fs::path> {
    if (!r) return r;
    return *r / tail;
  };
  fs::path home = home_dir();
  // The starting value is the error for a name that matches none of the branches.
  Result<fs::path> out = Err("unknown base directory " + name);
  if (name == "audio")
    out = special(G_USER_DIRECTORY_MUSIC);
  else if (name == "cache")
    out = plain(g_get_user_cache_dir());
  else if (name == "config")
    out = plain(g_get_user_config_dir());
  else if (name == "data" || name == "localData")
    out = plain(g_get_user_data_dir());
  else if (name == "desktop")
    out = special(G_USER_DIRECTORY_DESKTOP);
  else if (name == "document")
    out = special(G_USER_DIRECTORY_DOCUMENTS);
  else if (name == "download")
    out = special(G_USER_DIRECTORY_DOWNLOAD);
  else if (name == "picture")
    out = special(G_USER_DIRECTORY_PICTURES);
  else if (name == "public")
    out = special(G_USER_DIRECTORY_PUBLIC_SHARE);
  else if (name == "template")
    out = special(G_USER_DIRECTORY_TEMPLATES);
  else if (name == "video")
    out = special(G_USER_DIRECTORY_VIDEOS);
  else if (name == "home")
    out =
        home.empty() ? Result<fs::path>(Err("there is no home directory")) : Result<fs::path>(home);
  else if (name == "temp")
    out = plain(g_get_tmp_dir());
  else if (name == "runtime") {
    // Only an absolute path is accepted, and there is no substitute when the variable is unset.
    const char* r = std::getenv("XDG_RUNTIME_DIR");
    out = r && *r == '/' ? Result<fs::path>(fs::path(r))
                         : Result<fs::path>(Err("there is no runtime directory"));
  } else if (name == "font")
    out = join(plain(g_get_user_data_dir()), "fonts");
  else if (name == "executable")
    out = home.empty() ? Result<fs::path>(Err("there is no home directory"))
                       : Result<fs::path>(home / ".local/bin");
  else if (name == "resource") {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
      buf[n] = 0;
      out = fs::path(buf).parent_path();
    } else {
      out = Err("the executable's path is unknown");
    }
  } else if (name == "appConfig")
    out = join(plain(g_get_user_config_dir()), id);
  else if (name == "appData" || name == "appLocalData")
    out = join(plain(g_get_user_data_dir()), id);
  else if (name == "appCache")
    out = join(plain(g_get_user_cache_dir()), id);
  else if (name == "appLog")
    out = join(plain(g_get_user_data_dir()), fs::path(id) / "logs");
  // Replaces the helpers' general message by one that names the directory. It compares the text,
  // so the wording must stay the same in the two lambdas above.
  if (!out && out.error() == "this desktop has no such directory")
    return Err("the base directory " + name + " is not available");
  return out;
}

}  // namespace

void App::Impl::register_builtin_operations() {
  auto& ops = operations;
  // Makes an operation that answers with a value fixed at registration.
  auto value = [](Json v) {
    return [v](const OpCall&, OpReply reply) { reply(CommandResult(v)); };
  };
  const auto& cfg = app->ctx_.config;
  ops["plugin:app|name"] = value(cfg.product_name);
  ops["plugin:app|version"] = value(cfg.version);
  ops["plugin:app|identifier"] = value(cfg.identifier);
  ops["plugin:app|shell_version"] = value(OV_SHELL_VERSION);
  ops["plugin:app|supports_multiple_windows"] = value(true);
  ops["plugin:app|bundle_type"] = [](const OpCall&, OpReply reply) {
    const char* appimage = std::getenv("APPIMAGE");
    reply(CommandResult(appimage && *appimage ? Json("appimage") : Json(nullptr)));
  };
  // These two do nothing; they answer null so that a page calling them gets its promise resolved.
  ops["plugin:app|register_listener"] = value(nullptr);
  ops["plugin:app|remove_listener"] = value(nullptr);

  ops["plugin:event|listen"] = [this](const OpCall& c, OpReply reply) {
    std::string event = arg_text(c.args, "event");
    if (event.empty()) return reply(CommandResult::error("an event name is required"));
    ViewRec* r = rec(c.webview_label);
    if (!r) return reply(CommandResult::error("webview not found"));
    // A count and not a flag: when a page listens twice to one event, it still gets the event
    // after one unlisten and loses it after the second.
    ++r->listened[event];
    reply(CommandResult());
  };
  ops["plugin:event|unlisten"] = [this](const OpCall& c, OpReply reply) {
    std::string event = arg_text(c.args, "event");
    if (event.empty()) return reply(CommandResult::error("an event name is required"));
    ViewRec* r = rec(c.webview_label);
    if (!r) return reply(CommandResult::error("webview not found"));
    auto it = r->listened.find(event);
    // An unlisten without a matching listen is ignored and still answered as a success.
    if (it != r->listened.end() && --it->second <= 0) r->listened.erase(it);
    reply(CommandResult());
  };
  ops["plugin:event|emit"] = [this](const OpCall& c, OpReply reply) {
    std::string event = arg_text(c.args, "event");
    if (event.empty()) return reply(CommandResult::error("an event name is required"));
    // A missing payload is sent as null.
    Json payload = c.args.is_object() && c.args.contains("payload") ? c.args["payload"] : Json();
    // A page from outside can emit just the four import events, and they reach only native
    // listeners of its own window, not other pages.
    if (!c.origin.local) {
      bool import_event = false;
      for (auto e : kImportEvents) import_event |= e == event;
      if (!import_event) return reply(CommandResult::error("event " + event + " is not allowed"));
      notify_native(c.window_label, event, payload);
      return reply(CommandResult());
    }
    // Native listeners run first, within this call; the pages get the event in a later turn of the
    // main loop.
    notify_native(c.window_label, event, payload);
    app->emit(event, payload);
    reply(CommandResult());
  };
  ops["plugin:event|emit_to"] = [this](const OpCall& c, OpReply reply) {
    std::string event = arg_text(c.args, "event");
    std::string target = arg_text(c.args, "target");
    if (event.empty() || target.empty())
      return reply(CommandResult::error("an event name and a target are required"));
    Json payload = c.args.is_object() && c.args.contains("payload") ? c.args["payload"] : Json();
    // Here the target's label selects the native listeners, not the caller's.
    notify_native(target, event, payload);
    app->emit_to(target, event, payload);
    reply(CommandResult());
  };

  // Wraps a function on a record into an operation: it finds the window by "label" or takes the
  // caller's, and sends back the returned JSON. Functions that only act return null.
  auto window_op = [this](std::function<Json(ViewRec*)> fn) {
    return [this, fn](const OpCall& c, OpReply reply) {
      ViewRec* r = rec(arg_text(c.args, "label", c.window_label));
      if (!r) return reply(CommandResult::error("window not found"));
      reply(CommandResult(fn(r)));
    };
  };
  auto flag = [](bool b) { return Json(b); };
  ops["plugin:window|show"] = window_op([](ViewRec* r) {
    gtk_widget_show(r->window);
    return Json();
  });
  ops["plugin:window|set_focus"] = window_op([](ViewRec* r) {
    if (gtk_widget_get_visible(r->window)) gtk_window_present(GTK_WINDOW(r->window));
    return Json();
  });
  ops["plugin:window|is_visible"] =
      window_op([flag](ViewRec* r) { return flag(gtk_widget_get_visible(r->window)); });
  ops["plugin:window|is_fullscreen"] =
      window_op([flag](ViewRec* r) { return flag(r->fullscreen); });
  ops["plugin:window|is_minimized"] = window_op([flag](ViewRec* r) { return flag(r->minimized); });
  ops["plugin:window|is_maximized"] = window_op(
      [flag](ViewRec* r) { return flag(gtk_window_is_maximized(GTK_WINDOW(r->window))); });
  ops["plugin:window|is_focused"] =
      window_op([flag](ViewRec* r) { return flag(gtk_window_is_active(GTK_WINDOW(r->window))); });
  ops["plugin:window|is_decorated"] = window_op(
      [flag](ViewRec* r) { return flag(gtk_window_get_decorated(GTK_WINDOW(r->window))); });
  ops["plugin:window|is_resizable"] = window_op(
      [flag](ViewRec* r) { return flag(gtk_window_get_resizable(GTK_WINDOW(r->window))); });
  ops["plugin:window|is_closable"] = window_op(
      [flag](ViewRec* r) { return flag(gtk_window_get_deletable(GTK_WINDOW(r->window))); });
  // GTK has no switch of its own for this, so a window that can be resized counts as one that can
  // be maximized.
  ops["plugin:window|is_maximizable"] = window_op(
      [flag](ViewRec* r) { return flag(gtk_window_get_resizable(GTK_WINDOW(r->window))); });
  // Window managers offer minimising for normal windows, not for dialogs and utility windows.
  ops["plugin:window|is_minimizable"] = window_op([flag](ViewRec* r) {
    return flag(gtk_window_get_type_hint(GTK_WINDOW(r->window)) == GDK_WINDOW_TYPE_HINT_NORMAL);
  });
  ops["plugin:window|is_enabled"] =
      window_op([flag](ViewRec* r) { return flag(gtk_widget_get_sensitive(r->window)); });
  ops["plugin:window|is_always_on_top"] = window_op([flag](ViewRec* r) { return flag(r->above); });
  ops["plugin:window|title"] =
      window_op([](ViewRec* r) { return Json(gtk_window_get_title(GTK_WINDOW(r->window)) ?: ""); });
  ops["plugin:window|scale_factor"] =
      window_op([](ViewRec* r) { return Json(gtk_widget_get_scale_factor(r->window)); });
  // GTK sizes are logical: 800 by 600 at scale 2 is answered as 1600 by 1200.
  auto size_json = [](int w, int h, int scale) {
    return Json{{"width", w * scale}, {"height", h * scale}};
  };
  // Inner: the window's content area; outer: with the frame the window manager draws around it.
  ops["plugin:window|inner_size"] = window_op([size_json](ViewRec* r) {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(r->window), &w, &h);
    return size_json(w, h, gtk_widget_get_scale_factor(r->window));
  });
  // A window that is not realized has no GdkWindow, and the frame stays all zero.
  auto frame = [](ViewRec* r) {
    GdkRectangle f{0, 0, 0, 0};
    if (GdkWindow* gw = gtk_widget_get_window(r->window)) gdk_window_get_frame_extents(gw, &f);
    return f;
  };
  ops["plugin:window|outer_size"] = window_op([size_json, frame](ViewRec* r) {
    GdkRectangle f = frame(r);
    return size_json(f.width, f.height, gtk_widget_get_scale_factor(r->window));
  });
  ops["plugin:window|inner_position"] = window_op([](ViewRec* r) {
    int x = 0, y = 0;
    // The origin is that of the content on the screen, without the frame; outer_position starts at
    // the frame.
    if (GdkWindow* gw = gtk_widget_get_window(r->window)) gdk_window_get_origin(gw, &x, &y);
    int s = gtk_widget_get_scale_factor(r->window);
    return Json{{"x", x * s}, {"y", y * s}};
  });
  ops["plugin:window|outer_position"] = window_op([frame](ViewRec* r) {
    GdkRectangle f = frame(r);
    int s = gtk_widget_get_scale_factor(r->window);
    return Json{{"x", f.x * s}, {"y", f.y * s}};
  });
  // Answers for the whole app, as the setting is not kept per window; the label still has to name
  // an existing one.
  ops["plugin:window|theme"] = window_op([](ViewRec*) {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return Json(dark ? "dark" : "light");
  });
  ops["plugin:window|internal_toggle_maximize"] = window_op([](ViewRec* r) {
    if (gtk_window_is_maximized(GTK_WINDOW(r->window)))
      gtk_window_unmaximize(GTK_WINDOW(r->window));
    else
      gtk_window_maximize(GTK_WINDOW(r->window));
    return Json();
  });
  ops["plugin:window|get_all_windows"] = [this](const OpCall&, OpReply reply) {
    Json out = Json::array();
    for (auto& [l, r] : views) out.push_back(r->window_label);
    reply(CommandResult(out));
  };
  ops["plugin:webview|get_all_webviews"] = [this](const OpCall&, OpReply reply) {
    Json out = Json::array();
    for (auto& [l, r] : views)
      out.push_back(Json{{"label", r->label}, {"windowLabel", r->window_label}});
    reply(CommandResult(out));
  };
  ops["plugin:webview|internal_toggle_devtools"] = [this](const OpCall& c, OpReply reply) {
    ViewRec* r = rec(c.webview_label);
    if (!r) return reply(CommandResult::error("webview not found"));
    WebKitSettings* s = webkit_web_view_get_settings(r->view);
    // The switch was set by create_window, from the window's settings or the kind of build.
    if (!webkit_settings_get_enable_developer_extras(s))
      return reply(CommandResult::error("developer tools are off in this build"));
    webkit_web_inspector_show(webkit_web_view_get_inspector(r->view));
    reply(CommandResult());
  };

  namespace fs = std::filesystem;
  // Wraps a function on a path. The ones below work on the text alone and do not look at the disk;
  // a missing "path" counts as an empty one.
  auto path_op = [](std::function<Json(const fs::path&)> fn) {
    return [fn](const OpCall& c, OpReply reply) {
      reply(CommandResult(fn(fs::path(arg_text(c.args, "path")))));
    };
  };
  ops["plugin:path|basename"] =
      path_op([](const fs::path& p) { return Json(p.filename().string()); });
  ops["plugin:path|dirname"] =
      path_op([](const fs::path& p) { return Json(p.parent_path().string()); });
  // The leading dot is cut: "a.tar.gz" gives "gz" and "Makefile" gives an empty string.
  ops["plugin:path|extname"] = path_op([](const fs::path& p) {
    std::string e = p.extension().string();
    return Json(e.empty() ? e : e.substr(1));
  });
  ops["plugin:path|is_absolute"] = path_op([](const fs::path& p) { return Json(p.is_absolute()); });
  ops["plugin:path|normalize"] =
      path_op([](const fs::path& p) { return Json(p.lexically_normal().string()); });
  // Like a shell's cd through each part in turn, from the working directory.
  ops["plugin:path|resolve"] = [](const OpCall& c, OpReply reply) {
    std::error_code ec;
    // An absolute part replaces what came before it: from "/home/u", the parts "a", "/etc" and "b"
    // give "/etc/b". Empty parts and parts that are not text are skipped.
    fs::path out = fs::current_path(ec);
    if (c.args.is_object() && c.args.contains("paths") && c.args["paths"].is_array())
      for (const auto& part : c.args["paths"])
        if (part.is_string() && !part.get<std::string>().empty()) out /= part.get<std::string>();
    // Normalising keeps a slash at the end, which is then cut off; the root "/" itself is left.
    std::string text = out.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    reply(CommandResult(Json(text)));
  };
  // Base directories by name, from the XDG rules; "app…" ones end in the app's identifier.
  ops["plugin:path|resolve_directory"] = [this](const OpCall& c, OpReply reply) {
    std::string name = arg_text(c.args, "directory");
    auto base = base_directory(name, app->ctx_.config.identifier);
    if (!base) return reply(CommandResult::error(base.error()));
    fs::path out = *base;
    std::string rest = arg_text(c.args, "path");
    if (!rest.empty()) {
      fs::path p(rest);
      // Appending an absolute path would replace the base, so it is refused. ".." is refused as a
      // whole part, so a name such as "a..b" still passes. An empty "path" gives the base itself.
      if (p.is_absolute())
        return reply(CommandResult::error("the path must be relative to the directory"));
      for (const auto& part : p)
        if (part == "..")
          return reply(CommandResult::error("the path must stay inside the directory"));
      out /= p;
    }
    reply(CommandResult(Json(out.lexically_normal().string())));
  };
  // Unlike resolve it starts from nothing and does not normalise: "a" and "../b" give "a/../b".
  ops["plugin:path|join"] = [](const OpCall& c, OpReply reply) {
    fs::path out;
    if (c.args.is_object() && c.args.contains("paths") && c.args["paths"].is_array())
      for (const auto& part : c.args["paths"])
        if (part.is_string()) out /= part.get<std::string>();
    reply(CommandResult(Json(out.string())));
  };

  // Lookups for the operations registered elsewhere. They read views, so they may be called on the
  // main thread only, and they give null for an unknown label.
  ShellWindows windows;
  windows.window = [this](const std::string& l) -> GtkWidget* {
    ViewRec* r = rec(l);
    return r ? r->window : nullptr;
  };
  windows.view = [this](const std::string& l) -> WebKitWebView* {
    ViewRec* r = rec(l);
    return r ? r->view : nullptr;
  };
  windows.menu_box = [this](const std::string& l) -> GtkBox* {
    ViewRec* r = rec(l);
    return r && r->box ? GTK_BOX(r->box) : nullptr;
  };
  windows.labels = [this] {
    std::vector<std::string> out;
    for (auto& [l, r] : views) out.push_back(l);
    return out;
  };
  // When none of the windows is active, for instance because another program has the focus, "main"
  // is the answer.
  windows.focused_label = [this]() -> std::string {
    for (auto& [l, r] : views)
      if (gtk_window_is_active(GTK_WINDOW(r->window))) return l;
    return "main";
  };
  // These come last here, so they would replace an operation above that has the same key; the
  // plugins' own follow later, in build.
  register_resource_operations(*app, windows, ops);
  register_screen_operations(windows, ops);
}

// ---------------------------------------------------------------------------------------------
// Tray

}  // namespace orvanta::shell

#include <libayatana-appindicator/app-indicator.h>

namespace orvanta::shell {
namespace {
// Ties a menu item to its id. One is made per item and deleted when the item's signal connection
// goes.
struct TrayItemBinding {
  App::Impl* impl;
  std::string id;
};
void on_tray_item(GtkMenuItem*, gpointer data) {
  auto* b = static_cast<TrayItemBinding*>(data);
  if (b->impl->tray_handler) b->impl->tray_handler(*b->impl->app, b->id);
}
}  // namespace

// Waits for the main thread, where the menu and the indicator are made. A file that cannot be
// written is no error here, as the icon is then shown by name.
Status App::build_tray(TrayConfig tray) {
  auto r = run_on_main_sync([this, tray = std::move(tray)]() mutable -> Status {
    namespace fs = std::filesystem;
    // Four bytes per pixel: 32 by 32 needs 4096. The pixbuf below reads the buffer by these
    // measures, so a shorter one must not get that far.
    if (tray.icon_rgba.size() != static_cast<size_t>(tray.width * tray.height * 4))
      return Err("the tray icon image has the wrong size");
    // The indicator takes its image from a file; when that file cannot be written the
    // installed icon is shown by name, and the app runs on.
    std::string icon_name = "tray-icon";
    fs::path dir;
    {
      // The uninstall clean-up removes it from the same place.
      dir = tray_icon_dir();
      // Stays empty as long as the steps succeed; its text is both the reason for the log and the
      // sign to fall back.
      std::string why;
      if (auto s = create_private_dirs(dir); !s) {
        why = s.error();
      } else {
        // Borrows the pixels from tray, which outlives it, so it gets no function to free them.
        GdkPixbuf* pb =
            gdk_pixbuf_new_from_data(tray.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, tray.width,
                                     tray.height, tray.width * 4, nullptr, nullptr);
        GError* err = nullptr;
        fs::path file = dir / "tray-icon.png";
        if (!gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr))
          why = err ? err->message : "cannot write the tray icon";
        if (err) g_error_free(err);
        g_object_unref(pb);
      }
      if (!why.empty()) {
        logf("shell", "tray icon file unavailable ({}); showing the icon {} by name", why,
             ctx_.config.identifier);
        // With dir empty, no search path is set below, and the name is looked up among the
        // installed icons.
        icon_name = ctx_.config.identifier;
        dir.clear();
      }
    }
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : tray.menu) {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.label.c_str());
      if (!mi) return Err("cannot create the menu item " + item.id);
      gtk_widget_set_sensitive(mi, item.enabled);
      // The last function deletes the binding together with the signal connection, so an item
      // leaves nothing behind when its menu is destroyed.
      g_signal_connect_data(
          mi, "activate", G_CALLBACK(on_tray_item), new TrayItemBinding{impl_.get(), item.id},
          [](gpointer p, GClosure*) { delete static_cast<TrayItemBinding*>(p); }, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_widget_show_all(menu);
    AppIndicator* ind = app_indicator_new(ctx_.config.identifier.c_str(), icon_name.c_str(),
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!ind) return Err("cannot create the tray icon");
    // The indicator finds tray-icon.png through its name and this folder.
    if (!dir.empty()) app_indicator_set_icon_theme_path(ind, dir.c_str());
    app_indicator_set_icon_full(ind, icon_name.c_str(), tray.tooltip.c_str());
    app_indicator_set_title(ind, tray.tooltip.c_str());
    app_indicator_set_menu(ind, GTK_MENU(menu));
    // Set active last, when the icon, title and menu are in place.
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
    impl_->tray = G_OBJECT(ind);
    impl_->tray_menu = menu;
    // Menu clicks arrive through the main loop, which does not run until this task has returned,
    // so the handler is in place before the first one.
    impl_->tray_handler = std::move(tray.on_menu_event);
    return {};
  });
  if (!r) return Err(r.error());
  return *r;
}

}  // namespace orvanta::shell
