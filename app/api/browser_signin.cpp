/*
 * Runs the Google and Apple sign-ins through the user's browser and turns the result into an
 * account session. Both flows bind a loopback listener first, because its port goes into the
 * authorization URL, then open that URL and block until run_loopback_wait accepts a callback,
 * fails or reaches the deadline. Google's callback brings a code, which is exchanged together with
 * the PKCE verifier for an id_token; Apple's brings the id_token itself. Both end in
 * handle_auth_response with the token in a JSON body. Endpoints and time limits are process-wide,
 * guarded by one mutex and handed out as copies, so no lock is held during the wait.
 */
#include "app/api/browser_signin.h"

#include <openssl/sha.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/api/api_control.h"
#include "app/api/api_request.h"
#include "app/api/http_client.h"
#include "app/api/loopback.h"
#include "app/api/request_helpers.h"
#include "app/core/base64.h"
#include "app/core/record_reader.h"
#include "app/core/utf8.h"

namespace orvanta {
namespace {

using Clock = std::chrono::steady_clock;

// Guards both slots below. It is not recursive, so code that holds it must use endpoints_slot and
// limits_slot directly; signin_endpoints and time_limits would lock it again.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

#ifdef OV_TEST_URL_OVERRIDES
// Only in builds made for tests: in a product, an environment variable that sends the sign-in
// (and the Google code exchange) to another host is a way to steal a session.
void env_override(std::string& slot, const char* name) {
  // A variable that is unset, empty or refused by redirect_target_allowed leaves the slot at its
  // default host.
  const char* v = std::getenv(name);
  if (v && *v && redirect_target_allowed(v)) slot = v;
}
#endif

// Returns a reference to shared state, so call it with settings_mutex held. The initialiser runs
// once, on first use.
SigninEndpoints& endpoints_slot() {
  static SigninEndpoints e = [] {
    SigninEndpoints d;
#ifdef OV_TEST_URL_OVERRIDES
    env_override(d.google_accounts, "OV_GOOGLE_ACCOUNTS_URL");
    env_override(d.google_oauth, "OV_GOOGLE_OAUTH_URL");
    env_override(d.apple_id, "OV_APPLE_ID_URL");
#endif
    return d;
  }();
  return e;
}

SigninTimeLimits& limits_slot() {
  static SigninTimeLimits l;
  return l;
}

SigninTimeLimits time_limits() {
  std::lock_guard l(settings_mutex());
  return limits_slot();
}

struct TokenResponse {
  std::optional<std::string> id_token;
};

// The false lets a reply without id_token decode: {"error":"invalid_grant"} leaves the optional
// empty, and google_exchange_code reports that itself.
constexpr FieldSpec kTokenFields[] = {{"id_token", false}};

bool read_token_response(RecordReader& r, TokenResponse& out) {
  RecordShape shape{"struct TokenResponse", "", kTokenFields};
  // The shape has one field, so the callback can ignore the index it is given.
  return read_record(r, shape, [&](size_t) { return read_opt_string(r, out.id_token); })
      .has_value();
}

bool has(const CallbackParams& p, const char* key) { return p.count(key) > 0; }

}  // namespace

SigninEndpoints signin_endpoints() {
  std::lock_guard l(settings_mutex());
  return endpoints_slot();
}

void set_signin_endpoints(SigninEndpoints endpoints) {
  std::lock_guard l(settings_mutex());
  endpoints_slot() = std::move(endpoints);
}

// A wait already running keeps its deadline, because a flow reads the limits once, just before it
// starts to wait.
void control::set_signin_time_limits(SigninTimeLimits limits) {
  std::lock_guard l(settings_mutex());
  limits_slot() = limits;
}

// The script tries the orvantahq link at once; the button remains for a browser that does not
// follow it. The string is built once, so the reference stays valid between calls.
const std::string& google_signed_in_page() {
  static const std::string page =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<title>Signed in</title><style>"
      ":root{color-scheme:light dark}"
      "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
      "font:16px/1.6 system-ui,-apple-system,\"Segoe UI\",sans-serif;background:#f6f6f9;"
      "color:#16161d}"
      "@media (prefers-color-scheme:dark){body{background:#131318;color:#f2f2f5}}"
      ".card{text-align:center;padding:32px 28px;max-width:380px}"
      "h1{font-size:22px;margin:0 0 8px}"
      "p{opacity:.7;margin:0 0 22px}"
      "#open{display:inline-block;padding:13px 22px;border-radius:12px;background:#4f46e5;"
      "color:#fff;font-weight:700;text-decoration:none}"
      ".hint{font-size:13px;opacity:.55;margin:18px 0 0}"
      "</style></head><body><div class=\"card\">"
      "<h1>You're signed in</h1>"
      "<p>Orvanta is ready and waiting.</p>"
      "<a id=\"open\" href=\"orvantahq://signed-in\">Open Orvanta</a>"
      "<p class=\"hint\">You can close this tab once the app is open.</p>"
      "</div><script>try{window.location.href=\"orvantahq://signed-in\"}catch(e){}</script>"
      "</body></html>";
  return page;
}

const std::string& apple_return_page() {
  static const std::string page =
      "<!doctype html><body style=\"font-family:system-ui;text-align:center;padding-top:4rem\">"
      "<h2>You can close this tab and return to Orvanta.</h2></body>";
  return page;
}

// The hash covers the verifier's characters as they are sent, not the random bytes behind them.
// The 32-byte digest becomes 43 base64url characters.
std::string pkce_challenge(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Keeps letters, digits and *-._ and turns a space into +, so "a b/+" becomes a+b%2F%2B. The
// authorization URLs use percent_encode_component instead, where a space becomes %20.
std::string form_urlencode(std::string_view value) { return percent_encode(value, "*-._", true); }

std::string google_authorization_url(const std::string& client_id, const std::string& redirect_uri,
                                     const std::string& code_challenge, const std::string& state) {
  // code_challenge and state go in unescaped, so callers must pass text made only of URL-safe
  // characters, as base64url output is.
  return signin_endpoints().google_accounts +
         "/o/oauth2/v2/auth?response_type=code&client_id=" + percent_encode_component(client_id) +
         "&redirect_uri=" + percent_encode_component(redirect_uri) +
         "&scope=" + percent_encode_component("openid email profile") +
         "&code_challenge=" + code_challenge + "&code_challenge_method=S256&state=" + state +
         "&prompt=select_account";
}

// redirect_uri must be the same text as in the authorization request, port included, and verifier
// the one whose challenge was sent there; otherwise the provider refuses the code.
Result<std::string> google_exchange_code(const std::string& client_id,
                                         const std::optional<std::string>& client_secret,
                                         const std::string& code, const std::string& verifier,
                                         const std::string& redirect_uri) {
  std::string form = "client_id=" + form_urlencode(client_id) + "&code=" + form_urlencode(code) +
                     "&code_verifier=" + form_urlencode(verifier) +
                     "&grant_type=authorization_code&redirect_uri=" + form_urlencode(redirect_uri);
  // No secret leaves the pair out; an empty one still sends "client_secret=".
  if (client_secret) form += "&client_secret=" + form_urlencode(*client_secret);

  HttpRequest req;
  req.method = HttpMethod::Post;
  req.url = signin_endpoints().google_oauth + "/token";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = std::move(form);
  auto answer = default_http_client().send(req);
  if (!answer) return Err("token request: " + answer.error().description);
  // The HTTP status plays no part here: an error reply in JSON decodes too and ends at the
  // id_token check below.
  auto decoded = decode_text<TokenResponse>(utf8_lossy(answer->body), &read_token_response);
  if (!decoded) return Err("decode token response: " + decoded.error());
  if (!decoded->id_token) return Err("no id_token in token response");
  return std::move(*decoded->id_token);
}

Result<ApiUser> google_sign_in_flow(const std::string& client_id,
                                    const std::optional<std::string>& client_secret,
                                    const std::optional<Json>& device) {
  auto listener = bind_loopback_listener();
  if (!listener) return Err(listener.take_error());
  auto port = listener->port();
  if (!port) return Err(port.take_error());
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(*port);

  // 64 random bytes give 86 characters, within the 43 to 128 that PKCE allows for a verifier.
  const std::string verifier = random_urlsafe_token(64);
  const std::string challenge = pkce_challenge(verifier);
  const std::string state = random_urlsafe_token(16);

  if (auto opened = open_url(google_authorization_url(client_id, redirect_uri, challenge, state));
      !opened) {
    return Err("open browser: " + opened.error());
  }
  LoopbackWait wait;
  // The time starts to run only after the browser has been opened, so a slow launch does not use
  // it up.
  wait.deadline = Clock::now() + time_limits().google;
  OV_TRY(listener->set_nonblocking());
  wait.buffer_size = 8192;
  wait.keys = {"code", "state", "error"};
  wait.timeout_text = "[signin_timeout] Google sign-in timed out";
  // A request is ours only when it carries the flow's state; anything else, an "error" included,
  // changes nothing and the wait goes on.
  auto ours = [&](const CallbackParams& p) {
    auto it = p.find("state");
    return it != p.end() && it->second == state;
  };
  // Keep this in step with decide: a request that does not end the wait, such as the browser's own
  // /favicon.ico, gets the empty page.
  wait.page = [&](const CallbackParams& p) {
    return ours(p) && (has(p, "code") || has(p, "error")) ? google_signed_in_page()
                                                          : std::string(kEmptyPage);
  };
  // nullopt keeps waiting, an error status ends the flow with that text, and a plain Status
  // accepts the parameters. error is looked at before code, so a callback with both fails.
  wait.decide = [&](const CallbackParams& p) -> std::optional<Status> {
    if (!ours(p)) return std::nullopt;
    if (auto e = p.find("error"); e != p.end()) {
      return Status(Err("google returned error: " + e->second));
    }
    if (!has(p, "code")) return std::nullopt;
    return Status();
  };
  auto params = run_loopback_wait(*listener, wait);
  if (!params) return Err(params.take_error());

  // decide accepts only a callback that has a code, so at() finds it.
  auto id_token =
      google_exchange_code(client_id, client_secret, params->at("code"), verifier, redirect_uri);
  // Closed before the result is checked, so a failed exchange gives up the port as well.
  listener->close();
  if (!id_token) return Err(id_token.take_error());

  Json body = auth_body_extras(Json{{"idToken", *id_token}});
  // Without a device the key is left out rather than sent as null.
  if (device) body["device"] = *device;
  return handle_auth_response("/auth/google", body);
}

Result<ApiUser> apple_sign_in_flow(const std::string& service_id, const std::string& redirect_uri,
                                   const std::optional<Json>& device) {
  auto listener = bind_loopback_listener();
  if (!listener) return Err(listener.take_error());
  auto port = listener->port();
  if (!port) return Err(port.take_error());

  const std::string nonce = random_urlsafe_token(16);
  // The redirect goes to the caller's redirect_uri, not to this computer, so the port has to
  // travel in state. A 22-character nonce and port 51234 make a 28-character state.
  const std::string state = nonce + "." + std::to_string(*port);
  std::string url = signin_endpoints().apple_id +
                    "/auth/authorize?response_type=code&response_mode=form_post&client_id=" +
                    percent_encode_component(service_id) +
                    "&redirect_uri=" + percent_encode_component(redirect_uri) +
                    "&scope=" + percent_encode_component("name email") +
                    "&state=" + percent_encode_component(state);
  if (auto opened = open_url(url); !opened) return Err("open browser: " + opened.error());

  LoopbackWait wait;
  wait.deadline = Clock::now() + time_limits().apple;
  OV_TRY(listener->set_nonblocking());
  wait.buffer_size = 16384;
  wait.keys = {"id_token", "state", "error", "name"};
  wait.timeout_text = "[signin_timeout] Apple sign-in timed out";
  wait.page = [](const CallbackParams& p) {
    return has(p, "id_token") || has(p, "error") ? apple_return_page() : std::string(kEmptyPage);
  };
  wait.decide = [&](const CallbackParams& p) -> std::optional<Status> {
    if (!has(p, "id_token") && !has(p, "error")) return std::nullopt;
    auto st = p.find("state");
    // The callback must bring the nonce alone, without the port. A missing state counts as empty
    // and never matches. Unlike in the Google flow, a mismatch ends the sign-in, and it is judged
    // before error, so an error text is reported only when the state is right.
    if ((st == p.end() ? std::string() : st->second) != nonce) {
      return Status(Err("Apple sign-in state mismatch"));
    }
    if (auto e = p.find("error"); e != p.end()) {
      return Status(Err("apple returned error: " + e->second));
    }
    return Status();
  };
  auto params = run_loopback_wait(*listener, wait);
  listener->close();
  if (!params) return Err(params.take_error());

  // decide has turned away callbacks with an error or without both keys, so id_token is present
  // here.
  Json body = Json{{"identityToken", params->at("id_token")}};
  // An absent or empty name sends no fullName at all.
  if (auto n = params->find("name"); n != params->end() && !n->second.empty()) {
    body["fullName"] = n->second;
  }
  body = auth_body_extras(std::move(body));
  if (device) body["device"] = *device;
  return handle_auth_response("/auth/apple", body);
}

}  // namespace orvanta
