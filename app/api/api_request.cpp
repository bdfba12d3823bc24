#include "app/api/api_request.h"

#include <nlohmann/json.hpp>

#include "app/api/api_base.h"
#include "app/api/session_refresh.h"
#include "app/api/token_store.h"

namespace orvanta {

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
  req.headers = {{"Content-Type", "application/json"},
                 {"X-App-Channel", "release"},
                 {"X-App-Version", "0.1.0"}};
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
  auto base = api_base();
  if (!base) return Err(base.take_error());
  std::string url = *base + std::string(path);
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

std::string utf8_lossy(std::string_view s) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // The maximal prefix of a valid sequence is replaced as one unit.
    size_t j = i + 1;
    size_t got = 0;
    while (got < need && j < n) {
      unsigned char d = byte(j);
      unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
      if (d < l || d > h) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(s.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

}  // namespace orvanta
