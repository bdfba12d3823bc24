// The circle chat stream through ov-invoke against the fake service: the command answers null
// at once and the reply reaches the output only as circle-chat events of its stream id.
#include <gtest/gtest.h>

#include "testing/invoke/invoke_cases.h"

namespace orvanta::circles {
namespace {

using nlohmann::json;
using testing::Reply;
using testing::sse_event;
using testing::StreamPiece;

using CircleChatInvoke = testing::InvokeTest;

// Expected when a stream closes before a done or error event has arrived.
constexpr const char* kCutOff = "[internal] The reply was cut off before it finished.";

// The circle-chat events of a run, as (name, payload) in order.
std::vector<std::pair<std::string, json>> chat_events(const testing::InvokeRun& run) {
  std::vector<std::pair<std::string, json>> out;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // Events of other kinds are dropped and the order is kept.
  for (const auto& e : run.events)
    if (e.first.rfind("circle-chat-", 0) == 0) out.push_back(e);
  return out;
}

json chat_args() {
  // The slash in the circle id and the white space around the body are there to show encoding and
  // trimming; the id must arrive as the one segment in `kChatPath`.
  return {{"circleId", "a/b"}, {"streamId", "s1"}, {"body", "  hi \n"}, {"clientId", "k"}};
}
constexpr const char* kChatPath = "/circles/a%2Fb/chat/stream";

// Builds an expected event for stream "s1", the same id that `chat_args` sends.
std::pair<std::string, json> token(const std::string& delta) {
  return {"circle-chat-token", {{"streamId", "s1"}, {"delta", delta}}};
}
std::pair<std::string, json> error(const std::string& text) {
  return {"circle-chat-error", {{"streamId", "s1"}, {"error", text}}};
}

TEST_F(CircleChatInvoke, RepliesBecomeTokenDoneAndErrorEvents) {
  struct Case {
    const char* what;
    std::vector<StreamPiece> reply;
    std::vector<std::pair<std::string, json>> events;
  };
  // Each case pairs the pieces of a streamed reply with the exact events it must cause. A done or
  // error event stops the cut-off from being added, but later tokens still pass. In the fourth
  // case the nameless event and the one without data cause nothing, while the token that is not
  // JSON still gives an empty delta. In the last, 5 is valid JSON but no object, so the message is
  // null.
  const std::vector<Case> cases = {
      {"tokens without done: the tokens, then the cut-off",
       {{sse_event("token", R"({"delta":"Hel"})")}, {sse_event("token", R"({"delta":"lo"})")}},
       {token("Hel"), token("lo"), error(kCutOff)}},
      {"an error event ends it alone",
       {{sse_event("token", R"({"delta":"a"})")},
        {sse_event("error", R"({"error":{"message":"quota"}})")}},
       {token("a"), error("quota")}},
      {"tokens after done are relayed, no cut-off",
       {{sse_event("done", R"({"message":{"id":1}})")}, {sse_event("token", R"({"delta":"b"})")}},
       {{"circle-chat-done", {{"streamId", "s1"}, {"message", {{"id", 1}}}}}, token("b")}},
      {"data split over lines, data that is not JSON, nameless and empty events",
       {{"event: token\ndata: {\"delta\":\ndata: \"x\"}\n\n"},
        {sse_event("token", "not json")},
        {"data: {\"delta\":\"ignored\"}\n\n"},
        {"event: token\n\n"},
        {sse_event("error", "{\"error\":{}}")}},
       {token("x"), token(""), error("error")}},
      {"a last event without its empty line is handled",
       {{"event: done\ndata: 5"}},
       {{"circle-chat-done", {{"streamId", "s1"}, {"message", nullptr}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Forgets the previous case's requests, so that `last` below can only find this one's.
    svc_->clear_requests();
    svc_->on("POST", kChatPath, Reply::sse(c.reply));
    auto run = home_->run("circles_chat_stream", chat_args());
    EXPECT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_EQ(run.output, "null");
    EXPECT_EQ(chat_events(run), c.events);
    auto req = svc_->last("POST", kChatPath);
    // The body text lost its outer white space, and the keys come in alphabetical order because
    // the JSON object sorts them, whatever order the command wrote them in.
    EXPECT_EQ(req.body, R"({"body":"hi","clientId":"k"})");
    EXPECT_EQ(req.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(req.header("accept"), "text/event-stream");
  }
}

TEST_F(CircleChatInvoke, AFirst401RefreshesOnceAndResendsOnce) {
  svc_->on("POST", "/auth/refresh",
           Reply::json(200, {{"accessToken", "tok-2"}, {"refreshToken", "ref-2"}}));
  // Two replies in turn: the first request gets the 401, the one sent again after the refresh gets
  // the stream.
  svc_->on("POST", kChatPath,
           {Reply::json(401, {{"error", {{"code", "expired"}, {"message", "Expired"}}}}),
            Reply::sse({{sse_event("token", R"({"delta":"ok"})")},
                        {sse_event("done", R"({"message":"m"})")}})});
  auto run = home_->run("circles_chat_stream", chat_args());
  // The refused first attempt leaves no trace in the events: no error is shown for it.
  EXPECT_EQ(chat_events(run),
            (std::vector<std::pair<std::string, json>>{
                token("ok"), {"circle-chat-done", {{"streamId", "s1"}, {"message", "m"}}}}));
  EXPECT_EQ(svc_->count("POST", "/auth/refresh"), 1u);
  ASSERT_EQ(svc_->count("POST", kChatPath), 2u);
  // The second attempt must carry the token that the refresh returned, not the one refused.
  EXPECT_EQ(svc_->last("POST", kChatPath).header("authorization"), "Bearer tok-2");

  // A second 401 after the refresh is the answer, through the api_error text.
  svc_->clear_requests();
  // This single reply answers both attempts. Since the requests were cleared, the counts below
  // cover this run alone: one refresh and two chat requests.
  svc_->on("POST", kChatPath,
           Reply::json(401, {{"error", {{"code", "expired"}, {"message", " Expired "}}}}));
  run = home_->run("circles_chat_stream", chat_args());
  // The error is the api_error text with its JSON: the message is trimmed, and `details` is null
  // because the reply had none.
  EXPECT_EQ(
      chat_events(run),
      (std::vector<std::pair<std::string, json>>{error(
          R"(api_error:{"code":"expired","details":null,"message":"Expired","status":401})")}));
  EXPECT_EQ(svc_->count("POST", "/auth/refresh"), 1u);
  EXPECT_EQ(svc_->count("POST", kChatPath), 2u);
  // The refreshes replaced the stored tokens; the table test expects "Bearer tok-1", so the first
  // pair is put back.
  ASSERT_TRUE(home_->set_tokens("tok-1", "ref-1"));
}

TEST_F(CircleChatInvoke, WithoutAnApiBaseItStillAnswersNullAndReportsAnEvent) {
  home_->set_api_base("");
  auto run = home_->run("circles_chat_stream", chat_args());
  // Restored straight after the run, before the checks.
  home_->set_api_base(svc_->base_url());
  EXPECT_EQ(run.status, 0) << run.stderr_text;
  EXPECT_EQ(run.output, "null");
  EXPECT_EQ(chat_events(run),
            (std::vector<std::pair<std::string, json>>{error("API base URL not initialised")}));
  // The stream must fail before it sends anything, so the service has seen no request at all.
  EXPECT_TRUE(svc_->requests().empty());
}

}  // namespace
}  // namespace orvanta::circles
