/*
 * Turns the service's user and sign-in answers into structs, writes the user back as JSON, and
 * carries out the step that makes a sign-in take effect. Reading is driven by field tables: the
 * record reader hands back a row index, and a switch on that index picks the member to fill. A
 * sign-in runs in a fixed order of request, status check, decoding, token storage and data scope
 * switch. A failure before token storage leaves the stored session as it was, while a failed scope
 * switch puts the earlier tokens back.
 */
#include "app/api/account.h"

#include <nlohmann/json.hpp>

#include "app/api/api_error.h"
#include "app/api/api_request.h"
#include "app/api/data_scope.h"
#include "app/api/session_refresh.h"
#include "app/api/token_store.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/core/record_reader.h"

namespace orvanta {
namespace {

// Row order is part of the contract: read_api_user switches on the row index, so createdAt in row
// 4 must stay paired with case 4. A new row needs its own case and a new element count in the
// shape's text.
constexpr FieldSpec kUserFields[] = {
    {"id", true},
    {"email", true},
    {"displayName", false},
    {"avatarUrl", false},
    {"createdAt", true},
    {"onboardingCompletedAt", false},
    {"onboardingStep", false},
};

constexpr FieldSpec kAuthFields[] = {{"accessToken", true}, {"refreshToken", true}, {"user", true}};

bool read_text(RecordReader& r, std::string& out) {
  auto s = r.read_string();
  if (!s) return false;
  out = std::move(*s);
  return true;
}

bool read_tri(RecordReader& r, TriStateText& out) {
  // Set before the value is read, so that a member sent as null ends up present with no value,
  // unlike a member that was left out.
  out.present = true;
  return read_opt_string(r, out.value);
}

Json tri_json(const TriStateText& t) { return t.value ? Json(*t.value) : Json(nullptr); }
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::string body_or_null(std::string_view text) {
  // White space alone counts as an empty body. Any other text is passed on untrimmed.
  return trim_unicode_whitespace(text).empty() ? std::string("null") : std::string(text);
}

}  // namespace

bool read_api_user(RecordReader& r, ApiUser& out) {
  RecordShape shape{"struct ApiUser", "struct ApiUser with 7 elements", kUserFields};
  auto seen = read_record(r, shape, [&](size_t i) {
    switch (i) {
      case 0:
        return read_text(r, out.id);
      case 1:
        return read_text(r, out.email);
      case 2:
        return read_opt_string(r, out.display_name);
      case 3:
        return read_opt_string(r, out.avatar_url);
      case 4:
        return read_text(r, out.created_at);
      case 5:
        return read_tri(r, out.onboarding_completed_at);
      default:
        return read_tri(r, out.onboarding_step);
    }
  });
  return seen.has_value();
}

bool read_auth_response(RecordReader& r, AuthResponse& out) {
  RecordShape shape{"struct AuthResponse", "struct AuthResponse with 3 elements", kAuthFields};
  auto seen = read_record(r, shape, [&](size_t i) {
    switch (i) {
      case 0:
        return read_text(r, out.access_token);
      case 1:
        return read_text(r, out.refresh_token);
      default:
        return read_api_user(r, out.user);
    }
  });
  return seen.has_value();
}

Result<ApiUser> decode_api_user(std::string_view text) {
  return decode_text<ApiUser>(body_or_null(text), &read_api_user);
}

Result<AuthResponse> decode_auth_response(std::string_view text) {
  return decode_text<AuthResponse>(body_or_null(text), &read_auth_response);
}

Json api_user_json(const ApiUser& u) {
  Json j = Json::object();
  j["id"] = u.id;
  j["email"] = u.email;
  j["displayName"] = opt_json(u.display_name);
  j["avatarUrl"] = opt_json(u.avatar_url);
  j["createdAt"] = u.created_at;
  // The two onboarding members are written only if the service sent them: a null onboardingStep
  // comes out as null, a missing one gives no key. displayName and avatarUrl do not keep that
  // difference and come out as null in both cases.
  if (u.onboarding_completed_at.present) {
    j["onboardingCompletedAt"] = tri_json(u.onboarding_completed_at);
  }
  if (u.onboarding_step.present) j["onboardingStep"] = tri_json(u.onboarding_step);
  return j;
}

Json auth_body_extras(Json body) {
  body["onboardingFlow"] = "email_first";
  body["attribution"] = Json{{"platform", "desktop"}};
  return body;
}

Result<ApiUser> handle_auth_response(std::string_view path, const Json& body) {
  auto answer = api_request(HttpMethod::Post, path, body, /*with_token=*/false);
  if (!answer) return Err(answer.take_error());
  auto checked = check_api_response(answer->status, std::move(answer->body));
  if (!checked) return Err(checked.take_error());
  auto auth = decode_auth_response(*checked);
  if (!auth) return Err(auth.take_error());

  // Both old tokens must be read before the store below replaces them; they are what the undo puts
  // back.
  std::optional<std::string> old_access = access_token();
  std::optional<std::string> old_refresh = refresh_token();
  // A failed store returns here, before the data scope has been touched.
  OV_TRY(store_session_tokens(auth->access_token, auth->refresh_token));
  if (auto s = switch_data_scope(auth->user.id); !s) {
    // Signed in with the previous scope still open, the new user would see (and sync into)
    // someone else's data: undo the sign-in instead, back to the session that owns that scope.
    logf("db", "scope switch failed: {}", s.error());
    // The old session is restored only as a complete pair. With either token missing there was no
    // full session to return to, so the tokens are cleared.
    Status undo = old_access && old_refresh ? store_session_tokens(*old_access, *old_refresh)
                                            : clear_tokens();
    // A failed undo is only logged; the caller still gets the scope error, which is the cause.
    if (!undo) logf("api", "could not restore the previous session: {}", undo.error());
    return Err("[db] The sign-in was undone: this account's local data could not be opened (" +
               s.error() + ")");
  }
  // Reached only once the tokens and the scope both belong to the new user.
  clear_session_ended_sent();
  return std::move(auth->user);
}

}  // namespace orvanta
