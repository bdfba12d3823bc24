// Events: to the app's own pages that listen for them, and to native listeners of a window.
#include "app/core/log.h"
#include "app/shell/app_impl.h"
#include "app/shell/main_thread.h"

namespace orvanta::shell {

namespace {

// Events of the shell itself show their payload; others only their name.
void trace_event(std::string_view event, const Json& payload) {
  // Checked first so that payloads are not turned into text when tracing is off.
  if (!ipc_tracing()) return;
  if (event == "file-opened" || event == "update-ready" || event == "deep-link://new-url")
    logf("ipc", "event {} {}", event, json_text(payload));
  else
    logf("ipc", "event {}", event);
}

}  // namespace

bool App::Impl::shows_app_page(ViewRec* r) {
  // The address is null while a view has loaded nothing, which counts as not showing an app page.
  const char* uri = webkit_web_view_get_uri(r->view);
  return uri && is_app_origin_url(uri);
}

void App::Impl::deliver_event(ViewRec* r, std::string_view event, const Json& payload) {
  // Checked at each delivery because a view may have moved to another origin since it began to
  // listen.
  if (!shows_app_page(r)) return;
  auto l = r->listened.find(std::string(event));
  // A missing entry and a count of zero both mean that no one listens.
  if (l == r->listened.end() || l->second <= 0) return;
  // The && guard makes this a no-op in a page without the bridge. Name and payload are written as
  // JSON, so quotes in them cannot end the script's literals early.
  eval(r, "window.__ORVANTA_IPC__&&window.__ORVANTA_IPC__.dispatch(" + json_text(Json(event)) +
              "," + json_text(payload) + ")");
}

void App::Impl::notify_native(std::string_view window_label, std::string_view event,
                              const Json& payload) {
  std::vector<std::function<void(const Json&)>> hit;
  {
    std::lock_guard<std::mutex> l(listeners_mutex);
    for (const auto& [w, e, cb] : native_listeners)
      if (w == window_label && e == event) hit.push_back(cb);
  }
  // The matches were copied out, so callbacks run without the lock and may call listen_native,
  // which takes the same mutex.
  for (auto& cb : hit) cb(payload);
}

void App::emit(std::string_view event, const Json& payload) {
  trace_event(event, payload);
  // The task runs later, when the caller's view and payload may be gone, so it carries its own
  // copies.
  auto ev = std::make_shared<std::string>(event);
  auto p = std::make_shared<Json>(payload);
  post_main([this, ev, p] {
    for (auto& [label, rec] : impl_->views) impl_->deliver_event(rec.get(), *ev, *p);
  });
}

void App::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  trace_event(event, payload);
  auto l = std::make_shared<std::string>(label);
  auto ev = std::make_shared<std::string>(event);
  auto p = std::make_shared<Json>(payload);
  post_main([this, l, ev, p] {
    // The label is looked up when the task runs; a window closed in the meantime is skipped.
    if (ViewRec* r = impl_->rec(*l)) impl_->deliver_event(r, *ev, *p);
  });
}

void App::listen_native(std::string window_label, std::string event,
                        std::function<void(const Json&)> callback) {
  std::lock_guard<std::mutex> l(impl_->listeners_mutex);
  impl_->native_listeners.emplace_back(std::move(window_label), std::move(event),
                                       std::move(callback));
}

void ShellHandle::emit(std::string_view event, const Json& payload) { app_->emit(event, payload); }
void ShellHandle::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  app_->emit_to(label, event, payload);
}
void ShellHandle::show_main_window() {
  Window w(app_, "main");
  w.show();
  w.unminimize();
  w.focus();
}
}  // namespace orvanta::shell
