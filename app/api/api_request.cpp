#include "app/api/api_request.h"

#include <functional>
#include <nlohmann/json.hpp>

#include "app/api/api_base.h"
#include "app/api/session_refresh.h"
#include "app/api/token_store.h"
#include "app/core/utf8.h"

namespace orvanta {

HttpHeaders app_headers(std::string_view content_type) {
  return {{"Content-Type", std::string(content_type)},
          {"X-App-Channel", "release"},
          {"X-App-Version", OV_APP_VERSION}};
}

HttpResult send_api_request(HttpMethod method, const std::string& url, const Json* body,
                            const std::optional<std::string>& token,
                            std::optional<int> limit_seconds) {
  std::optional<std::string> text;
  if (body) text = body->dump();
  return send_api_request_text(method, url, text ? &*text : nullptr, token, limit_seconds);
}

HttpResult send_api_request_text(HttpMethod method, const std::string& url,
                                 const std::string* body_text,
                                 const std::optional<std::string>& token,
                                 std::optional<int> limit_seconds) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = app_headers("application/json");
  if (body_text) req.body = *body_text;
  req.bearer = token;
  req.limit_seconds = limit_seconds;
  req.whole_exchange_limit = true;
  req.max_body = kMaxJsonAnswerBytes;
  // What a call that changes something (signing in, refreshing, signing out) gets back must
  // come from the service itself, never from a site it redirects to.
  req.origin_only = method != HttpMethod::Get;
  const HttpClient& client = limit_seconds ? long_http_client() : default_http_client();
  return client.send(req);
}

Result<ApiAnswer> api_request(HttpMethod method, std::string_view path,
                              const std::optional<Json>& body, bool with_token,
                              std::optional<int> limit_seconds) {
  std::optional<std::string> text;
  if (body) text = body->dump();
  auto answer = api_request_text(method, path, text, with_token, limit_seconds);
  if (answer) answer->body = utf8_lossy(answer->body);
  return answer;
}

Result<ApiAnswer> api_request_text(HttpMethod method, std::string_view path,
                                   const std::optional<std::string>& body_text, bool with_token,
                                   std::optional<int> limit_seconds) {
  OV_DB_ASSIGN(url, api_url(path));
  const std::string* b = body_text ? &*body_text : nullptr;

  std::optional<std::string> token;
  if (with_token) token = access_token();
  auto first = send_api_request_text(method, url, b, token, limit_seconds);
  if (!first) return Err(network_error_text(first.error()));

  HttpResponse* answer = &*first;
  HttpResult second = Unexpected<TransportError>{TransportError{}};
  if (with_token && first->status == 401) {
    if (refresh_session()) {
      second = send_api_request_text(method, url, b, access_token(), limit_seconds);
      if (!second) return Err(network_error_text(second.error()));
      answer = &*second;
    }
  }
  return ApiAnswer{answer->status, std::move(answer->body)};
}

Result<ApiAnswer> api_request_streamed(HttpMethod method, std::string_view path,
                                       std::string_view content_type,
                                       const std::function<HttpBodyReader()>& make_body,
                                       int limit_seconds) {
  OV_DB_ASSIGN(url, api_url(path));
  auto send = [&](std::optional<std::string> token) {
    HttpRequest req;
    req.method = method;
    req.url = url;
    req.headers = app_headers(content_type);
    req.body_reader = make_body();
    req.bearer = std::move(token);
    req.limit_seconds = limit_seconds;
    return long_http_client().send(req);
  };
  auto first = send(access_token());
  if (!first) return Err(network_error_text(first.error()));
  if (first->status == 401 && refresh_session()) {
    auto second = send(access_token());
    if (!second) return Err(network_error_text(second.error()));
    return ApiAnswer{second->status, std::move(second->body)};
  }
  return ApiAnswer{first->status, std::move(first->body)};
}

std::string network_error_text(const TransportError& e) {
  switch (e.kind) {
    case TransportError::Kind::Certificate:
      return std::string(kCertificateErrorText);
    case TransportError::Kind::Receive:
      if (e.head_received) return std::string(kCutBodyErrorText);
      return std::string(kNetworkErrorText);
    case TransportError::Kind::Connect:
    case TransportError::Kind::Timeout:
    case TransportError::Kind::Send:
      return std::string(kNetworkErrorText);
    case TransportError::Kind::TooLarge:
      return "[network] The service's answer was not read: " + e.description + ".";
    case TransportError::Kind::Build:
    case TransportError::Kind::Redirect:
      break;
  }
  return e.description;
}

}  // namespace orvanta
