// The IPC bridge: messages from the pages read and checked off the main thread, calls handed to
// the command table or to the window-shell operations, and the answers sent back to the page.
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/core/base64.h"
#include "app/core/log.h"
#include "app/shell/app_impl.h"
#include "app/shell/ipc_message.h"
#include "app/shell/main_thread.h"

namespace orvanta::shell {

std::string json_text(const Json& j) {
  return j.dump(-1, ' ', true, Json::error_handler_t::replace);
}

bool ipc_tracing() {
  static const bool on = [] {
    const char* v = std::getenv("OV_IPC_TRACE");
    return v && *v && std::string_view(v) != "0";
  }();
  return on;
}

namespace {

// A value of the page's as script. A large one goes as its JSON text read by JSON.parse: the
// page's engine compiles a literal of thousands of elements (a manual's page sizes) several times
// slower than its JSON reader reads the same text. The text is ASCII JSON, so within single
// quotes only backslashes and single quotes need escapes.
std::string answer_value_script(std::string json) {
  constexpr std::size_t kParsedFrom = 8 << 10;
  if (json.size() < kParsedFrom) return json;
  std::string out = "JSON.parse('";
  out.reserve(json.size() + json.size() / 16 + 16);
  for (char c : json) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += "')";
  return out;
}

// OV_IPC_TRACE=1 writes one line per IPC answer. Values are shown only for the shell's own
// operations and the shell commands, whose answers hold nothing secret.
void trace_answer(const std::string& name, const CommandResult& r) {
  if (!ipc_tracing()) return;
  static const std::string_view kShown[] = {"init_api", "device_id", "speech_capture_supported",
                                            "auto_import_open_privacy_settings"};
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
  void post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(m_);
      q_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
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
        cv_.wait(l, [this] { return !q_.empty(); });
        fn = std::move(q_.front());
        q_.pop_front();
      }
      try {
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

void evaluate(ViewRec* r, const std::string& script) {
  webkit_web_view_evaluate_javascript(r->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

std::optional<std::string> MessagePieces::add(std::uint64_t view_id, std::string piece) {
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
  if (!id || !index || !count || *count < 2 || *count > kMaxPieces || *index >= *count)
    return piece;
  std::lock_guard<std::mutex> l(m_);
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
  if (a.parts.size() != *count || a.parts[*index]) return std::nullopt;
  a.parts[*index] = std::string(rest);
  if (++a.have < *count) return std::nullopt;
  std::size_t size = 0;
  for (const auto& p : a.parts) size += p->size();
  std::string whole;
  whole.reserve(size);
  for (const auto& p : a.parts) whole += *p;
  open_.erase(it);
  return whole;
}

void App::Impl::queue_answer(std::uint64_t view_id, std::string script) {
  std::string& q = queued_answers[view_id];
  if (!q.empty()) q += ';';
  q += script;
  if (q.size() >= kAnswersAtOnce) return send_answers(view_id);
  if (answers_source) return;
  answers_source = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer self) -> gboolean {
        auto* impl = static_cast<App::Impl*>(self);
        impl->answers_source = 0;
        while (!impl->queued_answers.empty())
          impl->send_answers(impl->queued_answers.begin()->first);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void App::Impl::send_answers(std::uint64_t view_id) {
  auto q = queued_answers.find(view_id);
  if (q == queued_answers.end()) return;
  std::string script = std::move(q->second);
  queued_answers.erase(q);
  auto it = by_id.find(view_id);
  if (it != by_id.end()) evaluate(it->second, script);
}

void App::Impl::eval(ViewRec* r, const std::string& script) {
  send_answers(r->id);
  evaluate(r, script);
}

std::function<void(CommandResult)> App::Impl::make_reply(std::uint64_t view_id, std::string call_id,
                                                         std::string name) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  return [this, view_id, call_id = std::move(call_id), name = std::move(name),
          answered](CommandResult r) {
    if (answered->exchange(true)) return;
    trace_answer(name, r);
    std::string script =
        "window.__ORVANTA_IPC__&&window.__ORVANTA_IPC__.reply(" + json_text(Json(call_id)) + ",";
    if (r.is_error()) {
      script += "false," + json_text(Json(r.error_text())) + ",false)";
    } else if (r.is_bytes()) {
      script += "true," +
                json_text(Json(base64_encode(std::string_view(
                    reinterpret_cast<const char*>(r.raw().data()), r.raw().size())))) +
                ",true)";
    } else {
      script += "true," + answer_value_script(r.to_json_text(/*ascii=*/true)) + ",false)";
    }
    post_main([this, view_id, script = std::move(script)]() mutable {
      queue_answer(view_id, std::move(script));
    });
  };
}

// Runs on the IPC executor: parsing a large message and running a command never hold the
// window; only the window-shell operations go back to the main thread.
void App::Impl::handle_ipc(const IpcSource& src, std::string_view text) {
  IpcMessage msg = read_ipc_message(text);
  if (!msg.ok()) {
    logf("ipc", "a message from {} was refused: {}", src.webview_label, msg.error);
    if (msg.id) make_reply(src.view_id, *msg.id, "<unreadable>")(CommandResult::error(msg.error));
    return;
  }
  const std::string& name = msg.cmd;
  auto reply = make_reply(src.view_id, *msg.id, name);
  const CallerOrigin& origin = src.origin;

  const bool is_op = name.rfind("plugin:", 0) == 0;
  const auto& access = app->ctx_.access;
  const bool needs_grant = is_op || !origin.local || (access && access->app_commands_need_grant());
  if (needs_grant) {
    bool admitted =
        access ? access->admit(name, src.window_label, src.webview_label, origin) : origin.local;
    if (!admitted) {
      reply(CommandResult::error(not_allowed_text(name)));
      return;
    }
  }

  if (is_op) {
    auto args = msg.json ? msg.json : std::make_shared<const Json>(nullptr);
    post_main([this, src, name, args, reply] {
      auto it = by_id.find(src.view_id);
      if (it == by_id.end()) return reply(CommandResult::error("the window is gone"));
      dispatch_operation(it->second, name, src.origin, *args, reply);
    });
    return;
  }
  if (!invoke) {
    reply(CommandResult::error("Command " + name + " not found"));
    return;
  }
  IpcInvoke inv{app->handle_, src.window_label,    src.webview_label,
                name,         std::move(msg.json), std::move(msg.bytes),
                reply};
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
  try {
    it->second(call, reply);
  } catch (const std::exception& e) {
    reply(CommandResult::error(e.what()));
  }
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  App::Impl* impl = nullptr;
  ViewRec* r = tagged_view(G_OBJECT(data), impl);
  if (!r) return;
  JSCValue* v = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(v)) {
    // Without text there is no call id to answer; the page's own bridge never sends this.
    logf("ipc", "a message from {} was refused: it is not text", r->label);
    return;
  }
  IpcSource src{r->id, r->window_label, r->label, {}};
  const char* uri = webkit_web_view_get_uri(r->view);
  src.origin.local = uri && is_app_origin_url(uri);
  if (!src.origin.local) src.origin.url = uri ? uri : "";
  // The page's bridge sends long messages in pieces of at most 256 Ki characters, so this
  // conversion stays short; everything else happens on the executor.
  char* s = jsc_value_to_string(v);
  auto text = std::make_shared<std::string>(s ? s : "");
  g_free(s);
  IpcExecutor::get().post([impl, src = std::move(src), text]() mutable {
    if (!text->empty() && (*text)[0] == '#') {
      if (auto whole = impl->pieces.add(src.view_id, std::move(*text)))
        impl->handle_ipc(src, *whole);
      return;
    }
    for (std::string_view message : split_ipc_batch(*text)) impl->handle_ipc(src, message);
  });
}
}  // namespace orvanta::shell
