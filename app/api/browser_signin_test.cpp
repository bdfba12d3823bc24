// Google and Apple sign-in against fake provider endpoints, with a scripted "browser" that is
// handed the authorization URL and calls the loopback listener back.
#include "app/api/browser_signin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app/api/api_commands.h"
#include "app/api/api_control.h"
#include "app/api/loopback.h"
#include "testing/app/api_fixture.h"

namespace orvanta {
namespace {

using testutil::auth_json;
using testutil::ClientTest;
using testutil::CommandCaller;
using testutil::RecordedRequest;
using testutil::Reply;

// One raw request to the loopback listener; the whole answer.
std::string send_raw(int port, const std::string& text) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // A marker instead of a failure, because this often runs on the browser thread; a check on the
    // page text then shows what happened.
    return "<no connection>";
  }
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  // Reads until the other side closes the connection, with no timeout of its own. It relies on the
  // listener hanging up after its answer.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The target goes out exactly as given, so tests write their own percent escapes and can send
// broken ones.
std::string get(int port, const std::string& target) {
  return send_raw(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// The value of a query parameter of a URL, undecoded.
std::string query_param(const std::string& url, const std::string& key) {
  // Without a '?' the npos wraps to 0 and the whole text is scanned as a query.
  size_t q = url.find('?');
  std::string query = url.substr(q + 1);
  size_t start = 0;
  while (start < query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    std::string piece = query.substr(start, amp - start);
    // The '=' is part of the match, so code_challenge does not pick up code_challenge_method. With
    // key "state", "a=1&state=s" is cut into "a=1" and then "state=s", which gives "s". The first
    // match wins.
    if (piece.rfind(key + "=", 0) == 0) return piece.substr(key.size() + 1);
    start = amp + 1;
  }
  return "";
}

// The port of the redirect URI in a Google authorization URL.
int redirect_port(const std::string& url) {
  std::string v = query_param(url, "redirect_uri");
  return std::stoi(v.substr(v.rfind("%3A") + 3));
}

// Free for a new listener (which, like ours, does not mind connections in TIME_WAIT).
bool port_is_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Even with SO_REUSEADDR, bind fails while another socket listens on the port, so success means
  // that the flow has closed its listener.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Runs the real commands with both providers replaced. Only the token endpoint is a live fake
// service; the two authorization hosts are just names, since the URL goes to the test's opener and
// is never fetched. The script runs on the browser thread while the command blocks on the test's
// thread, so join browser before reading pages.
class BrowserSignin : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    bind_api_commands(cmd);
    SigninEndpoints e;
    e.google_accounts = "https://accounts.example.test";
    e.google_oauth = google.base_url();
    e.apple_id = "https://appleid.example.test";
    set_signin_endpoints(e);
    // Five seconds instead of minutes, so a callback that goes astray fails the test soon.
    control::set_signin_time_limits(
        {std::chrono::milliseconds(5000), std::chrono::milliseconds(5000)});
  }
  void TearDown() override {
    // The script may still be using pages, and destroying a std::thread that was not joined ends
    // the process, so this comes before anything is taken down.
    if (browser.joinable()) browser.join();
    set_url_opener(nullptr);
    // Endpoints and limits are process-wide and would otherwise carry over into the next test.
    set_signin_endpoints(SigninEndpoints{});
    control::set_signin_time_limits(SigninTimeLimits{});
    ClientTest::TearDown();
  }
  // The browser: remembers the URL and runs `script` on its own thread.
  void browse(std::function<void(const std::string& url)> script) {
    // The opener must return at once: the flow begins to serve the listener only afterwards, so a
    // script run right here would wait for an answer that cannot come.
    set_url_opener([this, script](const std::string& url) -> Status {
      opened_url = url;
      // Assigning to a thread that is still joinable ends the process, so a test that browses more
      // than once joins first.
      browser = std::thread([script, url] { script(url); });
      return {};
    });
  }
  testing::FakeService google;
  CommandCaller cmd;
  std::thread browser;
  std::string opened_url;
  // Filled by the script in request order; read it only after browser has been joined.
  std::vector<std::string> pages;
};

// Three requests that do not belong to the flow come before the real callback. They must get the
// empty page, leave the wait running and cause no exchange.
TEST_F(BrowserSignin, GoogleCompletesWithPkceAndIgnoresForeignCallbacks) {
  google.on("POST", "/token",
            Reply::json(200, {{"id_token", "google-id-token"}, {"access_token", "x"}}));
  svc.on("POST", "/auth/google", Reply::json(200, auth_json("acc", "ref", "g-user")));
  browse([this](const std::string& url) {
    int port = redirect_port(url);
    std::string state = query_param(url, "state");
    pages.push_back(get(port, "/favicon.ico"));
    pages.push_back(get(port, "/?code=evil&state=" + state + "X"));   // another state
    pages.push_back(get(port, "/?error=access_denied&state=wrong"));  // ditto, with an error
    // code appears twice and the last one counts. It decodes to a/b+c%zz: %2F becomes a slash, the
    // plus stays a plus, and %zz stays because it is not hexadecimal.
    pages.push_back(get(port, "/?code=first&state=" + state + "&code=a%2Fb+c%zz"));
  });
  auto r =
      cmd.call("google_sign_in",
               {{"clientId", "abc"}, {"clientSecret", nullptr}, {"device", {{"name", "laptop"}}}});
  ASSERT_FALSE(r.is_error()) << r.error_text();
  EXPECT_EQ(r.json()["id"], "g-user");
  EXPECT_EQ(handle->shown.load(), 1);

  // The authorization URL, parameter by parameter and in order.
  int port = redirect_port(opened_url);
  std::string challenge = query_param(opened_url, "code_challenge");
  std::string state = query_param(opened_url, "state");
  // base64url without padding carries six bits a character: the 32-byte digest needs 256/6,
  // rounded up to 43, and the 16-byte state 128/6, rounded up to 22.
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(state.size(), 22u);
  EXPECT_EQ(opened_url,
            "https://accounts.example.test/o/oauth2/v2/auth?response_type=code&client_id=abc"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                std::to_string(port) +
                "&scope=openid%20email%20profile&code_challenge=" + challenge +
                "&code_challenge_method=S256&state=" + state + "&prompt=select_account");

  // The sign-in can finish before the browser thread has stored the last page it read.
  browser.join();
  ASSERT_EQ(pages.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(pages[i].find("\r\n\r\n<!doctype html><html><body></body></html>"), std::string::npos)
        << pages[i];
  }
  EXPECT_NE(pages[3].find("You're signed in"), std::string::npos);
  EXPECT_NE(pages[3].find("orvantahq://signed-in"), std::string::npos);
  // rfind with position 0 can match only at the start, so this checks how the answer begins.
  EXPECT_EQ(pages[3].rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: ", 0),
            0u);

  // The code exchange: the last code, decoded, and a verifier that matches the challenge.
  auto tok = google.last("POST", "/token");
  EXPECT_EQ(tok.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(tok.has_header("X-App-Channel"));
  // The decoded code is encoded afresh for the form, as a%2Fb%2Bc%25zz, and the fake service
  // decodes it back to the same text.
  EXPECT_EQ(tok.form_value("code"), "a/b+c%zz");
  EXPECT_EQ(tok.form_value("client_id"), "abc");
  EXPECT_EQ(tok.form_value("grant_type"), "authorization_code");
  EXPECT_EQ(tok.form_value("redirect_uri"), "http://127.0.0.1:" + std::to_string(port));
  // Hashing the verifier that was sent must give the challenge from the URL, which is the
  // comparison a PKCE provider makes.
  EXPECT_EQ(pkce_challenge(tok.form_value("code_verifier")), challenge);
  EXPECT_EQ(tok.form_value("code_verifier").size(), 86u);
  EXPECT_EQ(tok.body.find("client_secret"), std::string::npos);
  // One exchange in all: the code that came with the wrong state was never sent.
  EXPECT_EQ(google.count("POST", "/token"), 1u);

  // The whole body is compared, so a key added to or lost from the request fails here.
  EXPECT_EQ(svc.last("POST", "/auth/google").json(),
            Json({{"idToken", "google-id-token"},
                  {"onboardingFlow", "email_first"},
                  {"attribution", {{"platform", "desktop"}}},
                  {"device", {{"name", "laptop"}}}}));
  EXPECT_EQ(keyring->get("refresh-token"), "ref");
  EXPECT_TRUE(port_is_free(port));
}

// Each case fails at a different step, from refused consent to a token reply that is not JSON. In
// none of them may the stored session change or the account service be called.
TEST_F(BrowserSignin, GoogleErrorsLeaveTheSessionAlone) {
  stored_session("old-a", "old-r");
  struct Case {
    const char* name;
    Reply token_reply;
    std::string callback;  // "{state}" is replaced
    // Compared as a prefix, so the last case can leave out the parser's own wording.
    std::string error;
  } cases[] = {
      {"refused consent", Reply::json(200, {}), "/?error=access%5Fdenied&state={state}",
       "google returned error: access_denied"},
      {"token endpoint error", Reply::json(400, {{"error", "invalid_grant"}}),
       "/?code=c&state={state}", "no id_token in token response"},
      {"null id_token", Reply::json(200, {{"id_token", nullptr}}), "/?code=c&state={state}",
       "no id_token in token response"},
      {"garbage", Reply::text(200, "<html>"), "/?code=c&state={state}", "decode token response: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The thread of the previous case has to be joined before browse assigns a new one.
    if (browser.joinable()) browser.join();
    handle->reset();
    google.on("POST", "/token", c.token_reply);
    std::string callback = c.callback;
    browse([callback](const std::string& url) {
      int port = redirect_port(url);
      std::string target = callback;
      // 7 is the length of "{state}". The state is known only once the URL has been opened, so the
      // callback is completed here.
      target.replace(target.find("{state}"), 7, query_param(url, "state"));
      get(port, target);
    });
    auto r = cmd.call("google_sign_in", {{"clientId", "abc"}, {"clientSecret", ""}});
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error_text().rfind(c.error, 0), 0u) << r.error_text();
    // The count is one after a failure too, just as after a completed sign-in.
    EXPECT_EQ(handle->shown.load(), 1);
    EXPECT_EQ(keyring->get("access-token"), "old-a");
    EXPECT_EQ(svc.count("POST", "/auth/google"), 0u);
  }
  // An empty secret is sent as an empty pair.
  EXPECT_NE(google.last("POST", "/token").body.find("&client_secret="), std::string::npos);
}

// The opener notes the URL and starts no browser thread, so nothing ever calls back and both flows
// must end by themselves.
TEST_F(BrowserSignin, NoCallbackBeforeTheDeadline) {
  control::set_signin_time_limits({std::chrono::milliseconds(400), std::chrono::milliseconds(400)});
  for (const char* command : {"google_sign_in", "apple_sign_in"}) {
    SCOPED_TRACE(command);
    if (browser.joinable()) browser.join();
    std::string url;
    set_url_opener([&](const std::string& u) -> Status {
      url = u;
      return {};
    });
    bool google_flow = command == std::string("google_sign_in");
    Json args = google_flow ? Json{{"clientId", "abc"}}
                            : Json{{"serviceId", "com.x"}, {"redirectUri", "https://r.example/cb"}};
    auto start = std::chrono::steady_clock::now();
    auto r = cmd.call(command, args);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error_text(), google_flow ? "[signin_timeout] Google sign-in timed out"
                                          : "[signin_timeout] Apple sign-in timed out");
    // 400 ms of waiting plus slack, yet far below the fixture's five seconds, so it also shows
    // that the shorter limit was used.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    // Apple's state is a 22-character nonce, a dot and the port, so the port starts at index 23.
    // Google's port is in the redirect URI.
    int port = google_flow ? redirect_port(url) : std::stoi(query_param(url, "state").substr(23));
    EXPECT_TRUE(port_is_free(port));
  }
}

// A failed opener must end the flow at once with the opener's text, without waiting for a
// callback.
TEST_F(BrowserSignin, BrowserThatCannotOpen) {
  set_url_opener([](const std::string&) -> Status { return Err("no browser"); });
  auto r = cmd.call("google_sign_in", {{"clientId", "abc"}});
  EXPECT_EQ(r.error_text(), "open browser: no browser");
  EXPECT_EQ(handle->shown.load(), 1);
  // Arguments of the wrong type are refused: a number is taken neither for clientId nor for
  // clientSecret.
  EXPECT_TRUE(cmd.call("google_sign_in", {{"clientId", 3}}).is_error());
  EXPECT_TRUE(cmd.call("google_sign_in", {{"clientId", "a"}, {"clientSecret", 1}}).is_error());
}

// The script stands in for the page behind redirectUri: it splits the state, calls the port found
// in it and passes on the nonce alone.
TEST_F(BrowserSignin, AppleCompletesThroughTheRelayedCallback) {
  svc.on("POST", "/auth/apple", Reply::json(200, auth_json("acc", "ref", "apple-user")));
  browse([this](const std::string& url) {
    std::string state = query_param(url, "state");
    int port = std::stoi(state.substr(state.rfind('.') + 1));
    std::string nonce = state.substr(0, state.rfind('.'));
    // The flow waits for an id_token or an error. A code does not end the wait, even with the
    // right nonce, and neither does a request without parameters.
    pages.push_back(get(port, "/callback?code=only-a-code&state=" + nonce));
    pages.push_back(get(port, "/callback"));
    // %20 becomes a space while the plus stays, which gives "Ada L+ovelace". user is not among the
    // flow's keys and must not show up in the request.
    pages.push_back(get(port, "/callback?id_token=apple.jwt&state=" + nonce +
                                  "&name=Ada%20L+ovelace&user=ignored"));
  });
  auto r = cmd.call("apple_sign_in", {{"serviceId", "com.orvanta.web"},
                                      {"redirectUri", "https://orvanta.example/apple/cb"}});
  ASSERT_FALSE(r.is_error()) << r.error_text();
  EXPECT_EQ(r.json()["id"], "apple-user");
  EXPECT_EQ(handle->shown.load(), 1);

  std::string state = query_param(opened_url, "state");
  // Reading the digits as a number and measuring them again shows that nothing follows the port.
  // With port 51234 the state has 22 + 1 + 5 = 28 characters.
  ASSERT_EQ(state.size(), 22u + 1 + std::to_string(std::stoi(state.substr(23))).size());
  EXPECT_EQ(opened_url,
            "https://appleid.example.test/auth/authorize?response_type=code&response_mode=form_post"
            "&client_id=com.orvanta.web&redirect_uri=https%3A%2F%2Forvanta.example%2Fapple%2Fcb"
            "&scope=name%20email&state=" +
                state);
  // The sign-in can finish before the browser thread has stored the last page it read.
  browser.join();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_NE(pages[0].find("<body></body>"), std::string::npos);
  EXPECT_NE(pages[1].find("<body></body>"), std::string::npos);
  EXPECT_NE(pages[2].find("You can close this tab and return to Orvanta."), std::string::npos);
  // No device was passed, so the body must have no device key.
  EXPECT_EQ(svc.last("POST", "/auth/apple").json(),
            Json({{"identityToken", "apple.jwt"},
                  {"fullName", "Ada L+ovelace"},
                  {"onboardingFlow", "email_first"},
                  {"attribution", {{"platform", "desktop"}}}}));
}

// The state decides before anything else: with a wrong or missing one, even a provider error is
// reported as a mismatch. The first case sends the state just as it stood in the URL, which fails
// because the port is still attached.
TEST_F(BrowserSignin, AppleJudgesTheStateFirst) {
  stored_session("old-a", "old-r");
  struct Case {
    const char* name;
    std::string query;  // "{nonce}" and "{state}" are replaced
    std::string error;
  } cases[] = {
      {"state with the port", "id_token=t&state={state}", "Apple sign-in state mismatch"},
      {"error and wrong state", "error=user_cancelled&state=nope", "Apple sign-in state mismatch"},
      {"error and no state", "error=user_cancelled", "Apple sign-in state mismatch"},
      {"error and right state", "error=user%5Fcancelled&state={nonce}",
       "apple returned error: user_cancelled"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (browser.joinable()) browser.join();
    std::string query = c.query;
    browse([query](const std::string& url) {
      std::string state = query_param(url, "state");
      std::string nonce = state.substr(0, state.rfind('.'));
      std::string q = query;
      // Both placeholders are 7 characters long. A query without one of them is sent as it is.
      if (auto p = q.find("{nonce}"); p != std::string::npos) q.replace(p, 7, nonce);
      if (auto p = q.find("{state}"); p != std::string::npos) q.replace(p, 7, state);
      get(std::stoi(state.substr(state.rfind('.') + 1)), "/?" + q);
    });
    auto r = cmd.call("apple_sign_in", {{"serviceId", "s"}, {"redirectUri", "https://r/"}});
    EXPECT_EQ(r.error_text(), c.error);
    EXPECT_EQ(keyring->get("access-token"), "old-a");
  }
  // Counted over all the cases: none of them may reach the account service.
  EXPECT_EQ(svc.count("POST", "/auth/apple"), 0u);
}

// Only complete hexadecimal escapes are decoded, in either letter case; "%", "%4" and "%zz1" stay
// as they are, and so does a plus. If the decoded bytes are not valid UTF-8, the whole value falls
// back to its raw text.
TEST(Loopback, QueryValuesDecode) {
  struct {
    const char* in;
    const char* out;
  } cases[] =
      {
          {"a%2Fb", "a/b"},       {"a%2fb", "a/b"},     {"%zz1", "%zz1"},
          {"a+b", "a+b"},         {"%", "%"},           {"%4", "%4"},
          {"%C3%A9", "\xC3\xA9"}, {"%FF%FE", "%FF%FE"},  // not UTF-8 once decoded: used as it came
      };
  for (const auto& c : cases) EXPECT_EQ(decode_query_value(c.in), c.out) << c.in;
}

// Keys match by exact case, the last duplicate wins, and a key without '=' is skipped. The method
// does not matter and a line without a target gives nothing. A second '?' ends the query, so
// "code=x?state=y&code=z" yields only code x.
TEST(Loopback, RequestLinesGiveTheirParameters) {
  std::vector<std::string> keys = {"code", "state"};
  struct {
    std::string request;
    CallbackParams params;
  } cases[] = {
      {"GET /?code=1&state=s HTTP/1.1\r\nHost: x\r\n\r\n", {{"code", "1"}, {"state", "s"}}},
      {"GET /?state=s&code=1&code=2 HTTP/1.1\r\n", {{"code", "2"}, {"state", "s"}}},
      {"GET /?Code=1&STATE=s&other=3 HTTP/1.1\r\n", {}},
      {"GET /favicon.ico HTTP/1.1\r\n", {}},
      {"GET\r\n", {}},
      {"POST /cb?code=x?state=y&code=z HTTP/1.1", {{"code", "x"}}},
      {"GET /?code&state=s HTTP/1.1", {{"state", "s"}}},
      {"GET /?code=%E2%82 HTTP/1.1", {{"code", "%E2%82"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_callback_request(c.request, keys), c.params) << c.request;
  }
}

TEST(Loopback, RandomTokensAreUrlSafe) {
  // The argument counts random bytes, not characters: 16 bytes give 22 characters and 64 give 86.
  EXPECT_EQ(random_urlsafe_token(16).size(), 22u);
  EXPECT_EQ(random_urlsafe_token(64).size(), 86u);
  EXPECT_NE(random_urlsafe_token(16), random_urlsafe_token(16));
  // 300 bytes make 400 characters, enough for '+', '/' or '=' to turn up if the plain base64
  // alphabet were used.
  for (char c : random_urlsafe_token(300)) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
  }
  // RFC 7636 appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // A literal plus becomes %2B because a bare one stands for a space. The star is kept, while the
  // tilde is escaped.
  EXPECT_EQ(form_urlencode("a b*~/+"), "a+b*%7E%2F%2B");
}

// A connection that sends nothing must not use up the whole wait. The listener drops it after
// receive_timeout and serves the next one, which brings the code.
TEST(Loopback, SilentConnectionIsDroppedAndTheNextOneServed) {
  auto l = bind_loopback_listener();
  ASSERT_TRUE(l);
  int port = *l->port();
  ASSERT_TRUE(l->set_nonblocking());
  LoopbackWait wait;
  wait.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  wait.keys = {"code"};
  wait.timeout_text = "timed out";
  // Far shorter than the five-second deadline, so there is time left for the second connection.
  wait.receive_timeout = std::chrono::milliseconds(300);
  wait.page = [](const CallbackParams&) { return std::string("page"); };
  wait.decide = [](const CallbackParams& p) -> std::optional<Status> {
    if (p.count("code")) return Status();
    return std::nullopt;
  };
  // The starting text tells a thread that never got its answer from one that read an empty answer,
  // which is the result expected below.
  std::string silent_answer = "<unset>", answer;
  std::thread browser([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    char buf[64];
    // Blocks until the listener gives up on this connection, so the request with the code starts
    // only after that.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // sends nothing; the listener hangs up
    silent_answer = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    ::close(fd);
    answer = get(port, "/?code=7");
  });
  auto r = run_loopback_wait(*l, wait);
  // Joined before the first ASSERT, which would return from the test with the thread still
  // joinable and end the process. The join also makes both answers ready to read.
  browser.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->at("code"), "7");
  EXPECT_EQ(silent_answer, "");  // closed without an answer
  // The length is that of the text "page", 4 bytes, and "Connection: close" matches the hang-up
  // that send_raw waits for.
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 4\r\n"
            "Connection: close\r\n\r\npage");
}

TEST(Loopback, ListenerReportsSystemErrors) {
  auto l = bind_loopback_listener();
  ASSERT_TRUE(l) << l.error();
  auto port = l->port();
  ASSERT_TRUE(port);
  // The system picks a free port, so the number cannot be foretold, only that it is not 0.
  EXPECT_GT(*port, 0);
  // 98 is the Linux value of EADDRINUSE, so this expectation holds only there.
  EXPECT_EQ(system_error_text(EADDRINUSE), "Address already in use (os error 98)");
}

}  // namespace
}  // namespace orvanta
