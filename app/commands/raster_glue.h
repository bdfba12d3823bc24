#pragma once
// The "ovraster" scheme's glue and the main webview's page-load hook.
#include "app/shell/shell.h"

namespace orvanta {

void raster_protocol_handler(shell::SchemeRequest request, shell::Responder responder);
void serve_page_raster_request(shell::SchemeRequest request, shell::Responder responder,
                               bool from_main);
// A started load in the webview "main" closes every raster session.
void on_main_page_load(shell::App& app, const std::string& webview_label, const std::string& url,
                       shell::PageLoadKind kind);
void close_raster_sessions_on_load(const std::string& webview_label, shell::PageLoadKind kind);
// The page-raster answer: 403 for other webviews; the raster service answers the rest.
void raster_serve_request(shell::SchemeRequest request, shell::Responder responder, bool from_main);

}  // namespace orvanta
