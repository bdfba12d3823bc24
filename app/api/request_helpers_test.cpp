#include "app/api/request_helpers.h"

#include <gtest/gtest.h>

#include <chrono>

#include "app/api/api_control.h"
#include "app/api/api_request.h"
#include "testing/app/api_fixture.h"

namespace orvanta {
namespace {

using testutil::ClientTest;
using testutil::Reply;
using Clock = std::chrono::steady_clock;

using RequestHelpers = ClientTest;

TEST(JsonBody, DecodesOrNamesWhereItStopped) {
  EXPECT_EQ(*decode_json_body(""), Json(nullptr));
  EXPECT_EQ(*decode_json_body(" \n\t"), Json(nullptr));
  EXPECT_EQ(*decode_json_body(" {\"a\":[1,2]} \n"), Json({{"a", {1, 2}}}));
  auto ok = decode_json_body("ok");
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().find(" at line 1 column "), std::string::npos) << ok.error();
  auto trailing = decode_json_body("{} x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error(), "trailing characters at line 1 column 4");
}

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode_component("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(percent_encode_component("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(percent_encode_component("A-Z_a.z~0"), "A-Z_a.z~0");
  EXPECT_EQ(percent_encode_component("%+?&="), "%25%2B%3F%26%3D");
  EXPECT_EQ(percent_encode_component(""), "");
}

TEST_F(RequestHelpers, JsonCallsAndTheirErrorForms) {
  svc.on("GET", "/gone",
         Reply::json(404, {{"error", {{"code", "not_found"}, {"message", "gone"}}}}));
  svc.on("GET", "/empty", Reply::empty(204));
  svc.on("GET", "/ok", Reply::text(200, "ok"));
  stored_session("tok", "r");

  auto plain = api_call_json(HttpMethod::Get, "/gone", std::nullopt, true);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "[not_found] gone (404)");
  auto typed = api_call_typed(HttpMethod::Get, "/gone", std::nullopt, true);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error(),
            R"(api_error:{"code":"not_found","details":null,"message":"gone","status":404})");
  auto timed = request_json_with_timeout(HttpMethod::Get, "/gone", std::nullopt, 90);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().rfind("api_error:", 0), 0u);

  EXPECT_EQ(*api_call_json(HttpMethod::Get, "/empty", std::nullopt, false), Json(nullptr));
  EXPECT_EQ(*api_call_json_timeout(HttpMethod::Get, "/empty", std::nullopt, 90), Json(nullptr));
  EXPECT_EQ(*api_call_typed(HttpMethod::Get, "/empty", std::nullopt, false), Json(nullptr));
  EXPECT_EQ(*api_get_blocking("/empty"), Json(nullptr));

  auto notjson = api_get_blocking("/ok");
  ASSERT_FALSE(notjson);
  EXPECT_NE(notjson.error().find(" at line 1 column "), std::string::npos);
  EXPECT_EQ(svc.last("GET", "/ok").header("Authorization"), "Bearer tok");
}

TEST_F(RequestHelpers, BlockingTasksSendTheirBodiesAndDiscardAnswers) {
  svc.on("POST", "/quizzes/q%2F1/feedback", Reply::text(200, "thanks"));
  svc.on("PATCH", "/quizzes/q1", Reply::text(200, "<html>"));
  svc.on("DELETE", "/courses/c1", Reply::text(200, "not json"));
  svc.on("DELETE", "/courses/c2", Reply::json(403, {{"error", {{"message", "no"}}}}));
  svc.on("POST", "/gen", Reply::json(200, {{"id", 5}}));
  stored_session("tok", "r");

  EXPECT_TRUE(api_post_json_blocking("/quizzes/" + percent_encode_component("q/1") + "/feedback",
                                     "s1", "up"));
  EXPECT_EQ(svc.last("POST", "/quizzes/q%2F1/feedback").body, R"({"setId":"s1","vote":"up"})");
  EXPECT_TRUE(api_patch_json_blocking("/quizzes/q1", "New name"));
  EXPECT_EQ(svc.last("PATCH", "/quizzes/q1").body, R"({"name":"New name"})");
  EXPECT_TRUE(api_delete_blocking("/courses/c1"));
  EXPECT_EQ(svc.last("DELETE", "/courses/c1").header("Authorization"), "Bearer tok");
  auto refused = api_delete_blocking("/courses/c2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no (403)");
  EXPECT_EQ(*api_post_body_blocking("/gen", Json{{"n", 1}}), Json({{"id", 5}}));
  EXPECT_EQ(svc.last("POST", "/gen").body, R"({"n":1})");
}

TEST_F(RequestHelpers, StreamDeliversEventsAsTheyArrive) {
  svc.on("POST", "/chat/stream",
         Reply::sse({{": comment\nevent: status\ndata: {\"text\":\n", 0},
                     {"data: \"thinking\"}\n\n", 700},
                     {"event:token\r\ndata:  {\"delta\":\"hi\"}  \r\n\r\n", 0},
                     {"id: 7\nretry: 10\ndata:[DONE]", 0}}));
  stored_session("tok", "r");
  auto start = Clock::now();
  auto stream =
      send_stream_request(svc.base_url() + "/chat/stream", Json{{"message", "hi"}}, "tok");
  ASSERT_TRUE(stream) << stream.error().description;
  EXPECT_EQ((*stream)->status(), 200);

  std::vector<std::pair<SseEvent, Clock::duration>> got;
  auto s = read_sse_events(**stream,
                           [&](const SseEvent& e) { got.emplace_back(e, Clock::now() - start); });
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first.event, "status");
  EXPECT_EQ(got[0].first.data, R"({"text":"thinking"})");
  EXPECT_EQ(got[1].first.event, "token");
  EXPECT_EQ(got[1].first.data, R"({"delta":"hi"})");
  EXPECT_EQ(got[2].first.event, "message");
  EXPECT_EQ(got[2].first.data, "[DONE]");
  // The first event is handed on before the server's pause ends, not with the rest.
  EXPECT_LT(got[0].second, std::chrono::milliseconds(500));
  EXPECT_GE(got[1].second, std::chrono::milliseconds(650));

  auto req = svc.last("POST", "/chat/stream");
  EXPECT_EQ(req.header("Accept"), "text/event-stream");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok");
  EXPECT_FALSE(req.has_header("X-App-Channel"));
  EXPECT_FALSE(req.has_header("X-App-Version"));
  EXPECT_EQ(req.body, R"({"message":"hi"})");
}

TEST_F(RequestHelpers, StreamErrorsAndSilence) {
  control::set_http_limits(HttpLimits{std::chrono::milliseconds(2000),
                                      std::chrono::milliseconds(600), std::chrono::seconds(90)});
  svc.on("POST", "/denied", Reply::json(401, {{"error", {{"code", "unauthorized"}}}}));
  svc.on("POST", "/quiet", Reply::sse({{"data: 1\n\n", 1500}, {"data: 2\n\n", 0}}));
  svc.on("POST", "/bad", Reply::sse({{"data: \xFF\n\n", 0}}));

  auto denied = send_stream_request(svc.base_url() + "/denied", Json::object(), std::nullopt);
  ASSERT_TRUE(denied);
  EXPECT_EQ((*denied)->status(), 401);
  EXPECT_EQ(*(*denied)->read_all(), R"({"error":{"code":"unauthorized"}})");
  EXPECT_FALSE(svc.last("POST", "/denied").has_header("Authorization"));

  auto quiet = send_stream_request(svc.base_url() + "/quiet", Json::object(), std::nullopt);
  ASSERT_TRUE(quiet);
  int n = 0;
  auto s = read_sse_events(**quiet, [&](const SseEvent&) { ++n; });
  EXPECT_EQ(n, 1);
  ASSERT_FALSE(s);  // silent for longer than the read limit
  EXPECT_EQ(s.error(), kNetworkErrorText);

  auto bad = send_stream_request(svc.base_url() + "/bad", Json::object(), std::nullopt);
  ASSERT_TRUE(bad);
  auto b = read_sse_events(**bad, [](const SseEvent&) {});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "stream did not contain valid UTF-8");

  set_api_base("http://127.0.0.1:1");
  auto refused = send_stream_request("http://127.0.0.1:1/x", Json::object(), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(network_error_text(refused.error()), kNetworkErrorText);
}

TEST(SseParser, LinesSplitAnywhere) {
  std::vector<SseEvent> got;
  SseParser p([&](const SseEvent& e) { got.push_back(e); });
  std::string text = "event: a\r\ndata: x\ndata: y\n\nevent: \ndata: z\n\n\n\ndat: no\nDATA: no\n";
  for (char c : text) ASSERT_TRUE(p.feed(std::string_view(&c, 1)));
  ASSERT_TRUE(p.feed("data: last"));
  ASSERT_TRUE(p.finish());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].event, "a");
  EXPECT_EQ(got[0].data, "xy");
  EXPECT_EQ(got[1].event, "");
  EXPECT_EQ(got[1].data, "z");
  EXPECT_EQ(got[2].event, "message");
  EXPECT_EQ(got[2].data, "last");
}

}  // namespace
}  // namespace orvanta
