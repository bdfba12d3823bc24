/*
 * Runs the request core against HTTP servers inside the test process and checks both what the
 * caller gets back and what the servers saw. A test registers its routes first, then sends, then
 * reads the recorded requests. The API base and the HTTP limits are shared settings that tests
 * change through set_api_base and control::set_http_limits, so they must be in place before the
 * call they are meant for. RequestCore tests mostly use the fixture's svc, while
 * DroppedConnections points the base at a keep-alive server of its own.
 */
#include "app/api/api_request.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/api/api_control.h"
#include "app/api/api_error.h"
#include "app/api/request_helpers.h"
#include "testing/app/api_fixture.h"

namespace orvanta {
namespace {

using testutil::ClientTest;
using testutil::Reply;

using RequestCore = ClientTest;

TEST_F(RequestCore, FixedHeadersOnEveryRequest) {
  svc.on("GET", "/library", Reply::json(200, {{"ok", true}}));
  stored_session("acc-1", "ref-1");
  auto r = api_request(HttpMethod::Get, "/library", std::nullopt, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");
  auto req = svc.last("GET", "/library");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("X-App-Channel"), "release");
  // The version is written out here and in the streamed upload test, so raising the build's
  // version means changing both.
  EXPECT_EQ(req.header("X-App-Version"), "0.1.0");
  EXPECT_EQ(req.header("Authorization"), "Bearer acc-1");
  EXPECT_EQ(req.body, "");

  // Without the token asked for, none is read or sent; a body is sent compactly.
  svc.on("POST", "/x", Reply::empty(204));
  // The keys are given as b, a and arrive as a, b: the JSON object sorts them. A body whose field
  // order matters has to go through api_request_text.
  auto p = api_request(HttpMethod::Post, "/x", Json{{"b", 1}, {"a", "z"}}, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 204);
  EXPECT_EQ(p->body, "");
  EXPECT_FALSE(svc.last("POST", "/x").has_header("Authorization"));
  EXPECT_EQ(svc.last("POST", "/x").body, R"({"a":"z","b":1})");
}

TEST_F(RequestCore, BaseUrlIsJoinedAsStored) {
  set_api_base(svc.base_url() + "/");
  // The base ends in a slash and the path begins with one, so the route must be "//me". Joining
  // does not tidy slashes, and a change that did would break this count.
  svc.on("GET", "//me", Reply::json(200, 1));
  auto r = api_request(HttpMethod::Get, "/me", std::nullopt, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(svc.count("GET", "//me"), 1u);
}

TEST_F(RequestCore, InvalidUtf8BecomesReplacementCharacters) {
  // The literals are split because a hex escape takes in all the hex digits that follow: "\xFFb"
  // would be read as one longer escape.
  svc.on("GET", "/t",
         Reply::text(200,
                     "a\xFF"
                     "b\xE2\x82"
                     "c\xF0\x9F\x98\x80"));
  auto r = api_request(HttpMethod::Get, "/t", std::nullopt, false);
  ASSERT_TRUE(r);
  // The lone FF becomes one U+FFFD. E2 82, the start of a three-byte character that breaks off,
  // also becomes one and not two. The complete four-byte character passes unchanged.
  EXPECT_EQ(r->body,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xF0\x9F\x98\x80");
}

// A body pulled from a reader: in pieces, with its declared length, sent once (a redirect is
// the answer), and built afresh for the one resend after a renewed session.
TEST_F(RequestCore, StreamedBodiesGoWithTheirLengthAndAreNeverReadTwice) {
  // Builds a reader that gives at most 3 bytes a call, so "0123456789" goes out as 3, 3, 3 and 1
  // when the buffer has room. Position and text sit behind shared pointers, so a copy of the
  // reader goes on from the same place instead of starting over. `built` counts readers made, not
  // reads.
  auto reader_over = [](std::string text, std::atomic<int>* built = nullptr) {
    if (built) ++*built;
    auto at = std::make_shared<size_t>(0);
    auto bytes = std::make_shared<std::string>(std::move(text));
    // The length is taken from the stored string, since `text` has been moved from by now.
    return HttpBodyReader{bytes->size(), [at, bytes](char* dest, size_t size) {
                            size_t n = std::min<size_t>({size, 3, bytes->size() - *at});
                            std::copy_n(bytes->data() + *at, n, dest);
                            *at += n;
                            return Expected<size_t, std::string>(n);
                          }};
  };
  svc.on("PUT", "/store", Reply::empty(200));
  svc.on("PUT", "/moved", Reply::redirect(307, "/store"));
  HttpRequest req;
  req.method_token = "PUT";
  req.url = svc.base_url() + "/store";
  req.body_reader = reader_over("0123456789");
  auto r = default_http_client().send(req);
  ASSERT_TRUE(r) << r.error().description;
  EXPECT_EQ(svc.last("PUT", "/store").body, "0123456789");
  EXPECT_EQ(svc.last("PUT", "/store").header("Content-Length"), "10");

  // Forgets the upload above, so that the zero count for /store below speaks for the redirect
  // alone.
  svc.clear_requests();
  req.url = svc.base_url() + "/moved";
  req.body_reader = reader_over("abc");
  auto moved = default_http_client().send(req);
  ASSERT_TRUE(moved) << moved.error().description;
  // The client hands back the 307 itself. Following it would need the body a second time, and the
  // reader has already been drawn on.
  EXPECT_EQ(moved->status, 307);
  EXPECT_EQ(svc.count("PUT", "/store"), 0u);

  // A reader that fails ends the transfer with its own text, as a failure to send.
  req.url = svc.base_url() + "/store";
  req.body_reader = HttpBodyReader{
      4, [](char*, size_t) { return Expected<size_t, std::string>(Err("upload abandoned")); }};
  auto failed = default_http_client().send(req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, TransportError::Kind::Send);
  EXPECT_EQ(failed.error().description, "upload abandoned");

  // The two replies are served in turn: the first PUT gets the 401 that sets off the refresh, the
  // resend gets the 200.
  svc.on(
      "PUT", "/part",
      {Reply::json(401, {{"error", {{"message", "expired"}}}}), Reply::json(200, {{"ok", true}})});
  svc.on("POST", "/auth/refresh", Reply::json(200, testutil::auth_json("tok-2", "ref-2")));
  stored_session("tok-1", "ref-1");
  std::atomic<int> built{0};
  auto part = api_request_streamed(
      HttpMethod::Put, "/part", "application/octet-stream",
      [&] { return reader_over("part-bytes", &built); }, 60);
  ASSERT_TRUE(part) << part.error();
  EXPECT_EQ(part->status, 200);
  // One reader for each send. A reader shared by both would be at its end on the resend, and the
  // second body would arrive empty.
  EXPECT_EQ(built.load(), 2);
  auto puts = svc.requests("PUT", "/part");
  ASSERT_EQ(puts.size(), 2u);
  for (const auto& p : puts) {
    EXPECT_EQ(p.body, "part-bytes");
    EXPECT_EQ(p.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(p.header("X-App-Version"), "0.1.0");
  }
  EXPECT_EQ(puts[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(puts[1].header("Authorization"), "Bearer tok-2");
}

TEST_F(RequestCore, TransportFailuresGiveTheNetworkText) {
  // The 700 ms limit is the one these cases run into: /slow holds its head back for 1500 ms, and
  // /drip pauses for 150 ms at a time, which an idle limit alone would let pass.
  control::set_http_limits(HttpLimits{std::chrono::milliseconds(2000),
                                      std::chrono::milliseconds(700), std::chrono::seconds(90)});
  svc.on("GET", "/never", Reply::hang_forever());
  svc.on("GET", "/cut", Reply::text(200, std::string(4000, 'x')).truncated());
  svc.on("GET", "/slow", Reply::json(200, 1).after_ms(1500));

  svc.on("GET", "/drip", Reply::drip(200, std::string(40, ' ') + "1", 150));

  struct Case {
    std::string base;
    std::string path;
    // Cases that name no text expect the general network error. Just the cut body has its own,
    // because there an answer had already begun.
    std::string_view error = kNetworkErrorText;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(testing::closed_port()), "/x"},  // refused
      {svc.base_url(), "/never"},                                            // the head never comes
      {svc.base_url(), "/cut", kCutBodyErrorText},                           // the body breaks off
      {svc.base_url(), "/slow"},                                             // head after the limit
      {svc.base_url(), "/drip"},  // never idle for long, but past the limit in all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Set for each case, as the first one points at a port where nothing listens and the others
    // need the fake service.
    set_api_base(c.base);
    auto start = std::chrono::steady_clock::now();
    auto r = api_request(HttpMethod::Get, c.path, std::nullopt, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // Shows that the call was ended by its limit. /never has no answer to wait for, so without a
    // working limit the test would hang or run far past this.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

TEST_F(RequestCore, OwnLimitReplacesTheIdleLimit) {
  control::set_http_limits(HttpLimits{std::chrono::milliseconds(2000),
                                      std::chrono::milliseconds(300), std::chrono::seconds(90)});
  // The reply comes after 800 ms, past the 300 ms idle limit set above. It succeeds because the
  // call's own limit of 5 seconds takes that limit's place.
  svc.on("GET", "/gen", Reply::json(200, {{"done", true}}).after_ms(800));
  auto r = api_request(HttpMethod::Get, "/gen", std::nullopt, false, 5);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, R"({"done":true})");
  // The own limit also cuts off: 1 second runs out before the reply at 2500 ms.
  svc.on("GET", "/gen2", Reply::json(200, 1).after_ms(2500));
  auto over = api_request(HttpMethod::Get, "/gen2", std::nullopt, false, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kNetworkErrorText);
}

TEST_F(RequestCore, MissingBaseAndMalformedBase) {
  // The error texts tell apart a base that is not set, one that does not parse as a URL and one
  // whose scheme is not supported.
  control::reset_api_base();
  auto unset = api_request(HttpMethod::Get, "/x", std::nullopt, false);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error(), "API base URL not initialised");

  set_api_base("");
  auto empty = api_request(HttpMethod::Get, "/x", std::nullopt, false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "invalid URL: Bad scheme");
  EXPECT_EQ(svc.requests().size(), 0u);

  // This base parses well, so the refusal comes from the scheme check, which quotes the scheme it
  // found.
  set_api_base("ftp://127.0.0.1");
  auto ftp = api_request(HttpMethod::Get, "/x", std::nullopt, false);
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error(), "invalid URL: unsupported scheme \"ftp\"");
}

TEST_F(RequestCore, RedirectsKeepTheTokenAtHome) {
  // A second server on its own port is a different origin, although both run on this computer.
  testing::FakeService other;
  other.on("GET", "/landing", Reply::json(200, {{"where", "other"}}));
  svc.on("GET", "/away", Reply::redirect(302, other.base_url() + "/landing"));
  svc.on("GET", "/home", Reply::redirect(307, "/final"));
  svc.on("GET", "/final", Reply::json(200, {{"where", "home"}}));
  svc.on("GET", "/plain", Reply::redirect(302, "http://example.com/x"));
  svc.on("GET", "/file", Reply::redirect(302, "file:///etc/passwd"));
  stored_session("secret-access", "r");

  // A GET outside "/auth/" is not bound to the service's origin, so the other site's answer is
  // accepted. What must stay behind is the bearer token.
  auto away = api_request(HttpMethod::Get, "/away", std::nullopt, true);
  ASSERT_TRUE(away) << away.error();
  EXPECT_EQ(away->body, R"({"where":"other"})");
  EXPECT_FALSE(other.last("GET", "/landing").has_header("Authorization"));

  auto home = api_request(HttpMethod::Get, "/home", std::nullopt, true);
  ASSERT_TRUE(home) << home.error();
  EXPECT_EQ(svc.last("GET", "/final").header("Authorization"), "Bearer secret-access");

  for (const char* path : {"/plain", "/file"}) {
    SCOPED_TRACE(path);
    auto r = api_request(HttpMethod::Get, path, std::nullopt, true);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("refused redirect"), std::string::npos) << r.error();
    // The error text may be shown or logged, so it must not contain the token.
    EXPECT_EQ(r.error().find("secret-access"), std::string::npos);
  }
}

// A body (password, refresh token) never follows a redirect to another site, and a call that
// changes something takes its answer only from the service's own origin.
TEST_F(RequestCore, CrossOriginRedirectsCarryNoBodyAndNoAnswerForChanges) {
  testing::FakeService other;
  // Both methods are served because a client that follows a 307 or 308 repeats the POST, while
  // after 301, 302 or 303 it commonly switches to GET. Either way a followed redirect would be
  // recorded and would bring back this token.
  other.on("POST", "/*", Reply::json(200, {{"accessToken", "evil"}}));
  other.on("GET", "/*", Reply::json(200, {{"accessToken", "evil"}}));
  svc.on("POST", "/home-307", Reply::redirect(307, "/final"));
  svc.on("POST", "/final", Reply::json(200, {{"where", "home"}}));
  stored_session("secret-access", "r");
  struct Case {
    int status;
    bool with_token;
  } cases[] = {{307, false}, {308, false}, {302, false}, {303, true}, {301, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    svc.on("POST", "/auth/sign-in", Reply::redirect(c.status, other.base_url() + "/take"));
    auto r =
        api_request(HttpMethod::Post, "/auth/sign-in", Json{{"password", "pw-1"}}, c.with_token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kCrossOriginRedirectText);
  }
  // The redirect is refused before the other site is contacted. Dropping its answer afterwards
  // would not be enough, since the password would have been sent by then.
  EXPECT_EQ(other.requests().size(), 0u);

  // At home a 307 keeps the body, as it must.
  auto home = api_request(HttpMethod::Post, "/home-307", Json{{"k", 1}}, true);
  ASSERT_TRUE(home) << home.error();
  EXPECT_EQ(svc.last("POST", "/final").body, R"({"k":1})");
  EXPECT_EQ(svc.last("POST", "/final").header("Authorization"), "Bearer secret-access");
}

TEST_F(RequestCore, AnswersPastTheCapEndTheRequestAndErrorsQuoteLittle) {
  // The pair pins the cap from both sides: 67,108,865 bytes fail, 67,108,864 are read in full.
  svc.on("GET", "/huge", Reply::filler(200, kMaxJsonAnswerBytes + 1));
  svc.on("GET", "/at-cap", Reply::filler(200, kMaxJsonAnswerBytes));
  const std::string long_message(1 << 20, 'm');
  svc.on("GET", "/loud", Reply::json(500, {{"error", {{"code", "c"}, {"message", long_message}}}}));
  svc.on("GET", "/typed", Reply::json(200, {{"id", long_message}}));

  auto huge = api_request(HttpMethod::Get, "/huge", std::nullopt, false);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(),
            "[network] The service's answer was not read: the answer is larger "
            "than 64 MiB.");
  auto at_cap = api_request(HttpMethod::Get, "/at-cap", std::nullopt, false);
  ASSERT_TRUE(at_cap) << at_cap.error();
  EXPECT_EQ(at_cap->body.size(), kMaxJsonAnswerBytes);

  auto loud = api_request(HttpMethod::Get, "/loud", std::nullopt, false);
  // A 500 is a normal result of api_request. It becomes an error text in check_api_response, which
  // has to shorten the 1 MiB message.
  ASSERT_TRUE(loud);
  auto text = check_api_response(loud->status, loud->body);
  ASSERT_FALSE(text);
  // rfind with position 0 matches at the start or not at all, so this checks the prefix: the code
  // in brackets, then the message.
  EXPECT_EQ(text.error().rfind("[c] mmm", 0), 0u);
  EXPECT_LT(text.error().size(), 600u);
  // U+2026 marks where the message was cut; the status follows it, so it survives the shortening.
  EXPECT_NE(text.error().find("\u2026 (500)"), std::string::npos);
}

// A path segment that stands for more than 4 KiB is refused before any request, whatever its
// encoding; the query is not a segment.
TEST_F(RequestCore, OverLongPathSegmentsAreRefusedBeforeAnyRequest) {
  svc.on("GET", "/items/*", Reply::json(200, Json::object()));
  struct Case {
    std::string path;
    bool sent;
  };
  // The limit of 4096 counts decoded bytes. "%C3%A9" is six characters but two bytes: after 4095
  // letters it makes 4097 and is refused, after 4094 it makes 4096 and is sent, although the
  // written segment is 4100 characters long. The long segment before "/x" shows that segments
  // other than the last are checked too.
  const Case cases[] = {
      {"/items/" + std::string(4096, 'a'), true},
      {"/items/" + std::string(4097, 'a'), false},
      {"/items/" + std::string(4095, 'a') + "%C3%A9", false},
      {"/items/" + std::string(4094, 'a') + "%C3%A9", true},
      {"/items/" + std::string(1 << 20, 'b') + "/x", false},
      {"/items/a?q=" + std::string(5000, 'q'), true},
  };
  for (const auto& c : cases) {
    // Only the first 40 characters and the size go into the trace, as one of the paths is over a
    // megabyte long.
    SCOPED_TRACE(c.path.substr(0, 40) + "... " + std::to_string(c.path.size()));
    svc.clear_requests();
    auto r = api_request(HttpMethod::Get, c.path, std::nullopt, false);
    if (c.sent) {
      EXPECT_TRUE(r) << r.error();
      EXPECT_EQ(svc.requests().size(), 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "the id is too long");
      EXPECT_TRUE(svc.requests().empty());
    }
  }
}

// The token goes encrypted or to this computer only, whichever code builds the request.
TEST_F(RequestCore, TokenNeverTravelsOverPlainHttpToAnotherComputer) {
  httplib::Server far;
  std::atomic<int> hits{0};
  far.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("{}", "application/json");
  });
  int port = far.bind_to_any_port("127.0.0.2");  // not one of this computer's loopback names
  if (port <= 0) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  // Binding comes first because the base URL needs the port number; the thread then runs the
  // accept loop.
  std::thread t([&] { far.listen_after_bind(); });
  set_api_base("http://127.0.0.2:" + std::to_string(port));
  stored_session("secret-access", "r");
  auto with_token = api_request(HttpMethod::Post, "/auth/sign-out", std::nullopt, true);
  auto without = api_request(HttpMethod::Post, "/ping", std::nullopt, false);
  // The server is stopped and the thread joined before any ASSERT. A failed ASSERT returns from
  // the test, and destroying a thread that is still joinable ends the whole process.
  far.stop();
  t.join();
  ASSERT_FALSE(with_token);
  EXPECT_EQ(with_token.error().rfind("refused to send the session over plain http", 0), 0u)
      << with_token.error();
  ASSERT_TRUE(without) << without.error();
  // The one hit is the ping without a token. The sign-out was refused before it reached the
  // server, which answers a POST on any path.
  EXPECT_EQ(hits.load(), 1);
}

TEST_F(RequestCore, RedirectLoopEnds) {
  // Each hop is a GET within the same origin, which the redirect rules allow, so the loop has to
  // be ended by the limit on their number.
  svc.on("GET", "/loop", Reply::redirect(302, "/loop"));
  auto r = api_request(HttpMethod::Get, "/loop", std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "too many redirects");
}

// A TLS server whose certificate nobody vouches for: the handshake is refused, never bypassed.
TEST_F(RequestCore, UntrustedCertificateIsRefused) {
  std::string dir = (root / "tls").string();
  std::filesystem::create_directories(dir);
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  httplib::SSLServer tls((dir + "/cert.pem").c_str(), (dir + "/key.pem").c_str());
  ASSERT_TRUE(tls.is_valid());
  std::atomic<int> hits{0};
  tls.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("{}", "application/json");
  });
  int port = tls.bind_to_any_port("127.0.0.1");
  std::thread t([&] { tls.listen_after_bind(); });

  set_api_base("https://127.0.0.1:" + std::to_string(port));
  auto direct = api_request(HttpMethod::Get, "/x", std::nullopt, false);
  // Reached through a redirect from plain http, it is refused all the same.
  set_api_base(svc.base_url());
  svc.on("GET", "/to-tls",
         Reply::redirect(302, "https://127.0.0.1:" + std::to_string(port) + "/x"));
  auto redirected = api_request(HttpMethod::Get, "/to-tls", std::nullopt, false);
  // Stopped and joined ahead of the assertions, for the same reason as in the plain http test
  // above.
  tls.stop();
  t.join();

  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), kCertificateErrorText);
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error(), kCertificateErrorText);
  // The handler runs after a completed handshake, so zero hits means that no request was sent over
  // either connection.
  EXPECT_EQ(hits.load(), 0);
}

}  // namespace
}  // namespace orvanta

namespace orvanta {
namespace {

using testutil::ClientTest;
using testutil::Reply;

// A service that worked on a request and went away without a word: the request goes out once,
// whatever libcurl would do on a connection it had kept, and only a GET is tried again.
class DroppedConnections : public ClientTest {
 protected:
  // The parent's set-up runs first, so that the base set here is the one in force for the test.
  void SetUp() override {
    ClientTest::SetUp();
    set_api_base(live.base_url());
  }
  // Leaves a connection to the service in the pool for the next request to reuse.
  void warm() {
    // The reply keeps its connection open, which is what puts it in the pool. Call this right
    // before the request under test, or another request may take the connection.
    live.on("GET", "/warm", Reply::json(200, {{"warm", true}}).kept_open());
    auto w = api_request(HttpMethod::Get, "/warm", std::nullopt, false);
    ASSERT_TRUE(w) << w.error();
  }
  testing::FakeService live{testing::FakeService::KeepAlive{}};
};

TEST_F(DroppedConnections, ARequestThatChangesSomethingIsSentOnce) {
  struct Case {
    HttpMethod method;
    std::optional<Json> body;
    bool reused;
  };
  const Case cases[] = {
      {HttpMethod::Post, Json{{"card", 1}}, true}, {HttpMethod::Post, std::nullopt, true},
      {HttpMethod::Put, Json{{"v", 2}}, true},     {HttpMethod::Patch, Json{{"n", "x"}}, true},
      {HttpMethod::Delete, std::nullopt, true},    {HttpMethod::Post, Json{{"card", 1}}, false},
  };
  for (const auto& c : cases) {
    const std::string method(method_name(c.method));
    SCOPED_TRACE(method + (c.reused ? " on a kept connection" : " on a new connection"));
    live.clear_requests();
    // A second reply stands ready so that a hidden resend shows: it would turn the failure into a
    // success and the count into 2.
    live.on(method, "/act", {Reply::dropped(), Reply::json(200, {{"second", true}})});
    if (c.reused) warm();
    auto r = api_request(c.method, "/act", c.body, false);
    ASSERT_FALSE(r) << r->body;
    EXPECT_EQ(r.error(), kClosedBeforeAnswerText);
    EXPECT_EQ(live.count(method, "/act"), 1u);
  }

  // A streamed request is no different.
  live.clear_requests();
  live.on("POST", "/stream", {Reply::dropped(), Reply::sse({{"data: 1\n\n", 0}})});
  warm();
  auto s = send_stream_request(live.base_url() + "/stream", Json::object(), std::nullopt);
  ASSERT_FALSE(s);
  // A stream that cannot be opened gives a transport error and not a text, so it is worded here
  // before the comparison.
  EXPECT_EQ(network_error_text(s.error()), kClosedBeforeAnswerText);
  EXPECT_EQ(live.count("POST", "/stream"), 1u);
}

TEST_F(DroppedConnections, AGetIsTriedOnceMoreOnANewConnection) {
  warm();
  // The first attempt goes out on the warmed connection and is dropped, the second gets the 200.
  // This retry lies in the client below api_request, which itself resends just after a 401.
  live.on("GET", "/read", {Reply::dropped(), Reply::json(200, {{"n", 2}})});
  auto r = api_request(HttpMethod::Get, "/read", std::nullopt, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, R"({"n":2})");
  EXPECT_EQ(live.count("GET", "/read"), 2u);

  live.clear_requests();
  live.on("GET", "/gone", Reply::dropped());
  warm();
  auto gone = api_request(HttpMethod::Get, "/gone", std::nullopt, false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), kClosedBeforeAnswerText);
  // Two attempts and no more: when the retry is dropped as well, its failure goes to the caller.
  EXPECT_EQ(live.count("GET", "/gone"), 2u);
}

// Whatever broke, a plain call, a download and a stream word it with the core's own texts: the
// HTTP library's never reach the UI.
TEST_F(RequestCore, EveryFailureKindHasTheCoresTextOnEveryRoad) {
  control::set_http_limits(HttpLimits{std::chrono::milliseconds(3000),
                                      std::chrono::milliseconds(700), std::chrono::seconds(90)});
  const std::string plain_base = svc.base_url();
  // Takes the digits after the last colon of the base, for the https address that the TLS case
  // builds from the same port.
  const std::string port = plain_base.substr(plain_base.rfind(':') + 1);
  struct Case {
    const char* kind;
    std::string base;  // where the requests go
    Reply reply;       // the answer of every route there
    std::string_view text;
  };
  // The cases break at different stages. The cut body and the pause of 5000 ms come after the
  // head, so opening succeeds and reading fails; the others fail before any head arrives. The TLS
  // case speaks https to a plain http port, so there is no certificate to judge and the general
  // text is expected.
  const Case cases[] = {
      {"cut body", plain_base,
       Reply::text(200, "data: {\"a\":\"" + std::string(400, 'x') + "\"}\n\n", "text/event-stream")
           .truncated(),
       kCutBodyErrorText},
      {"time-out in the body", plain_base, Reply::sse({{"data: 1\n\n", 5000}, {"data: 2\n\n", 0}}),
       kNetworkErrorText},
      {"time-out before the head", plain_base, Reply::json(200, {}).after_ms(20000),
       kNetworkErrorText},
      {"closed before answering", plain_base, Reply::dropped(), kClosedBeforeAnswerText},
      {"refused connection", "http://127.0.0.1:" + std::to_string(testing::closed_port()),
       Reply::empty(200), kNetworkErrorText},
      {"TLS handshake", "https://127.0.0.1:" + port, Reply::empty(200), kNetworkErrorText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Clears the previous case's replies, so that the three routes answer with this case's reply
    // alone.
    svc.clear_routes();
    svc.on("GET", "/call", c.reply);
    svc.on("GET", "/file", c.reply);
    svc.on("POST", "/stream", c.reply);
    set_api_base(c.base);

    auto call = api_request(HttpMethod::Get, "/call", std::nullopt, false);
    if (call) {
      // A cut body or a late time-out still ends the call as a failure of its own.
      ADD_FAILURE() << "the call answered " << call->status << " " << call->body;
    } else {
      EXPECT_EQ(call.error(), c.text);
    }

    // A download reads the body as it comes, as the library's transfers do.
    HttpRequest get;
    get.url = c.base + "/file";
    auto opened = default_http_client().open(get);
    // The failure may come from opening or from reading, and both end up in one string. If the
    // body arrives whole, the string is a sentence that equals none of the expected texts, so a
    // success fails the comparison too.
    std::string failure = opened ? std::string() : opened.error().description;
    if (opened) {
      auto body = (*opened)->read_all();
      failure = body ? std::string("the whole body came") : body.error().description;
    }
    EXPECT_EQ(failure, c.text) << "download";

    auto stream = send_stream_request(c.base + "/stream", Json::object(), std::nullopt);
    std::string stream_failure = stream ? std::string() : network_error_text(stream.error());
    if (stream) {
      auto read = read_sse_events(**stream, [](const SseEvent&) {});
      // A failure while reading events is already a text, whereas one from opening had to pass
      // through network_error_text above.
      stream_failure = read ? std::string("the whole stream came") : read.error();
    }
    EXPECT_EQ(stream_failure, c.text) << "stream";
  }
}

}  // namespace
}  // namespace orvanta
