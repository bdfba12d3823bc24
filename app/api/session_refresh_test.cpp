#include "app/api/session_refresh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/api/api_control.h"
#include "app/api/api_request.h"
#include "testing/app/api_fixture.h"

namespace orvanta {
namespace {

using testutil::ClientTest;
using testutil::RecordedRequest;
using testutil::Reply;

using SessionRefresh = ClientTest;

TEST_F(SessionRefresh, A401RefreshesOnceAndResendsWithTheNewToken) {
  stored_session("old-access", "old-refresh");
  svc.on("GET", "/library", [](const RecordedRequest& r) {
    return r.header("Authorization") == "Bearer new-access"
               ? Reply::json(200, {{"courses", Json::array()}})
               : Reply::json(401, {{"error", {{"code", "unauthorized"}}}});
  });
  svc.on("POST", "/auth/refresh",
         Reply::json(200, {{"accessToken", "new-access"}, {"refreshToken", "new-refresh"}}));

  auto r = api_request(HttpMethod::Get, "/library", std::nullopt, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"courses":[]})");

  ASSERT_EQ(svc.count("POST", "/auth/refresh"), 1u);
  auto refresh = svc.last("POST", "/auth/refresh");
  EXPECT_EQ(refresh.body, R"({"refreshToken":"old-refresh"})");
  EXPECT_FALSE(refresh.has_header("Authorization"));
  EXPECT_EQ(refresh.header("X-App-Channel"), "release");
  auto sent = svc.requests("GET", "/library");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer old-access");
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer new-access");
  EXPECT_EQ(keyring->get("access-token"), "new-access");
  EXPECT_EQ(keyring->get("refresh-token"), "new-refresh");
  EXPECT_EQ(handle->count("session-ended"), 0u);
}

TEST_F(SessionRefresh, SecondA401IsReturnedWithoutAnotherRefresh) {
  stored_session("a", "r");
  svc.on("GET", "/x", Reply::json(401, {{"error", {{"message", "still no"}}}}));
  svc.on("POST", "/auth/refresh", Reply::json(200, {{"accessToken", "a2"}}));
  auto r = api_request(HttpMethod::Get, "/x", std::nullopt, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(svc.count("POST", "/auth/refresh"), 1u);
  EXPECT_EQ(svc.count("GET", "/x"), 2u);
  // An answer without a refresh token keeps the stored one.
  EXPECT_EQ(keyring->get("refresh-token"), "r");
  EXPECT_EQ(refresh_token(), "r");
  EXPECT_EQ(access_token(), "a2");
}

TEST_F(SessionRefresh, A401WithoutTheTokenAskedForStartsNoRefresh) {
  stored_session("a", "r");
  svc.on("POST", "/auth/sign-in", Reply::json(401, {{"error", {{"code", "bad_password"}}}}));
  auto r = api_request(HttpMethod::Post, "/auth/sign-in", Json::object(), false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(svc.count("POST", "/auth/refresh"), 0u);
}

TEST_F(SessionRefresh, RefusedRefreshEndsTheSessionOnceForManyRequests) {
  for (int refusal : {401, 403}) {
    SCOPED_TRACE(refusal);
    svc.clear_requests();
    handle->reset();
    clear_session_ended_sent();
    stored_session("a", "revoked");
    svc.on("GET", "/x",
           Reply::json(401, {{"error", {{"code", "expired"}, {"message", "Expired"}}}}));
    std::atomic<int> in_flight{0}, overlap{0};
    svc.on("POST", "/auth/refresh", [&](const RecordedRequest&) {
      if (in_flight.fetch_add(1) > 0) overlap = 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      in_flight.fetch_sub(1);
      return Reply::json(refusal, {{"error", {{"code", "revoked"}}}});
    });

    std::vector<std::thread> threads;
    std::vector<Result<ApiAnswer>> results(6, Err("unset"));
    for (size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back(
          [&, i] { results[i] = api_request(HttpMethod::Get, "/x", std::nullopt, true); });
    }
    for (auto& t : threads) t.join();

    for (const auto& r : results) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->status, 401);
      EXPECT_EQ(r->body, R"({"error":{"code":"expired","message":"Expired"}})");
    }
    EXPECT_EQ(overlap.load(), 0) << "refreshes ran in parallel";
    EXPECT_GE(svc.count("POST", "/auth/refresh"), 1u);
    EXPECT_EQ(handle->count("session-ended"), 1u);
    EXPECT_EQ(handle->events.front().second, Json(nullptr));
    EXPECT_FALSE(keyring->get("access-token"));
    EXPECT_FALSE(keyring->get("refresh-token"));
    EXPECT_FALSE(refresh_token());
    // Nobody resent: every request was answered by its first 401.
    EXPECT_EQ(svc.count("GET", "/x"), results.size());
  }
}

TEST_F(SessionRefresh, ConcurrentRefreshesRunOneAfterTheOther) {
  stored_session("a0", "r0");
  std::atomic<int> in_flight{0}, overlap{0}, n{0};
  svc.on("POST", "/auth/refresh", [&](const RecordedRequest&) {
    if (in_flight.fetch_add(1) > 0) overlap = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int k = ++n;
    in_flight.fetch_sub(1);
    return Reply::json(
        200, {{"accessToken", "a" + std::to_string(k)}, {"refreshToken", "r" + std::to_string(k)}});
  });
  svc.on("GET", "/y", [](const RecordedRequest& r) {
    return r.header("Authorization") == "Bearer a0" ? Reply::json(401, nullptr)
                                                    : Reply::json(200, r.header("Authorization"));
  });
  std::vector<std::thread> threads;
  std::vector<Result<ApiAnswer>> results(3, Err("unset"));
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back(
        [&, i] { results[i] = api_request(HttpMethod::Get, "/y", std::nullopt, true); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlap.load(), 0);
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
  }
  // Each waiting caller ran its own refresh with the token its predecessor stored.
  auto refreshes = svc.requests("POST", "/auth/refresh");
  ASSERT_EQ(refreshes.size(), 3u);
  EXPECT_EQ(refreshes[0].body, R"({"refreshToken":"r0"})");
  EXPECT_EQ(refreshes[1].body, R"({"refreshToken":"r1"})");
  EXPECT_EQ(refreshes[2].body, R"({"refreshToken":"r2"})");
  EXPECT_EQ(keyring->get("refresh-token"), "r3");
}

TEST_F(SessionRefresh, FailuresThatKeepTheSession) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error_start;
  } cases[] = {
      {"server fault", Reply::json(500, nullptr), "refresh failed"},
      {"rate limit", Reply::json(429, nullptr), "refresh failed"},
      {"bad body", Reply::json(200, {{"token", "x"}}),
       "error decoding response body: missing field `accessToken`"},
      {"twice", Reply::text(200, R"({"accessToken":"a","accessToken":"b"})", "application/json"),
       "error decoding response body: duplicate field `accessToken`"},
      {"broken off", Reply::text(200, std::string(2000, ' ')).truncated(), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    handle->reset();
    stored_session("a", "r");
    svc.on("POST", "/auth/refresh", c.reply);
    auto s = refresh_session();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().rfind(c.error_start, 0), 0u) << s.error();
    EXPECT_EQ(keyring->get("access-token"), "a");
    EXPECT_EQ(keyring->get("refresh-token"), "r");
    EXPECT_EQ(refresh_token(), "r");
    EXPECT_EQ(handle->count("session-ended"), 0u);
  }
}

TEST_F(SessionRefresh, NothingToRefreshWith) {
  auto s = refresh_session();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "no refresh token");
  EXPECT_EQ(svc.count("POST", "/auth/refresh"), 0u);

  // With no token at all the request goes bare, and its 401 comes back as it was.
  svc.on("GET", "/me", Reply::json(401, {{"error", {{"code", "unauthorized"}}}}));
  auto r = api_request(HttpMethod::Get, "/me", std::nullopt, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_FALSE(svc.last("GET", "/me").has_header("Authorization"));

  stored_session("a", "r");
  control::reset_api_base();
  auto nobase = refresh_session();
  ASSERT_FALSE(nobase);
  EXPECT_EQ(nobase.error(), "API base URL not initialised");
}

TEST_F(SessionRefresh, ResendThatFailsGivesTheNetworkText) {
  stored_session("a", "r");
  svc.on("GET", "/z",
         {Reply::json(401, nullptr), Reply::text(200, std::string(3000, 'x')).truncated()});
  svc.on("POST", "/auth/refresh", Reply::json(200, {{"accessToken", "a2"}}));
  auto r = api_request(HttpMethod::Get, "/z", std::nullopt, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kCutBodyErrorText);  // the text of the second failure
}

}  // namespace
}  // namespace orvanta
