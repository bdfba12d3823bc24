/*
 * Brings the local library up to date in one blocking run. The snapshot is fetched first, then
 * pending card progress and quiz scores are pushed, then the delta since the stored cursor is
 * fetched, and both answers are stored together at the end. An error in either fetch ends the run
 * before anything fetched is stored. The process-wide flag decides whether the stored ETag may be
 * sent.
 */
#include "app/library/library_sync.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "app/api/api_base.h"
#include "app/api/api_error.h"
#include "app/api/api_request.h"
#include "app/api/http_client.h"
#include "app/api/session_refresh.h"
#include "app/api/token_store.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/core/utf8.h"
#include "app/db/db_queries.h"
#include "app/db/kv.h"
#include "app/db/library_writes.h"
#include "app/db/local_db.h"
#include "app/library/card_push.h"
#include "app/library/library_control.h"
#include "app/library/quiz_push.h"

namespace orvanta::library {
namespace {

constexpr const char* kEtagKey = "etag./onboarding/sync";

// Atomic because exchange must read the old value and set the new one in a single step.
std::atomic<bool> g_sync_started{false};

HttpResult send_plain_get(const std::string& url, const std::optional<std::string>& token,
                          const std::optional<std::string>& etag) {
  HttpRequest req;
  req.method = HttpMethod::Get;
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/json");
  if (etag) req.headers.emplace_back("If-None-Match", *etag);
  req.bearer = token;
  req.whole_exchange_limit = true;
  req.max_body = kMaxJsonAnswerBytes;
  return default_http_client().send(req);
}

// Sends the GET and, on 401, renews the session once and sends it again.
HttpResult get_with_refresh(const std::string& url, const std::optional<std::string>& etag) {
  // The token is read again for the second send, so that it carries the renewed one. If the
  // renewal fails, the 401 itself is returned for the caller to report.
  auto first = send_plain_get(url, access_token(), etag);
  if (!first || first->status != 401) return first;
  if (!refresh_session()) return first;
  return send_plain_get(url, access_token(), etag);
}

// Header names are compared in lower case, and the first ETag found decides. A value with a byte
// outside printable ASCII and tab counts as no ETag.
std::optional<std::string> etag_of(const HttpResponse& r) {
  for (const auto& [name, value] : r.headers) {
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "etag") continue;
    for (unsigned char c : value)
      if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// A blank body becomes "null", so the parser refuses it with its usual type message.
std::string body_or_null(const std::string& body) {
  return trim_unicode_whitespace(body).empty() ? std::string("null") : body;
}

}  // namespace

void control::reset_sync_started() { g_sync_started.store(false); }

Result<DeltaOutcome> fetch_library_delta(const std::string& path) {
  OV_DB_ASSIGN(url, api_url(path));
  auto r = get_with_refresh(url, std::nullopt);
  if (!r) return Err(r.error().description);
  // 304 and 410 are outcomes here, so they are taken out before the general status check.
  if (r->status == 304) return DeltaOutcome{NotModified{}};
  if (r->status == 410) return DeltaOutcome{Gone{}};
  auto body = check_api_response(r->status, utf8_lossy(r->body));
  if (!body) return Err(body.take_error());
  std::vector<SkippedRecord> skipped;
  auto delta = parse_lib_delta_skipping_bad_records(body_or_null(*body), skipped);
  if (!delta) return Err(delta.take_error());
  // Skipped records are logged with their id, and the rest of the delta is still returned, cursor
  // included.
  for (const auto& s : skipped)
    logf("library", "sync skipped a malformed record of {} (id \"{}\"): {}", s.list, s.id,
         s.reason);
  return DeltaOutcome{std::move(*delta)};
}

Result<bool> sync_library_blocking() {
  const bool started_before = g_sync_started.exchange(true);
  std::optional<std::string> etag;
  if (started_before) {
    // A failed read and a missing key are treated alike: the request goes out without an ETag.
    auto stored = kv_get(kEtagKey);
    if (stored && *stored) etag = **stored;
  }
  OV_DB_ASSIGN(snapshot_url, api_url("/onboarding/sync"));

  std::optional<Snapshot> snapshot;
  std::optional<std::string> new_etag;
  {
    auto r = get_with_refresh(snapshot_url, etag);
    if (!r) return Err(network_error_text(r.error()));
    if (r->status != 304) {
      // The ETag is held back until the store step, so that it is saved with the snapshot it
      // belongs to.
      new_etag = etag_of(*r);
      auto body = check_api_response(r->status, utf8_lossy(r->body));
      if (!body) return Err(body.take_error());
      auto parsed = parse_snapshot(body_or_null(*body));
      if (!parsed) return Err(parsed.take_error());
      snapshot = std::move(*parsed);
    }
  }

  // The pushes return nothing to check here, so a grade the service refuses does not stop the
  // sync.
  push_pending_card_progress();
  push_pending_quiz_scores();

  // Without a stored cursor the delta is asked for from "0".
  std::string cursor = "0";
  if (auto stored = kv_get("sync.cursor"); stored && *stored) cursor = **stored;
  std::optional<LibDelta> delta;
  {
    auto outcome = fetch_library_delta("/sync/delta?since=" + cursor);
    if (!outcome) return Err(outcome.take_error());
    if (auto* d = std::get_if<LibDelta>(&*outcome)) {
      delta = std::move(*d);
    } else if (std::holds_alternative<Gone>(*outcome)) {
      // A cursor the service no longer accepts is replaced by "0" once. A second 410 leaves the
      // delta empty and is not an error.
      auto again = fetch_library_delta("/sync/delta?since=0");
      if (!again) return Err(again.take_error());
      if (auto* d2 = std::get_if<LibDelta>(&*again)) delta = std::move(*d2);
    }
  }
  if (!snapshot && !delta) return false;

  // A null pointer marks a part that was not new. The pointers refer to locals and are valid for
  // this call.
  OV_TRY(store_library_sync(snapshot ? &*snapshot : nullptr, kEtagKey, new_etag,
                            delta ? &*delta : nullptr));
  return true;
}

}  // namespace orvanta::library
