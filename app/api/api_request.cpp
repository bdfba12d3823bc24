/*
 * Turns a path and a body into one HTTP exchange and hands back the status and the body text.
 * api_request dumps its JSON and goes through api_request_text, which builds the URL and sends
 * with send_core; the send_api_request pair reaches send_core with a finished URL and does no
 * refresh. api_request_streamed fills its own request, since its body comes from a reader. Both
 * refreshing calls ask access_token() again before the resend, so they depend on refresh_session
 * having renewed it by then.
 */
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
  // The dumped text must live in this local until the call returns, as just a pointer to it is
  // passed on. A null body stays a null pointer, which leaves the request's body unset.
  if (body) text = body->dump();
  return send_api_request_text(method, url, text ? &*text : nullptr, token, limit_seconds);
}

namespace {

// What an account call (signing in or up, refreshing, "me", signing out) gets back becomes the
// session and picks the local data: it must come from the service itself, whatever the method.
bool is_account_path(std::string_view path) { return path.starts_with("/auth/"); }

HttpResult send_core(HttpMethod method, const std::string& url, const std::string* body_text,
                     const std::optional<std::string>& token, std::optional<int> limit_seconds,
                     bool origin_only) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = app_headers("application/json");
  if (body_text) req.body = *body_text;
  req.bearer = token;
  req.limit_seconds = limit_seconds;
  // The limit covers the exchange as a whole, so an answer that drips in without a long pause
  // still runs out of time.
  req.whole_exchange_limit = true;
  // 64 << 20 is 67,108,864 bytes: an answer of exactly that size passes, one byte more fails.
  req.max_body = kMaxJsonAnswerBytes;
  req.origin_only = origin_only;
  const HttpClient& client = limit_seconds ? long_http_client() : default_http_client();
  return client.send(req);
}

}  // namespace

HttpResult send_api_request_text(HttpMethod method, const std::string& url,
                                 const std::string* body_text,
                                 const std::optional<std::string>& token,
                                 std::optional<int> limit_seconds) {
  // What a call that changes something (signing in, refreshing, signing out) gets back must
  // come from the service itself, never from a site it redirects to.
  return send_core(method, url, body_text, token, limit_seconds, method != HttpMethod::Get);
}

Result<ApiAnswer> api_request(HttpMethod method, std::string_view path,
                              const std::optional<Json>& body, bool with_token,
                              std::optional<int> limit_seconds) {
  std::optional<std::string> text;
  if (body) text = body->dump();
  auto answer = api_request_text(method, path, text, with_token, limit_seconds);
  // Checked first: an answer of tens of megabytes is valid text and needs no second copy.
  if (answer && !is_valid_utf8(answer->body)) answer->body = utf8_lossy(answer->body);
  return answer;
}

Result<ApiAnswer> api_request_text(HttpMethod method, std::string_view path,
                                   const std::optional<std::string>& body_text, bool with_token,
                                   std::optional<int> limit_seconds) {
  OV_DB_ASSIGN(url, api_url(path));
  const std::string* b = body_text ? &*body_text : nullptr;

  // A GET of "/library" may be answered by another site after a redirect, a GET under "/auth/" may
  // not. The prefix test needs the leading slash.
  const bool origin_only = method != HttpMethod::Get || is_account_path(path);
  auto send = [&](const std::optional<std::string>& token) {
    return send_core(method, url, b, token, limit_seconds, origin_only);
  };
  std::optional<std::string> token;
  if (with_token) token = access_token();
  auto first = send(token);
  if (!first) return Err(network_error_text(first.error()));

  HttpResponse* answer = &*first;
  // Starts as a placeholder error and is declared outside the branch, because `answer` may point
  // into it until the return.
  HttpResult second = Unexpected<TransportError>{TransportError{}};
  // A failed refresh leaves the first 401 as the result. After a successful one there is a single
  // resend, whose status is returned even if it is 401 again.
  if (with_token && first->status == 401) {
    if (refresh_session()) {
      second = send(access_token());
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
    // Built inside the lambda because the first send may have used up its reader.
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

}  // namespace orvanta
