#pragma once
// The signed-in user as the service sends it and the UI receives it, the sign-in answer, and the
// common ending of every sign-in.
#include <optional>
#include <string>
#include <string_view>

#include "app/core/expected.h"
#include "app/core/json.h"

namespace orvanta {

class RecordReader;

// A member the service may leave out, send as null, or send as text; the three stay apart.
struct TriStateText {
  bool present = false;
  std::optional<std::string> value;
};

struct ApiUser {
  std::string id;
  std::string email;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  std::string created_at;
  TriStateText onboarding_completed_at;
  TriStateText onboarding_step;
};

struct AuthResponse {
  std::string access_token;
  std::string refresh_token;
  ApiUser user;
};

bool read_api_user(RecordReader& r, ApiUser& out);
bool read_auth_response(RecordReader& r, AuthResponse& out);
// A whole answer body; an empty body reads as null (a type error).
Result<ApiUser> decode_api_user(std::string_view text);
Result<AuthResponse> decode_auth_response(std::string_view text);

// The user as the UI gets it.
Json api_user_json(const ApiUser& user);

// Sets "onboardingFlow": "email_first" and "attribution": {"platform": "desktop"}.
Json auth_body_extras(Json body);

// POST of a sign-in body (without the access token); on success stores both tokens, re-arms the
// session-ended notice and switches the data scope to the user. Blocking.
Result<ApiUser> handle_auth_response(std::string_view path, const Json& body);

}  // namespace orvanta
