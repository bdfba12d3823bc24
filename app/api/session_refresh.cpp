#include "app/api/session_refresh.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "app/api/api_base.h"
#include "app/api/api_request.h"
#include "app/api/token_store.h"
#include "app/core/app_handle.h"
#include "app/core/poison_lock.h"
#include "app/core/record_reader.h"
#include "app/core/utf8.h"

namespace orvanta {
namespace {

PoisonMutex<bool>& refresh_lock() {
  static PoisonMutex<bool> m("refresh lock poisoned");
  return m;
}

std::atomic<bool>& ended_sent() {
  static std::atomic<bool> f{false};
  return f;
}

struct RefreshResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
};

constexpr FieldSpec kRefreshFields[] = {{"accessToken", true}, {"refreshToken", false}};

bool read_refresh_response(RecordReader& r, RefreshResponse& out) {
  RecordShape shape{"struct RefreshResponse", "struct RefreshResponse with 2 elements",
                    kRefreshFields};
  auto seen = read_record(r, shape, [&](size_t i) {
    if (i == 0) {
      auto s = r.read_string();
      if (!s) return false;
      out.access_token = std::move(*s);
      return true;
    }
    return read_opt_string(r, out.refresh_token);
  });
  return seen.has_value();
}

}  // namespace

Status refresh_session() {
  auto guard = refresh_lock().lock();
  if (!guard) return Err(guard.take_error());

  auto token = refresh_token();
  if (!token) return Err("no refresh token");
  auto url = api_url("/auth/refresh");
  if (!url) return Err(url.take_error());

  Json body = {{"refreshToken", *token}};
  auto answer = send_api_request(HttpMethod::Post, *url, &body, std::nullopt, std::nullopt);
  if (!answer) return Err(answer.error().description);

  std::uint16_t status = answer->status;
  if (status >= 200 && status <= 299) {
    auto decoded = decode_text<RefreshResponse>(utf8_lossy(answer->body), &read_refresh_response);
    if (!decoded) return Err("error decoding response body: " + decoded.error());
    OV_TRY(set_access_token(decoded->access_token));
    if (decoded->refresh_token) OV_TRY(set_refresh_token(*decoded->refresh_token));
    return {};
  }
  if (status == 401 || status == 403) {
    (void)clear_tokens();
    if (!ended_sent().exchange(true)) emit_event("session-ended", Json(nullptr));
    return Err("refresh failed");
  }
  return Err("refresh failed");
}

void clear_session_ended_sent() { ended_sent().exchange(false); }

}  // namespace orvanta
