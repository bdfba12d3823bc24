#pragma once
// The request core: base URL + path, the fixed application headers, the bearer token on request,
// and one session refresh followed by one resend when the service answers 401.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/api/http_client.h"
#include "app/core/expected.h"
#include "app/core/json.h"

namespace orvanta {

// The largest JSON answer read (a library snapshot stays far below it).
inline constexpr size_t kMaxJsonAnswerBytes = size_t{64} << 20;

struct ApiAnswer {
  std::uint16_t status = 0;
  std::string
      body;  // UTF-8, invalid sequences replaced by U+FFFD (raw bytes from api_request_text)
};

// The application's headers of every request to the service: the body's "Content-Type",
// "X-App-Channel" and "X-App-Version" (the project's version, set by the build).
HttpHeaders app_headers(std::string_view content_type);

// Sends one request with "Content-Type: application/json", "X-App-Channel" and "X-App-Version"
// (and the bearer when given). Without a limit it goes on the default client, with one on the
// long client. The whole answer is read.
HttpResult send_api_request(HttpMethod method, const std::string& url, const Json* body,
                            const std::optional<std::string>& token,
                            std::optional<int> limit_seconds);
HttpResult send_api_request_text(HttpMethod method, const std::string& url,
                                 const std::string* body_text,
                                 const std::optional<std::string>& token,
                                 std::optional<int> limit_seconds);

// (status, body text) or an error text; a 4xx/5xx answer is a normal result.
Result<ApiAnswer> api_request(HttpMethod method, std::string_view path,
                              const std::optional<Json>& body, bool with_token,
                              std::optional<int> limit_seconds = std::nullopt);

// The same request with a body already written as JSON text (records whose fields keep their
// order), and the answer's body exactly as received (downloads of rendered files).
Result<ApiAnswer> api_request_text(HttpMethod method, std::string_view path,
                                   const std::optional<std::string>& body_text, bool with_token,
                                   std::optional<int> limit_seconds = std::nullopt);

// An upload to the service on the long client: the body comes from the reader `make_body`
// builds (once more for the resend after a refresh), under `content_type` and the application
// headers, with the access token when there is one. Transport failures answer
// network_error_text; the answer's body stays as received.
Result<ApiAnswer> api_request_streamed(HttpMethod method, std::string_view path,
                                       std::string_view content_type,
                                       const std::function<HttpBodyReader()>& make_body,
                                       int limit_seconds);

}  // namespace orvanta
