#pragma once
// The imports' control: their waits, paces and limits, which the product fixes, shortened
// here, and the loopback pages a harness serves its import pages from.
#include <chrono>
#include <optional>

#include "app/imports/page_imports.h"
#include "app/imports/server_imports.h"

namespace orvanta::imports::control {

// The time limit of an import window's wait (none: 150 s).
void set_import_wait_limit(std::optional<std::chrono::milliseconds> limit);
// Lets 127.0.0.1 through the import window's address filter and the embed filter's test of
// the navigations that start inside the embedded view.
void allow_loopback_pages(bool allow);
// The pace of the page scripts started afterwards.
void set_page_script_pace(const PageScriptPace& pace);
// The per-request limits of the server imports started afterwards.
void set_server_import_limits(const ServerImportLimits& limits);

}  // namespace orvanta::imports::control
