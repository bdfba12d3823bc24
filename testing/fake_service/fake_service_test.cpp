/*
 * Drives a loopback HTTP service with real httplib clients and checks both sides of each exchange:
 * what the client receives and what the service recorded. Each test builds its own service,
 * scripts routes with `on`, sends requests to its port and then reads the records back, so no
 * routes or records pass between tests. The streaming and hanging cases also measure elapsed time
 * on a steady clock, with margins around the scripted pauses.
 */
#include "testing/fake_service/fake_service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

namespace orvanta::testing {
namespace {

using Clock = std::chrono::steady_clock;

TEST(FakeService, ScriptsRoutesAndRecordsRequests) {
  FakeService svc;
  svc.on("POST", "/auth/sign-in", Reply::json(200, {{"ok", true}}).with_header("X-Req", "7"));
  svc.on("GET", "/seq", {Reply::json(401, {{"n", 1}}), Reply::json(200, {{"n", 2}})});
  svc.on("GET", "/items/*", [](const RecordedRequest& r) { return Reply::text(200, r.path); });

  httplib::Client cli("127.0.0.1", svc.port());
  httplib::Headers hs = {{"Authorization", "Bearer t"}};
  auto r = cli.Post("/auth/sign-in?x=1&y=a%20b", hs, R"({"email":"a@b.c"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_EQ(r->get_header_value("X-Req"), "7");

  // The lookup uses the bare path although the request carried a query, because the query is
  // recorded apart from it.
  auto rec = svc.last("POST", "/auth/sign-in");
  EXPECT_EQ(rec.query, "x=1&y=a%20b");
  EXPECT_EQ(rec.param("y"), "a b");
  EXPECT_EQ(rec.header("authorization"), "Bearer t");
  EXPECT_EQ(rec.header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(rec.json()["email"], "a@b.c");

  // A sequence answers in order and its last reply repeats.
  EXPECT_EQ(cli.Get("/seq")->status, 401);
  EXPECT_EQ(cli.Get("/seq")->status, 200);
  EXPECT_EQ(cli.Get("/seq")->status, 200);
  EXPECT_EQ(svc.count("GET", "/seq"), 3u);

  EXPECT_EQ(cli.Get("/items/abc")->body, "/items/abc");
  EXPECT_EQ(cli.Get("/items/a%2Fb")->body, "/items/a%2Fb");  // escapes are kept
  auto miss = cli.Get("/nowhere");
  EXPECT_EQ(miss->status, 404);
  EXPECT_NE(miss->body.find("not_scripted"), std::string::npos);
  // Unscripted requests are recorded too: 1 sign-in + 3 to /seq + 2 to /items + 1 to /nowhere = 7.
  EXPECT_EQ(svc.requests().size(), 7u);
}

TEST(FakeService, FormBodiesDecode) {
  FakeService svc;
  svc.on("POST", "/token", Reply::json(200, {}));
  httplib::Client cli("127.0.0.1", svc.port());
  cli.Post("/token", "code=a%2Fb&redirect_uri=http%3A%2F%2F127.0.0.1&x=1+2",
           "application/x-www-form-urlencoded");
  auto rec = svc.last("POST", "/token");
  EXPECT_EQ(rec.form_value("code"), "a/b");
  EXPECT_EQ(rec.form_value("redirect_uri"), "http://127.0.0.1");
  // In a form body "+" stands for a space, so "1+2" decodes to "1 2".
  EXPECT_EQ(rec.form_value("x"), "1 2");
}

TEST(FakeService, StreamsPiecesAsTheyAreWritten) {
  FakeService svc;
  svc.on("GET", "/stream", Reply::sse({{sse_event("a", "1"), 600}, {sse_event("", "2\n3"), 0}}));
  httplib::Client cli("127.0.0.1", svc.port());
  std::string got;
  Clock::time_point first_at{};
  auto start = Clock::now();
  auto r = cli.Get("/stream", [&](const char* d, size_t n) {
    // Only the first chunk finds `got` empty, so later chunks leave the timestamp alone.
    if (got.empty()) first_at = Clock::now();
    got.append(d, n);
    return true;
  });
  auto end = Clock::now();
  ASSERT_TRUE(r);
  // The unnamed event has no "event:" line, and its two-line data becomes two "data:" lines.
  EXPECT_EQ(got, "event: a\ndata: 1\n\ndata: 2\ndata: 3\n\n");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");
  // The first event arrives before the pause that precedes the second one ends.
  EXPECT_LT(first_at - start, std::chrono::milliseconds(450));
  EXPECT_GE(end - start, std::chrono::milliseconds(600));
}

TEST(FakeService, HangTruncateAndStop) {
  FakeService svc;
  svc.on("GET", "/never", Reply::hang_forever());
  svc.on("GET", "/cut", Reply::text(200, std::string(1000, 'x')).truncated());
  httplib::Client cli("127.0.0.1", svc.port());
  cli.set_read_timeout(std::chrono::milliseconds(200));
  auto start = Clock::now();
  EXPECT_FALSE(cli.Get("/never"));
  // The client gives up after its 200 ms read timeout; the bound of 190 leaves 10 ms for timer
  // slack.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(190));
  EXPECT_TRUE(svc.wait_for("GET", "/never", 1));

  httplib::Client cli2("127.0.0.1", svc.port());
  EXPECT_FALSE(cli2.Get("/cut"));  // the body breaks off

  // This must precede the next request to /never, which would otherwise hang again; cli3 does not
  // have the 200 ms timeout.
  svc.release_hangs();
  httplib::Client cli3("127.0.0.1", svc.port());
  EXPECT_EQ(cli3.Get("/never")->status, 503);

  int port = svc.port();
  svc.stop();
  httplib::Client cli4("127.0.0.1", port);
  EXPECT_FALSE(cli4.Get("/never"));
}

}  // namespace
}  // namespace orvanta::testing
