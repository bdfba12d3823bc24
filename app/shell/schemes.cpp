// Custom URI schemes: each request of a page handed to its scheme's handler (the app's own pages
// to the asset server) and answered, from any thread, on the main thread.
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include "app/core/runtime.h"
#include "app/shell/app_impl.h"
#include "app/shell/main_thread.h"
#include "app/shell/shell_internal.h"

namespace orvanta::shell {
namespace {

// Allocated with new for one registered scheme and given to WebKit as callback data; the destroy
// notify passed at registration deletes it. impl is a bare pointer, so App::Impl has to outlive
// the registration.
struct SchemeBinding {
  App::Impl* impl;
  std::string scheme;
  SchemeHandler handler;  // empty for the application scheme
};

}  // namespace

// A request of the webview's: answered on the main thread, and failed there when dropped.
struct WebViewResponder final : Responder::State {
  WebKitURISchemeRequest* req = nullptr;  // owned reference
  // Decides who settles the request. respond and the destructor both exchange it, so the first one
  // through answers and the other leaves the request alone.
  std::atomic<bool> done{false};
  void respond(SchemeResponse response) override;
  ~WebViewResponder() override {
    if (done.exchange(true) || !req) return;
    // Copied to a local because the posted lambda runs after this object is gone and must not
    // touch its members.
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
    // The response carries ownership of its descriptor. No stream is made on this path that would
    // close it, so a second answer closes it here.
    if (response.body_fd >= 0) ::close(response.body_fd);
    return;
  }
  // Takes the reference out of the object; the lambda below now owns it and drops it after
  // finishing the request.
  WebKitURISchemeRequest* req = std::exchange(this->req, nullptr);
  // Held through a shared_ptr so that copying the closure copies a pointer and not the body.
  auto shared = std::make_shared<SchemeResponse>(std::move(response));
  post_main([req, shared] {
    SchemeResponse& r = *shared;
    GInputStream* stream;
    gint64 length;
    // A descriptor wins over a shared owner, and that wins over r.body. TRUE hands the descriptor
    // to the stream, which closes it.
    if (r.body_fd >= 0) {
      stream = g_unix_input_stream_new(r.body_fd, TRUE);
      length = static_cast<gint64>(r.body_length);
    } else if (r.body_owner) {
      // The bytes point straight at body_data without a copy. The heap-held shared_ptr keeps that
      // memory alive until the stream drops its last reference.
      auto* owner = new std::shared_ptr<const void>(std::move(r.body_owner));
      GBytes* b = g_bytes_new_with_free_func(
          r.body_data, r.body_size,
          [](gpointer p) { delete static_cast<std::shared_ptr<const void>*>(p); }, owner);
      length = static_cast<gint64>(r.body_size);
      stream = g_memory_input_stream_new_from_bytes(b);
      g_bytes_unref(b);
    } else {
      // WebKit reads the stream after this lambda has returned, so the body moves to the heap and
      // is deleted with the bytes.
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
      // WebKit takes the content type apart from the other headers. Lowering the name lets
      // "Content-Type" and "content-type" both match.
      if (ascii_lower(k) == "content-type")
        webkit_uri_scheme_response_set_content_type(resp, v.c_str());
    }
    // Takes ownership of h, which is why h is not released with the objects below.
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_object_unref(req);
  });
}

namespace {

void on_scheme_request(WebKitURISchemeRequest* req, gpointer data) {
  auto* b = static_cast<SchemeBinding*>(data);
  SchemeRequest r;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  auto it = b->impl->by_view.find(view);
  if (it != b->impl->by_view.end()) {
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
  // An extra reference, since the answer may come long after this callback has returned.
  state->req = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req));
  Responder responder(state);
  if (!b->handler) {
    // The application's own pages: decompressing runs off the main thread.
    App::Impl* impl = b->impl;
    // The task outlives r, so it gets its own copy of the address.
    std::string uri = r.uri;
    TaskRuntime::global().spawn_blocking_detached(
        kOutsideTasks, [impl, uri, responder](const TaskContext&) {
          AssetAnswer a = impl->app->context().serve_asset
                              ? impl->app->context().serve_asset(uri, kAppOrigin)
                              : AssetAnswer{500, {{"Content-Type", "text/plain"}}, {}};
          SchemeResponse resp;
          resp.status = a.status;
          resp.headers = std::move(a.headers);
          resp.body = std::move(a.body);
          responder.respond(std::move(resp));
        });
    return;
  }
  // Runs on the main thread, so a slow handler holds the window. It may keep the responder and
  // answer later; letting go of it unanswered fails the request.
  b->handler(std::move(r), responder);
}

}  // namespace

// Needs impl.web_context to be set already.
void register_schemes(App::Impl& impl) {
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(impl.web_context);
  auto add_scheme = [&](const std::string& name, SchemeHandler h) {
    auto* binding = new SchemeBinding{&impl, name, std::move(h)};
    webkit_web_context_register_uri_scheme(
        impl.web_context, name.c_str(), on_scheme_request, binding,
        [](gpointer p) { delete static_cast<SchemeBinding*>(p); });
    webkit_security_manager_register_uri_scheme_as_secure(sec, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, name.c_str());
  };
  // The empty handler is what on_scheme_request takes as the sign to ask the asset server.
  add_scheme("ovapp", nullptr);
  // Copies h, so impl.schemes keeps usable handlers for its other readers.
  for (auto& [name, h] : impl.schemes) add_scheme(name, h);
}

}  // namespace orvanta::shell
