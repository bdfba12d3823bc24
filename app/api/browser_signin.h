#pragma once
// Google (authorization code with PKCE S256, loopback redirect) and Apple (form_post relayed to
// the loopback listener) sign-in.
#include <chrono>
#include <optional>
#include <string>

#include "app/api/account.h"
#include "app/core/expected.h"
#include "app/core/json.h"

namespace orvanta {

// Where the providers live. Defaults are the real hosts; tests replace them with
// set_signin_endpoints. Only a build configured with OV_TEST_URL_OVERRIDES also reads
// OV_GOOGLE_ACCOUNTS_URL, OV_GOOGLE_OAUTH_URL and OV_APPLE_ID_URL (https, or http to this
// computer only).
struct SigninEndpoints {
  std::string google_accounts = "https://accounts.google.com";  // + "/o/oauth2/v2/auth"
  std::string google_oauth = "https://oauth2.googleapis.com";   // + "/token"
  std::string apple_id = "https://appleid.apple.com";           // + "/auth/authorize"
};
SigninEndpoints signin_endpoints();
void set_signin_endpoints(SigninEndpoints endpoints);

// Time allowed for the browser round trip (180 s and 300 s); control::set_signin_time_limits
// (api_control.h) changes them.
struct SigninTimeLimits {
  std::chrono::milliseconds google{180'000};
  std::chrono::milliseconds apple{300'000};
};

// The authorization URL of one Google flow.
std::string google_authorization_url(const std::string& client_id, const std::string& redirect_uri,
                                     const std::string& code_challenge, const std::string& state);
// The PKCE S256 challenge of a verifier.
std::string pkce_challenge(const std::string& verifier);
// application/x-www-form-urlencoded serialisation of one value.
std::string form_urlencode(std::string_view value);

// The id_token for an authorization code, or an error text.
Result<std::string> google_exchange_code(const std::string& client_id,
                                         const std::optional<std::string>& client_secret,
                                         const std::string& code, const std::string& verifier,
                                         const std::string& redirect_uri);

Result<ApiUser> google_sign_in_flow(const std::string& client_id,
                                    const std::optional<std::string>& client_secret,
                                    const std::optional<Json>& device);
Result<ApiUser> apple_sign_in_flow(const std::string& service_id, const std::string& redirect_uri,
                                   const std::optional<Json>& device);

// The page shown after Google redirected back.
const std::string& google_signed_in_page();
const std::string& apple_return_page();

}  // namespace orvanta
