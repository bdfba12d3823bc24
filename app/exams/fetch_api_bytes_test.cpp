/*
 * Runs fetch_api_bytes against the fixture's scripted service and checks both what the caller gets
 * back and what was sent. The tests store a session or do without one, script replies per method
 * and path, make the call and then read the recorded requests. Results pass through text_of, so a
 * body and an error text are compared the same way.
 */
#include "app/exams/fetch_api_bytes.h"

#include <gtest/gtest.h>

#include "app/api/api_base.h"
#include "app/api/api_control.h"
#include "testing/app/api_fixture.h"

namespace orvanta::exams {
namespace {

using testing::Reply;
using testutil::ClientTest;

class FetchApiBytes : public ClientTest {
 protected:
  // A failure gets the prefix "error: ", so an expected body must not begin with that text or the
  // two would look alike.
  static std::string text_of(const Result<std::string>& r) {
    return r ? r.value() : "error: " + r.error();
  }
};

TEST_F(FetchApiBytes, BodiesComeBackByteForByteAndFailuresAsTheClientWordsThem) {
  stored_session("tok-1", "ref-1");
  // The length is given because the literal holds a NUL after 4 characters; without it the string
  // would end at "%PDF" and lose the other 7 bytes.
  const std::string binary("%PDF\0\xff\xfe end", 11);
  struct Case {
    Reply reply;
    std::string answer;
  } cases[] = {
      {Reply::text(200, binary, "application/pdf"), binary},
      {Reply::text(200, "", "application/pdf"), ""},
      {Reply::text(404, "<html>nope</html>", "text/html"), "error: request failed (404)"},
      {Reply::json(500, {{"error", {{"code", "render_failed"}, {"message", " No sheet "}}}}),
       "error: [render_failed] No sheet (500)"},
      {Reply::json(409, {{"error", {{"code", "duplicate_document"}, {"details", {{"id", 3}}}}}}),
       R"(error: duplicate_document:{"id":3})"},
  };
  for (const auto& c : cases) {
    svc.on("POST", "/writer/export", c.reply);
    EXPECT_EQ(text_of(fetch_api_bytes(HttpMethod::Post, "/writer/export", Json{{"a", 1}})),
              c.answer);
  }
  auto last = svc.last("POST", "/writer/export");
  EXPECT_EQ(last.body, R"({"a":1})");
  EXPECT_EQ(last.header("authorization"), "Bearer tok-1");
  EXPECT_EQ(last.header("x-app-version"), "0.1.0");
}

TEST_F(FetchApiBytes, A401IsRenewedOnceAndResentOnce) {
  stored_session("tok-1", "ref-1");
  svc.on("GET", "/sheet",
         {Reply::json(401, Json::object()), Reply::text(200, "bytes", "image/png")});
  svc.on("POST", "/auth/refresh", Reply::json(200, testutil::auth_json("tok-2", "ref-2")));
  EXPECT_EQ(text_of(fetch_api_bytes(HttpMethod::Get, "/sheet?format=png", std::nullopt)), "bytes");
  auto gets = svc.requests("GET", "/sheet");
  // Stops the test on a wrong count, since gets[0] and gets[1] are indexed next.
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].query, "format=png");
  EXPECT_EQ(gets[1].header("authorization"), "Bearer tok-2");

  // A second 401 after a good renewal is the answer; no second renewal.
  svc.clear_requests();
  svc.on("GET", "/sheet", Reply::json(401, {{"error", {{"message", "still no"}}}}));
  EXPECT_EQ(text_of(fetch_api_bytes(HttpMethod::Get, "/sheet", std::nullopt)),
            "error: still no (401)");
  // Counted since clear_requests: the first try and one resend, with one renewal between them.
  EXPECT_EQ(svc.count("GET", "/sheet"), 2u);
  EXPECT_EQ(svc.count("POST", "/auth/refresh"), 1u);
}

TEST_F(FetchApiBytes, SignedOutOfflineAndWithoutABase) {
  // Signed out: no Authorization, and the 401 itself is reported once the renewal has nothing
  // to renew with.
  svc.on("GET", "/sheet", Reply::json(401, Json::object()));
  EXPECT_EQ(text_of(fetch_api_bytes(HttpMethod::Get, "/sheet", std::nullopt)),
            "error: request failed (401)");
  // One GET only: without a successful renewal nothing is resent.
  ASSERT_EQ(svc.count("GET", "/sheet"), 1u);
  EXPECT_FALSE(svc.last("GET", "/sheet").has_header("authorization"));

  // From here on the base no longer points at the fixture's service, so the checks that need it
  // come first.
  set_api_base("http://127.0.0.1:1");
  EXPECT_EQ(text_of(fetch_api_bytes(HttpMethod::Get, "/sheet", std::nullopt)),
            "error: [network] No internet connection. Please check your connection and try again.");
  control::reset_api_base();
  EXPECT_EQ(text_of(fetch_api_bytes(HttpMethod::Get, "/sheet", std::nullopt)),
            "error: API base URL not initialised");
}

}  // namespace
}  // namespace orvanta::exams
