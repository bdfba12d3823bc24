#include "app/api/run_api_blocking.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/app/api_fixture.h"

namespace orvanta {
namespace {

using testing::Reply;
using testutil::ClientTest;

class RunApiBlocking : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    stored_session("tok-1", "ref-1");
  }
  static std::string text_of(const CommandResult& r) {
    return r.is_error() ? "error: " + r.error_text() : r.to_json_text();
  }
};

TEST_F(RunApiBlocking, AnswersTheBodyAsJsonOrOneErrorText) {
  struct Case {
    Reply reply;
    std::string answer;
  } cases[] = {
      {Reply::empty(204), "null"},
      {Reply::text(200, " \r\n\t ", "application/json"), "null"},
      {Reply::text(200, "[1,{\"b\":2}]", "application/json"), "[1,{\"b\":2}]"},
      {Reply::text(200, "[1]\n  word", "application/json"),
       "error: trailing characters at line 2 column 3"},
      {Reply::text(200, "{\"a\":", "application/json"),
       "error: EOF while parsing a value at line 1 column 5"},
      {Reply::text(404, "<html>", "text/html"),
       R"~(error: api_error:{"code":"","details":null,"message":"request failed (404)","status":404})~"},
      {Reply::json(
           409,
           {{"error", {{"code", "taken"}, {"message", " Name taken "}, {"details", {{"n", 1}}}}}}),
       R"(error: api_error:{"code":"taken","details":{"n":1},"message":"Name taken","status":409})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    svc.on("POST", "/things/a%2Fb", c.reply);
    EXPECT_EQ(
        text_of(run_api_blocking(kOutsideTasks, HttpMethod::Post, "/things/a%2Fb", Json{{"x", 1}})),
        c.answer);
    EXPECT_EQ(text_of(run_api_blocking(kOutsideTasks, HttpMethod::Post, "/things/a%2Fb",
                                       std::nullopt, 600)),
              c.answer);
  }
  auto sent = svc.requests("POST", "/things/a%2Fb");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].body, R"({"x":1})");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(sent[1].body, "");

  // A record keeps its fields' order.
  OrderedJson rec = OrderedJson::object();
  rec["z"] = 1;
  rec["a"] = 2;
  svc.on("PUT", "/rec", Reply::json(200, {{"ok", true}}));
  EXPECT_EQ(text_of(run_api_blocking_record(kOutsideTasks, HttpMethod::Put, "/rec", rec)),
            R"({"ok":true})");
  EXPECT_EQ(svc.last("PUT", "/rec").body, R"({"z":1,"a":2})");

  // Transport failures and a missing base come through as the request core's texts.
  set_api_base("http://127.0.0.1:1");
  EXPECT_EQ(text_of(run_api_blocking(kOutsideTasks, HttpMethod::Get, "/x", std::nullopt)),
            "error: [network] No internet connection. Please check your connection and try again.");
}

TEST_F(RunApiBlocking, The401IsRenewedOnceAndARefusedRenewalGivesTheStatus) {
  svc.on("GET", "/me/x",
         {Reply::json(401, {{"error", {{"message", "expired"}}}}), Reply::json(200, {{"v", 2}})});
  svc.on("POST", "/auth/refresh", Reply::json(200, testutil::auth_json("tok-2", "ref-2")));
  EXPECT_EQ(text_of(run_api_blocking(kOutsideTasks, HttpMethod::Get, "/me/x", std::nullopt, 90)),
            R"({"v":2})");
  auto gets = svc.requests("GET", "/me/x");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].header("authorization"), "Bearer tok-2");

  svc.clear_requests();
  svc.on("GET", "/me/y", Reply::json(401, {{"error", {{"message", "expired"}}}}));
  svc.on("POST", "/auth/refresh", Reply::json(401, Json::object()));
  EXPECT_EQ(text_of(run_api_blocking(kOutsideTasks, HttpMethod::Get, "/me/y", std::nullopt)),
            R"(error: api_error:{"code":"","details":null,"message":"expired","status":401})");
  EXPECT_EQ(svc.count("GET", "/me/y"), 1u);
  EXPECT_EQ(svc.count("POST", "/auth/refresh"), 1u);
}

TEST_F(RunApiBlocking, CallsStartedTogetherDoNotWaitForEachOther) {
  // The first answer waits until the second request has arrived: a runner that ran one call
  // after the other would never let the second arrive.
  svc.on("GET", "/first", [this](const testing::RecordedRequest&) {
    bool both = svc.wait_for("GET", "/second", 1, std::chrono::seconds(20));
    return Reply::json(200, {{"both", both}});
  });
  svc.on("GET", "/second", Reply::json(200, {{"ok", true}}));
  CommandResult first, second;
  std::thread a(
      [&] { first = run_api_blocking(kOutsideTasks, HttpMethod::Get, "/first", std::nullopt); });
  ASSERT_TRUE(svc.wait_for("GET", "/first", 1));
  std::thread b(
      [&] { second = run_api_blocking(kOutsideTasks, HttpMethod::Get, "/second", std::nullopt); });
  a.join();
  b.join();
  EXPECT_EQ(text_of(first), R"({"both":true})");
  EXPECT_EQ(text_of(second), R"({"ok":true})");
}

}  // namespace
}  // namespace orvanta
