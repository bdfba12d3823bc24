/*
 * Runs a libsoup websocket server on its own thread and lets test threads script, watch and steer
 * it. The constructor starts the thread and blocks until run reports the port; on_ws then records
 * each connection and plays its turn, and the signal handlers add what arrives. Test threads read
 * the records under the mutex m and wait on cv, while sends and closes are handed to the peer's
 * thread. The destructor resumes a paused loop, quits it, joins the thread and only then frees the
 * shared state.
 */
#include "testing/ws_peer/ws_peer.h"

#include <libsoup/soup.h>

namespace orvanta::testing {

// m guards the records, which test threads read while the peer's thread fills them. conns is
// changed and walked only on the peer's thread. The pause has its own mutex, so records stay
// readable while that thread is blocked.
struct WsPeer::Impl {
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  SoupServer* server = nullptr;
  std::mutex m;
  std::condition_variable cv;
  std::vector<WsConnection> records;
  std::vector<SoupWebsocketConnection*> conns;  // index = record index
  std::vector<bool> peer_closing;
  std::vector<WsTurn>* turns = nullptr;
  // stop_reading: the peer's thread waits here.
  bool paused = false;
  std::mutex pause_m;
  std::condition_variable pause_cv;
};

namespace {

// Handlers keep an index rather than a pointer, as records can move when a later connection is
// added.
struct ConnRef {
  WsPeer::Impl* impl;
  std::size_t index;
};

void on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer user) {
  auto* ref = static_cast<ConnRef*>(user);
  if (type != SOUP_WEBSOCKET_DATA_TEXT || !message) return;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(message, &size));
  std::lock_guard l(ref->impl->m);
  ref->impl->records[ref->index].texts.emplace_back(data ? data : "", size);
  ref->impl->cv.notify_all();
}

void on_closing(SoupWebsocketConnection*, gpointer user) {
  auto* ref = static_cast<ConnRef*>(user);
  std::lock_guard l(ref->impl->m);
  // peer_closing is set before the peer's own close call, so a closing signal that follows it is
  // not counted as the client's.
  if (!ref->impl->peer_closing[ref->index]) ref->impl->records[ref->index].closed_by_client = true;
}

void on_closed(SoupWebsocketConnection* conn, gpointer user) {
  auto* ref = static_cast<ConnRef*>(user);
  std::lock_guard l(ref->impl->m);
  auto& r = ref->impl->records[ref->index];
  r.closed = true;
  r.close_code = soup_websocket_connection_get_close_code(conn);
  ref->impl->cv.notify_all();
}

void on_ws(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* conn,
           gpointer user) {
  auto* impl = static_cast<WsPeer::Impl*>(user);
  const char* auth =
      soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Authorization");
  GUri* uri = soup_server_message_get_uri(msg);
  WsConnection rec;
  rec.path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
  rec.query = g_uri_get_query(uri) ? g_uri_get_query(uri) : "";
  rec.authorization = auth ? auth : "";
  std::size_t index;
  std::size_t turn;
  {
    std::lock_guard l(impl->m);
    impl->records.push_back(std::move(rec));
    impl->conns.push_back(static_cast<SoupWebsocketConnection*>(g_object_ref(conn)));
    impl->peer_closing.push_back(false);
    index = impl->records.size() - 1;
    // With two turns the third connection has index 2 and gets min(2, 1) = 1, the last one. The
    // constructor adds a default turn to an empty list, so size() - 1 cannot wrap.
    turn = std::min(index, impl->turns->size() - 1);
    impl->cv.notify_all();
  }
  auto* ref = new ConnRef{impl, index};
  g_signal_connect(conn, "message", G_CALLBACK(&on_message), ref);
  g_signal_connect(conn, "closing", G_CALLBACK(&on_closing), ref);
  // All three handlers share ref; it is freed with this handler's closure, so on_closed itself
  // must not delete it.
  g_signal_connect_data(
      conn, "closed", G_CALLBACK(&on_closed), ref,
      +[](gpointer p, GClosure*) { delete static_cast<ConnRef*>(p); }, GConnectFlags(0));
  const WsTurn& t = (*impl->turns)[turn];
  for (const auto& f : t.frames) {
    if (f.binary)
      soup_websocket_connection_send_binary(conn, f.data.data(), f.data.size());
    else
      soup_websocket_connection_send_text(conn, f.data.c_str());
  }
  if (t.close_code) {
    {
      // The lock is dropped before the close call, since the handlers take the same non-recursive
      // mutex.
      std::lock_guard l(impl->m);
      impl->peer_closing[index] = true;
    }
    soup_websocket_connection_close(conn, static_cast<gushort>(*t.close_code), nullptr);
  }
}

// Runs fn on the peer's thread and waits for it.
void on_peer_thread(WsPeer::Impl* impl, std::function<void()> fn) {
  // Call sits on the caller's stack; the wait below keeps it alive until the callback has run.
  // While the peer is paused the callback cannot run, so send_text and close block until
  // resume_reading.
  struct Call {
    std::function<void()> fn;
    std::promise<void> done;
  } call{std::move(fn), {}};
  auto fut = call.done.get_future();
  g_main_context_invoke(
      impl->ctx,
      +[](gpointer p) -> gboolean {
        auto* c = static_cast<Call*>(p);
        c->fn();
        c->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &call);
  fut.wait();
}

}  // namespace

WsPeer::WsPeer(std::string path, std::vector<WsTurn> turns)
    : path_(std::move(path)), turns_(std::move(turns)), impl_(new Impl) {
  if (turns_.empty()) turns_.emplace_back();
  impl_->turns = &turns_;
  std::promise<int> port;
  auto ready = port.get_future();
  thread_ = std::thread([this, &port] { run(&port); });
  port_ = ready.get();
}

WsPeer::~WsPeer() {
  // A paused thread would never reach the quit callback, and join would hang.
  resume_reading();
  // Quit is posted rather than called here, so it takes effect even if run has not yet entered the
  // loop.
  g_main_context_invoke(
      impl_->ctx,
      +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop);
  thread_.join();
  delete impl_;
}

void WsPeer::run(std::promise<int>* port) {
  impl_->ctx = g_main_context_new();
  // Makes this context the thread's default, so that libsoup attaches the server's sources to it
  // and the handlers run on this thread.
  g_main_context_push_thread_default(impl_->ctx);
  impl_->loop = g_main_loop_new(impl_->ctx, FALSE);
  impl_->server = soup_server_new(nullptr, nullptr);
  soup_server_add_websocket_handler(impl_->server, path_.c_str(), nullptr, nullptr, &on_ws, impl_,
                                    nullptr);
  GError* err = nullptr;
  // Port 0 lets the system pick a free one; if listening fails there is no URI and the port is
  // reported as 0.
  soup_server_listen_local(impl_->server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err);
  if (err) g_error_free(err);
  GSList* uris = soup_server_get_uris(impl_->server);
  port->set_value(uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0);
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  g_main_loop_run(impl_->loop);
  for (auto* c : impl_->conns) {
    if (soup_websocket_connection_get_state(c) == SOUP_WEBSOCKET_STATE_OPEN)
      soup_websocket_connection_close(c, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
  }
  soup_server_disconnect(impl_->server);
  while (g_main_context_pending(impl_->ctx)) g_main_context_iteration(impl_->ctx, FALSE);
  for (auto* c : impl_->conns) g_object_unref(c);
  g_object_unref(impl_->server);
  while (g_main_context_pending(impl_->ctx)) g_main_context_iteration(impl_->ctx, FALSE);
  g_main_loop_unref(impl_->loop);
  g_main_context_pop_thread_default(impl_->ctx);
  g_main_context_unref(impl_->ctx);
}

std::string WsPeer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<WsConnection> WsPeer::connections() {
  std::lock_guard l(impl_->m);
  return impl_->records;
}

std::vector<std::string> WsPeer::authorizations() {
  std::vector<std::string> out;
  for (const auto& c : connections()) out.push_back(c.authorization);
  return out;
}

bool WsPeer::wait(const std::function<bool(const std::vector<WsConnection>&)>& pred,
                  std::chrono::milliseconds limit) {
  std::unique_lock l(impl_->m);
  // pred runs with m held, so it must not call connections() or authorizations(), which lock m
  // too.
  return impl_->cv.wait_for(l, limit, [&] { return pred(impl_->records); });
}

void WsPeer::send_text(const std::string& text) {
  on_peer_thread(impl_, [this, text] {
    for (auto it = impl_->conns.rbegin(); it != impl_->conns.rend(); ++it) {
      if (soup_websocket_connection_get_state(*it) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_send_text(*it, text.c_str());
        return;
      }
    }
  });
}

void WsPeer::close(int code) {
  on_peer_thread(impl_, [this, code] {
    for (std::size_t i = impl_->conns.size(); i-- > 0;) {
      if (soup_websocket_connection_get_state(impl_->conns[i]) == SOUP_WEBSOCKET_STATE_OPEN) {
        {
          std::lock_guard l(impl_->m);
          impl_->peer_closing[i] = true;
        }
        soup_websocket_connection_close(impl_->conns[i], static_cast<gushort>(code), nullptr);
        return;
      }
    }
  });
}

void WsPeer::stop_reading() {
  {
    std::lock_guard l(impl_->pause_m);
    if (impl_->paused) return;
    impl_->paused = true;
  }
  // The callback blocks the loop from inside until resume_reading. It is only posted here, so the
  // peer may still read a little after this returns.
  g_main_context_invoke(
      impl_->ctx,
      +[](gpointer p) -> gboolean {
        auto* impl = static_cast<Impl*>(p);
        std::unique_lock l(impl->pause_m);
        impl->pause_cv.wait(l, [&] { return !impl->paused; });
        return G_SOURCE_REMOVE;
      },
      impl_);
}

void WsPeer::resume_reading() {
  {
    std::lock_guard l(impl_->pause_m);
    impl_->paused = false;
  }
  impl_->pause_cv.notify_all();
}

}  // namespace orvanta::testing
