#pragma once
#include <string>
#include <string_view>

#include "app/core/expected.h"

namespace orvanta {

// ApiBase: the process-wide API base URL, empty until the UI calls init_api.
// Stores the URL unchanged; a poisoned lock drops the value silently.
void set_api_base(std::string url);
// A copy of the stored URL, or "API base URL not initialised".
Result<std::string> api_base();
// The URL of a service path: the base followed directly by `path` (paths begin with "/"; no
// separator is added or removed). Every request to the service builds its URL here.
Result<std::string> api_url(std::string_view path);

}  // namespace orvanta
