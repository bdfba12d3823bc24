#include "app/calls/call_socket.h"

#include <libsoup/soup.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/api/request_helpers.h"

namespace orvanta::calls {
namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// One connection with its thread, its context and its outgoing queue.
struct CallSocket {
  GMainContext* ctx = nullptr;
  std::shared_ptr<AppHandle> handle;

  std::mutex m;
  std::deque<std::string> queue;
  bool sender_dropped = false;  // the slot let go of it
  bool writer_done = false;     // the queue's receiving end is gone
  bool replaced = false;        // another socket took its place in the slot

  // Owned by the socket's thread.
  SoupWebsocketConnection* ws = nullptr;
  bool closed = false;
  bool too_big = false;  // this side closed because a message passed the incoming limit

  ~CallSocket() {
    if (ctx) g_main_context_unref(ctx);
  }
  void wake() { g_main_context_wakeup(ctx); }
};

// The sending end: dropping it closes the queue for the writer.
class CallSender {
 public:
  explicit CallSender(std::shared_ptr<CallSocket> s) : s_(std::move(s)) {}
  ~CallSender() {
    {
      std::lock_guard l(s_->m);
      s_->sender_dropped = true;
    }
    s_->wake();
  }
  CallSender(const CallSender&) = delete;
  CallSender& operator=(const CallSender&) = delete;
  Status send(std::string text) {
    {
      std::lock_guard l(s_->m);
      if (s_->writer_done) return Err("ws closed");
      s_->queue.push_back(std::move(text));
    }
    s_->wake();
    return {};
  }
  void mark_replaced() {
    std::lock_guard l(s_->m);
    s_->replaced = true;
  }

 private:
  std::shared_ptr<CallSocket> s_;
};

struct SocketSlot {
  std::mutex m;
  std::unique_ptr<CallSender> sender;
};
SocketSlot& socket_slot() {
  static SocketSlot s;
  return s;
}

// The writer, run on the socket's thread after every wake-up: everything queued goes out in
// order; the queue's end, or a failed send, closes the connection from this side.
void drain(CallSocket& s) {
  std::deque<std::string> batch;
  bool dropped;
  {
    std::lock_guard l(s.m);
    if (s.writer_done) return;
    batch.swap(s.queue);
    dropped = s.sender_dropped;
  }
  bool failed = false;
  for (const auto& text : batch) {
    if (!s.ws || soup_websocket_connection_get_state(s.ws) != SOUP_WEBSOCKET_STATE_OPEN) {
      failed = true;  // the text is dropped without a report
      break;
    }
    soup_websocket_connection_send_text(s.ws, text.c_str());
  }
  if (!failed && !dropped) return;
  {
    std::lock_guard l(s.m);
    if (!failed && !s.queue.empty()) return;  // more came meanwhile: the next wake-up sends it
    s.writer_done = true;
    s.queue.clear();
  }
  if (s.ws && soup_websocket_connection_get_state(s.ws) == SOUP_WEBSOCKET_STATE_OPEN)
    soup_websocket_connection_close(s.ws, SOUP_WEBSOCKET_CLOSE_NO_STATUS, nullptr);
}

void on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer user) {
  auto* s = static_cast<CallSocket*>(user);
  if (type != SOUP_WEBSOCKET_DATA_TEXT || !message) return;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(message, &size));
  if (s->handle) s->handle->emit("call-ws-message", Json(std::string(data ? data : "", size)));
}

void on_error(SoupWebsocketConnection*, GError* error, gpointer user) {
  auto* s = static_cast<CallSocket*>(user);
  if (error && error->domain == SOUP_WEBSOCKET_ERROR && error->code == SOUP_WEBSOCKET_CLOSE_TOO_BIG)
    s->too_big = true;
}

void on_closed(SoupWebsocketConnection* conn, gpointer user) {
  auto* s = static_cast<CallSocket*>(user);
  s->closed = true;
  // 1005 and 1006 never travel on the wire: they stand for a frame without a code and for a
  // connection that ended without a close frame. A message past the limit ends the call with
  // 1009 whatever the peer answers to this side's close.
  gushort code = soup_websocket_connection_get_close_code(conn);
  Json payload = s->too_big ? Json(SOUP_WEBSOCKET_CLOSE_TOO_BIG)
                 : (code == 0 || code == SOUP_WEBSOCKET_CLOSE_NO_STATUS ||
                    code == SOUP_WEBSOCKET_CLOSE_ABNORMAL)
                     ? Json(nullptr)
                     : Json(code);
  bool replaced;
  {
    std::lock_guard l(s->m);
    replaced = s->replaced;
  }
  // The event always speaks of the socket in the slot: a replaced one's end must not tear down
  // the live call.
  if (!replaced && s->handle) s->handle->emit("call-ws-closed", payload);
}

struct ConnectResult {
  SoupWebsocketConnection* ws = nullptr;
  std::string error;
  bool done = false;
};

void on_connected(GObject* source, GAsyncResult* res, gpointer user) {
  auto* r = static_cast<ConnectResult*>(user);
  GError* err = nullptr;
  r->ws = soup_session_websocket_connect_finish(SOUP_SESSION(source), res, &err);
  if (err) {
    r->error = err->message;
    g_error_free(err);
  } else if (!r->ws) {
    r->error = "the websocket handshake failed";
  }
  r->done = true;
}

// The socket's thread: connects, reports the outcome, then relays until the connection is closed
// and the writer has ended.
void run_socket(std::shared_ptr<CallSocket> s, std::string url, std::string bearer,
                std::promise<Status> connected) {
  g_main_context_push_thread_default(s->ctx);
  SoupSession* session = soup_session_new();
  SoupMessage* msg = soup_message_new("GET", url.c_str());
  if (!msg) {
    connected.set_value(Err("could not parse URI"));
  } else {
    soup_message_headers_append(soup_message_get_request_headers(msg), "Authorization",
                                bearer.c_str());
    ConnectResult r;
    soup_session_websocket_connect_async(session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT,
                                         nullptr, &on_connected, &r);
    while (!r.done) g_main_context_iteration(s->ctx, TRUE);
    if (!r.ws) {
      connected.set_value(Err(r.error));
    } else {
      s->ws = r.ws;
      // The service may send messages of up to 16 MiB (libsoup's own limit is 128 KiB).
      soup_websocket_connection_set_max_incoming_payload_size(s->ws, kCallMaxIncomingBytes);
      g_signal_connect(s->ws, "message", G_CALLBACK(&on_message), s.get());
      g_signal_connect(s->ws, "error", G_CALLBACK(&on_error), s.get());
      g_signal_connect(s->ws, "closed", G_CALLBACK(&on_closed), s.get());
      connected.set_value(Status{});
      for (;;) {
        drain(*s);
        bool writer_done;
        {
          std::lock_guard l(s->m);
          writer_done = s->writer_done;
        }
        if (s->closed && writer_done) break;
        // Once the peer is gone the writer lives on until its next send fails or its sender is
        // dropped; both wake this up.
        g_main_context_iteration(s->ctx, TRUE);
      }
      g_signal_handlers_disconnect_by_data(s->ws, s.get());
      g_object_unref(s->ws);
      s->ws = nullptr;
    }
    g_object_unref(msg);
  }
  soup_session_abort(session);
  g_object_unref(session);
  while (g_main_context_pending(s->ctx)) g_main_context_iteration(s->ctx, FALSE);
  g_main_context_pop_thread_default(s->ctx);
}

std::string base_without_final_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

struct Origin {
  std::string scheme, host;
  int port = -1;
};

std::optional<Origin> origin_of(const std::string& url, const char* plain, const char* tls) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::nullopt;
  Origin o;
  o.scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  o.host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  o.port = g_uri_get_port(uri);
  const bool has_user = g_uri_get_userinfo(uri) != nullptr;
  g_uri_unref(uri);
  if (has_user) return std::nullopt;
  for (auto& ch : o.scheme) ch = static_cast<char>(g_ascii_tolower(ch));
  for (auto& ch : o.host) ch = static_cast<char>(g_ascii_tolower(ch));
  if (o.port == -1) {
    if (o.scheme == plain) o.port = 80;
    if (o.scheme == tls) o.port = 443;
  }
  return o;
}

}  // namespace

Result<std::string> call_ws_url(const std::string& api_base, const CallWsTarget& t) {
  std::string base = base_without_final_slashes(api_base);
  std::string ws_base;
  if (base.starts_with("https://"))
    ws_base = "wss://" + base.substr(8);
  else if (base.starts_with("http://"))
    ws_base = "ws://" + base.substr(7);
  else
    return Err("the API base URL is not an http or https URL");
  const std::string& p = t.ws_path;
  if (p.empty() || p[0] != '/' || (p.size() > 1 && p[1] == '/'))
    return Err("invalid call websocket path: it must begin with a single \"/\"");
  for (unsigned char c : p)
    if (c == '\\' || c == '@' || c == '#' || is_control(c))
      return Err(
          "invalid call websocket path: it may not hold \"\\\", \"@\", \"#\" or control "
          "characters");

  std::vector<std::string> parts;
  if (!t.docs.empty()) {
    std::string docs = "docs=";
    for (std::size_t i = 0; i < t.docs.size(); ++i)
      docs += (i ? "," : "") + percent_encode_component(t.docs[i]);
    parts.push_back(std::move(docs));
  }
  if (t.lesson_plan_id && !t.lesson_plan_id->empty())
    parts.push_back("lessonPlanId=" + percent_encode_component(*t.lesson_plan_id));
  if (t.language && !t.language->empty())
    parts.push_back("language=" + percent_encode_component(*t.language));
  if (t.resume.value_or(false)) {
    parts.emplace_back("resume=1");
    if (t.slide) parts.push_back("slide=" + std::to_string(*t.slide));
  }
  std::string url = ws_base + p;
  for (std::size_t i = 0; i < parts.size(); ++i) url += (i ? "&" : "?") + parts[i];

  auto want = origin_of(base, "http", "https");
  auto got = origin_of(url, "ws", "wss");
  if (!want || !got || got->host != want->host || got->port != want->port ||
      (want->scheme == "http" ? "ws" : "wss") != got->scheme)
    return Err("the call websocket must go to the API base URL's own host");
  return url;
}

Status call_ws_connect(const std::string& url, const std::string& token,
                       std::shared_ptr<AppHandle> handle) {
  std::string bearer = "Bearer " + token;
  for (unsigned char c : bearer)
    if (is_control(c) && c != '\t') return Err("failed to parse header value");
  auto socket = std::make_shared<CallSocket>();
  socket->ctx = g_main_context_new();
  socket->handle = std::move(handle);
  std::promise<Status> connected;
  auto outcome = connected.get_future();
  std::thread(&run_socket, socket, url, std::move(bearer), std::move(connected)).detach();
  Status s = outcome.get();
  if (!s) return s;
  auto sender = std::make_unique<CallSender>(socket);
  std::unique_ptr<CallSender> old;
  {
    auto& slot = socket_slot();
    std::lock_guard l(slot.m);
    old = std::move(slot.sender);
    if (old) old->mark_replaced();
    slot.sender = std::move(sender);
  }
  return {};  // `old` goes here: the replaced socket closes on its own
}

Status call_ws_queue_text(std::string text) {
  auto& slot = socket_slot();
  std::lock_guard l(slot.m);
  if (!slot.sender) return Err("no active call socket");
  return slot.sender->send(std::move(text));
}

void call_ws_drop_sender() {
  std::unique_ptr<CallSender> sender;
  {
    auto& slot = socket_slot();
    std::lock_guard l(slot.m);
    sender = std::move(slot.sender);
  }
}

}  // namespace orvanta::calls
