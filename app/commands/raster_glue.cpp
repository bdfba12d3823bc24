#include "app/commands/raster_glue.h"

#include <system_error>
#include <thread>

#include "app/viewer/raster_registry.h"
#include "app/viewer/raster_uri.h"

namespace orvanta {
namespace {

shell::SchemeResponse to_scheme_response(RasterResponse r) {
  shell::SchemeResponse out;
  out.status = r.status;
  out.headers = std::move(r.headers);
  out.body_owner = r.body.owner();
  out.body_data = r.body.data();
  out.body_size = r.body.size();
  return out;
}

}  // namespace

void raster_serve_request(shell::SchemeRequest request, shell::Responder responder,
                          bool from_main) {
  responder.respond(to_scheme_response(raster_serve(request.uri, from_main)));
}

void serve_page_raster_request(shell::SchemeRequest request, shell::Responder responder,
                               bool from_main) {
  try {
    std::thread([request = std::move(request), responder, from_main]() mutable {
      raster_serve_request(std::move(request), std::move(responder), from_main);
    }).detach();
  } catch (const std::system_error& e) {
    // No thread for this request: it is answered here instead of ending the process.
    responder.respond(to_scheme_response(raster_respond_text(500, e.code().message())));
  }
}

void raster_protocol_handler(shell::SchemeRequest request, shell::Responder responder) {
  const bool from_main = request.webview_label == "main";
  serve_page_raster_request(std::move(request), std::move(responder), from_main);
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
