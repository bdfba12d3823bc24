#pragma once
// Downloads of files the service renders (sheets, essay exports, calendars): one authenticated
// request whose 2xx body comes back as bytes, with the JSON calls' token handling and texts.
// Blocking: call from a command body or another blocking task.
#include <optional>
#include <string>

#include "app/api/http_client.h"
#include "app/core/expected.h"
#include "app/core/json.h"

namespace orvanta::exams {

// The body of a 2xx answer (possibly empty); otherwise the text of check_api_response, the
// network text, or "API base URL not initialised".
Result<std::string> fetch_api_bytes(HttpMethod method, std::string path, std::optional<Json> body);

}  // namespace orvanta::exams
