#include "app/exams/fetch_api_bytes.h"

#include <nlohmann/json.hpp>

#include "app/api/api_error.h"
#include "app/api/api_request.h"
#include "app/core/utf8.h"

namespace orvanta::exams {

Result<std::string> fetch_api_bytes(HttpMethod method, std::string path, std::optional<Json> body) {
  std::optional<std::string> text;
  if (body) text = body->dump();
  // The request core sends without a limit of its own, renews the session once on 401 (also
  // when signed out) and resends once.
  auto answer = api_request_text(method, path, text, /*with_token=*/true);
  if (!answer) return Err(answer.take_error());
  if (answer->status >= 200 && answer->status <= 299) return std::move(answer->body);
  return Err(check_api_response(answer->status, utf8_lossy(answer->body)).take_error());
}

}  // namespace orvanta::exams
