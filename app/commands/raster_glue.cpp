#include "app/commands/raster_glue.h"

#include <thread>

#include "app/viewer/raster_registry.h"

namespace orvanta {

void raster_serve_request(shell::SchemeRequest, shell::Responder responder, bool from_main) {
  shell::SchemeResponse r;
  // Until the raster service is built no session exists, so every id is gone.
  r.status = from_main ? 410 : 403;
  responder.respond(std::move(r));
}

void serve_page_raster_request(shell::SchemeRequest request, shell::Responder responder,
                               bool from_main) {
  raster_serve_request(std::move(request), std::move(responder), from_main);
}

void raster_protocol_handler(shell::SchemeRequest request, shell::Responder responder) {
  const bool from_main = request.webview_label == "main";
  std::thread([request = std::move(request), responder, from_main]() mutable {
    serve_page_raster_request(std::move(request), std::move(responder), from_main);
  }).detach();
}

void close_raster_sessions_on_load(const std::string& webview_label, shell::PageLoadKind kind) {
  if (webview_label != "main" || kind != shell::PageLoadKind::Started) return;
  // The ids are copied under the lock; each close takes the lock again by itself.
  for (auto id : raster_session_ids()) raster_session_close(id);
}

void on_main_page_load(shell::App&, const std::string& webview_label, const std::string&,
                       shell::PageLoadKind kind) {
  close_raster_sessions_on_load(webview_label, kind);
}

}  // namespace orvanta
