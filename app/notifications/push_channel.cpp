/*
 * Keeps a websocket to the service open while a session is stored. run_push_loop takes the current
 * token and address, connect_and_read runs one connection on a GMainContext of its own until it
 * ends, and handle_push_frame turns each text frame into a dismiss event or a notification. The
 * callbacks share one Connection and run on the loop's own thread, so it has no lock. How long an
 * attempt lasted decides the wait before the next one.
 */
#include "app/notifications/push_channel.h"

#include <libsoup/soup.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "app/api/api_base.h"
#include "app/api/token_store.h"
#include "app/core/record_reader.h"
#include "app/notifications/messages.h"

namespace orvanta::notifications {
namespace {

// The delay is doubled before the sleep, so the first failed attempt waits 10 s; 5 s follows an
// attempt of 30 s or more.
constexpr std::uint32_t kFirstDelay = 5;
constexpr std::uint32_t kMaxDelay = 300;
constexpr std::chrono::seconds kSignedOutWait{15};

constexpr guint kSessionCheckMs = 200;

// Lives on the stack of connect_and_read and is handed to the callbacks as a raw pointer, so no
// callback may run after that block ends.
struct Connection {
  std::shared_ptr<AppHandle> handle;
  std::string token;  // the attempt's
  SoupWebsocketConnection* ws = nullptr;
  bool connect_done = false;
  bool closed = false;
  bool closing = false;
};

// Signed out, or another session (another account, renewed tokens) than the socket's.
bool session_changed(const std::string& token) {
  if (!refresh_token()) return true;
  auto now = access_token();
  return !now || *now != token;
}

// A socket never outlives the session it was opened for: nothing of an account is shown after
// its sign-out, and the next attempt connects with the new account's token.
gboolean check_session(gpointer user) {
  auto* c = static_cast<Connection*>(user);
  // The timer fires every 200 ms; the flag makes sure the close is asked for once.
  if (!c->closing && c->ws && session_changed(c->token)) {
    c->closing = true;
    soup_websocket_connection_close(c->ws, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
  }
  return G_SOURCE_CONTINUE;
}

void on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer user) {
  auto* c = static_cast<Connection*>(user);
  if (type != SOUP_WEBSOCKET_DATA_TEXT || !message) return;
  // A frame can arrive between two timer checks, so the session is compared again before anything
  // is shown.
  if (c->closing || session_changed(c->token)) return;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(message, &size));
  handle_push_frame(c->handle, std::string(data ? data : "", size));
}

void on_closed(SoupWebsocketConnection*, gpointer user) {
  static_cast<Connection*>(user)->closed = true;
}

void on_connected(GObject* source, GAsyncResult* res, gpointer user) {
  auto* c = static_cast<Connection*>(user);
  GError* err = nullptr;
  c->ws = soup_session_websocket_connect_finish(SOUP_SESSION(source), res, &err);
  if (err) g_error_free(err);
  // Set on failure too, with ws left null; otherwise the wait in connect_and_read would not end.
  c->connect_done = true;
}

// One attempt: connect, then read until the connection ends. Failures are not told apart.
void connect_and_read(const std::shared_ptr<AppHandle>& handle, const std::string& url,
                      const std::string& token) {
  if (!valid_header_value(token)) return;
  GMainContext* ctx = g_main_context_new();
  // libsoup runs its async work on the thread's default context, so this comes before the session
  // is made.
  g_main_context_push_thread_default(ctx);
  SoupSession* session = soup_session_new();
  // Null when the address cannot be parsed; the attempt then simply ends.
  SoupMessage* msg = soup_message_new("GET", url.c_str());
  if (msg) {
    std::string bearer = "Bearer " + token;
    soup_message_headers_append(soup_message_get_request_headers(msg), "Authorization",
                                bearer.c_str());
    Connection c;
    c.handle = handle;
    c.token = token;
    soup_session_websocket_connect_async(session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT,
                                         nullptr, &on_connected, &c);
    while (!c.connect_done) g_main_context_iteration(ctx, TRUE);
    if (c.ws) {
      gulong m = g_signal_connect(c.ws, "message", G_CALLBACK(&on_message), &c);
      gulong cl = g_signal_connect(c.ws, "closed", G_CALLBACK(&on_closed), &c);
      GSource* watch = g_timeout_source_new(kSessionCheckMs);
      g_source_set_callback(watch, &check_session, &c, nullptr);
      g_source_attach(watch, ctx);
      // The session may have changed during the connect, so it is checked now and not only at the
      // first tick.
      check_session(&c);
      while (!c.closed && soup_websocket_connection_get_state(c.ws) != SOUP_WEBSOCKET_STATE_CLOSED)
        g_main_context_iteration(ctx, TRUE);
      g_source_destroy(watch);
      g_source_unref(watch);
      // The handlers point at c, which is about to go out of scope.
      g_signal_handler_disconnect(c.ws, m);
      g_signal_handler_disconnect(c.ws, cl);
      g_object_unref(c.ws);
    }
    g_object_unref(msg);
  }
  // Aborting can leave work queued on ctx, which is run below before the context is popped and
  // released.
  soup_session_abort(session);
  g_object_unref(session);
  while (g_main_context_pending(ctx)) g_main_context_iteration(ctx, FALSE);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
}

}  // namespace

PushLoopHooks real_push_hooks() {
  PushLoopHooks h;
  // Answers true each time, so with these hooks run_push_loop does not return.
  h.sleep = [](std::chrono::seconds d) {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + d);
    return true;
  };
  h.now = [] { return std::chrono::steady_clock::now(); };
  return h;
}

std::string push_channel_url(std::string base) {
  if (base.starts_with("https://")) {
    base = "wss://" + base.substr(8);
  } else if (base.starts_with("http://")) {
    base = "ws://" + base.substr(7);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/notifications/ws";
}

std::uint32_t next_push_delay(std::uint32_t delay, std::int64_t elapsed_seconds) {
  // Whole seconds: an attempt of 29.9 s counts as 29 and still doubles the delay.
  if (elapsed_seconds > 29) return kFirstDelay;
  // Compared with half the cap before doubling, so nothing can overflow: 149 gives 298, 150 gives
  // 300.
  return delay >= kMaxDelay / 2 ? kMaxDelay : delay * 2;
}

bool valid_header_value(const std::string& value) {
  // Unsigned, because as signed char the bytes from 0x80 up would be negative and be refused.
  for (unsigned char ch : value)
    if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return false;
  return true;
}

void handle_push_frame(const std::shared_ptr<AppHandle>& handle, const std::string& text) {
  Json value = Json::parse(text, nullptr, false);
  if (!value.is_discarded()) {
    // Tried first, since a dismiss frame has no id and would fail as a message.
    if (auto payload = notifications_parse_dismiss(value)) {
      if (handle) handle->emit("notification:dismiss", *payload);
      return;
    }
  }
  auto message = decode_text<PushMessage>(text, &read_push_message);
  if (!message) return;
  notifications_show(handle, message->id, message->title, message->body, message->data);
}

void run_push_loop(const std::shared_ptr<AppHandle>& handle, const PushLoopHooks& hooks) {
  std::uint32_t delay = kFirstDelay;
  for (;;) {
    if (!refresh_token()) {
      // Signing out forgets the back-off, so the next session starts from the short delay.
      delay = kFirstDelay;
      if (!hooks.sleep(kSignedOutWait)) return;
      continue;
    }
    // Taken before the connect, so the time spent connected counts. A missing token or address
    // counts as a short attempt and backs off too.
    auto started = hooks.now();
    if (auto token = access_token()) {
      if (auto base = api_base()) connect_and_read(handle, push_channel_url(*base), *token);
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(hooks.now() - started);
    delay = next_push_delay(delay, elapsed.count());
    if (!hooks.sleep(std::chrono::seconds(delay))) return;
  }
}

void notifications_push_loop(std::shared_ptr<AppHandle> handle) {
  auto hooks = real_push_hooks();
  for (;;) run_push_loop(handle, hooks);
}

}  // namespace orvanta::notifications
