// The tutor call commands through ov-invoke, with the tokens in a real keyring: the tool and
// lesson commands against the fake study service, the session description against a voice
// service stand-in on loopback, the call websocket against a websocket peer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/invoke/invoke_cases.h"
#include "testing/ws_peer/ws_peer.h"

namespace orvanta::calls {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CommandCase;
using testing::kPlainError;
using testing::RefusedCase;
using testing::Reply;
using testing::WsConnection;
using testing::WsPeer;
using testing::WsTurn;

using CallsInvoke = testing::InvokeTest;

// Collects the payloads of one event, in the order printed, from stderr lines made of "event", the
// name and a JSON text. A payload that does not parse throws and so fails the test.
std::vector<json> events(const testing::InvokeRun& run, const std::string& name) {
  std::vector<json> out;
  std::istringstream lines(run.stderr_text);
  std::string line;
  // The final space keeps a longer event name with the same beginning from matching.
  const std::string prefix = "event " + name + " ";
  while (std::getline(lines, line))
    if (line.rfind(prefix, 0) == 0) out.push_back(json::parse(line.substr(prefix.size())));
  return out;
}

// Every line the tool printed for an earlier step of its chain.
std::vector<std::string> step_lines(const testing::InvokeRun& run) {
  // Holds successes and failures alike, in order. The last command's outcome is not among them; it
  // is read from run.output or run.error.
  std::vector<std::string> out;
  std::istringstream lines(run.stderr_text);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("answer ", 0) == 0 || line.rfind("failed ", 0) == 0) out.push_back(line);
  return out;
}

// Each step becomes three arguments: "--then", the command name and its arguments as JSON text.
// The steps share one process, which the tests rely on, because the secret and the socket slot
// live in memory and would be gone in a second run.
std::vector<std::string> chain(std::initializer_list<std::pair<const char*, json>> steps) {
  std::vector<std::string> out;
  for (const auto& [name, args] : steps) {
    out.emplace_back("--then");
    out.emplace_back(name);
    out.push_back(args.dump());
  }
  return out;
}

// Each row gives a command, its arguments and the request it must cause, with the exact body. The
// expected bodies list their keys alphabetically because nlohmann's default object is a sorted
// map: call_draw builds kind before args, yet args comes out first.
TEST_F(CallsInvoke, ToolAndLessonCommandsSendTheirOneRequest) {
  auto plain = [](CommandCase c) {
    c.error = kPlainError;
    return c;
  };
  // call_report_usage answers null on success whatever the service sent, so its rows replace the
  // expected answer as well.
  auto null_plain = [&](CommandCase c) {
    c.answer = "null";
    return plain(std::move(c));
  };
  // The rows include the edges of the ranges: 4294967295 for seconds, and 2147483647 and
  // -2147483648 for the progress numbers. An empty description is sent, while an empty or null
  // language is left out. In the usage rows, a braced list of string and value pairs becomes a
  // JSON object, but {1, 2} becomes an array and is ignored. The 600 in the slides rows is the
  // time limit in seconds.
  const std::vector<CommandCase> cases = {
      plain({"call_search",
             {{"moduleId", "a/b c"}, {"query", "q"}, {"resourceDocumentIds", json::array()}},
             "POST",
             "/modules/a%2Fb%20c/call/search",
             R"({"query":"q","resourceDocumentIds":[]})"}),
      plain({"call_draw",
             {{"moduleId", "m"}, {"kind", "graph"}, {"args", R"({"x":1})"}},
             "POST",
             "/modules/m/call/draw",
             R"({"args":"{\"x\":1}","kind":"graph"})"}),
      plain({"call_write",
             {{"moduleId", "a/b c"}, {"text", "t"}},
             "POST",
             "/modules/a%2Fb%20c/call/write",
             R"({"text":"t"})"}),
      plain({"call_figure",
             {{"moduleId", "m"},
              {"description", ""},
              {"resourceDocumentIds", {"d1"}},
              {"language", ""}},
             "POST",
             "/modules/m/call/figure",
             R"({"description":"","resourceDocumentIds":["d1"]})"}),
      plain({"call_figure",
             {{"moduleId", "m"},
              {"description", "cell"},
              {"resourceDocumentIds", {"d1"}},
              {"language", "de"}},
             "POST",
             "/modules/m/call/figure",
             R"({"description":"cell","language":"de","resourceDocumentIds":["d1"]})"}),
      null_plain({"call_report_usage",
                  {{"moduleId", "m"}, {"seconds", 65}, {"tokens", {{"input", 10}, {"output", 20}}}},
                  "POST",
                  "/modules/m/call/usage",
                  R"({"input":10,"output":20,"seconds":65})"}),
      null_plain({"call_report_usage",
                  {{"moduleId", "m"}, {"seconds", 1}, {"tokens", {{"seconds", 99}}}},
                  "POST",
                  "/modules/m/call/usage",
                  R"({"seconds":99})"}),
      null_plain({"call_report_usage",
                  {{"moduleId", "m"}, {"seconds", 4294967295u}, {"tokens", 5}},
                  "POST",
                  "/modules/m/call/usage",
                  R"({"seconds":4294967295})"}),
      null_plain({"call_report_usage",
                  {{"moduleId", "m"}, {"seconds", 0}, {"tokens", {1, 2}}},
                  "POST",
                  "/modules/m/call/usage",
                  R"({"seconds":0})"}),
      plain({"call_complete_topic",
             {{"moduleId", "m"}, {"lessonPlanId", "p"}, {"topic", 3}},
             "POST",
             "/modules/m/call/topic",
             R"({"lessonPlanId":"p","topic":3})"}),
      plain({"ensure_lesson_slides",
             {{"planId", "a/b c"}, {"language", nullptr}},
             "POST",
             "/lessonplans/a%2Fb%20c/slides",
             "{}",
             600}),
      plain({"ensure_lesson_slides",
             {{"planId", "p"}, {"language", "es"}},
             "POST",
             "/lessonplans/p/slides",
             R"({"language":"es"})",
             600}),
      plain({"lesson_progress", {{"planId", "a/b c"}}, "GET", "/lessonplans/a%2Fb%20c/progress"}),
      plain({"save_lesson_progress",
             {{"planId", "p"}, {"currentIndex", -1}, {"completed", json::array()}},
             "PUT",
             "/lessonplans/p/progress",
             R"({"completed":[],"currentIndex":-1})"}),
      plain({"save_lesson_progress",
             {{"planId", "p"}, {"currentIndex", 2147483647}, {"completed", {2, 0, -2147483648}}},
             "PUT",
             "/lessonplans/p/progress",
             R"({"completed":[2,0,-2147483648],"currentIndex":2147483647})"}),
  };
  for (const auto& c : cases) testing::expect_case(*home_, *svc_, c);
  // A success body that is not JSON is still success for the usage report.
  svc_->on("POST", "/modules/m/call/usage", Reply::text(200, "<ok>", "text/plain"));
  EXPECT_EQ(home_->run("call_report_usage", {{"moduleId", "m"}, {"seconds", 1}}).output, "null");
}

TEST_F(CallsInvoke, BadArgumentsAreRefusedBeforeAnyRequest) {
  // The final "*" stands for the rest of the message, so these rows pin the key and the command
  // but not the wording of the reason.
  auto refusal = [](const std::string& key, const std::string& cmd) {
    return "invalid args `" + key + "` for command `" + cmd + "`: *";
  };
  // 4294967296 and 2147483648 are each one past the largest value accepted. In completed, "2" and
  // 2.5 fail while the list is decoded, but 2147483648 fits 64 bits and is caught by the command's
  // own range loop. The last two rows have good arguments and fail for lack of state: a new
  // process holds neither a secret nor a socket.
  const std::vector<RefusedCase> cases = {
      {"call_search",
       {{"moduleId", "m"}, {"query", "q"}},
       "invalid args `resourceDocumentIds` for command `call_search`: command call_search missing "
       "required key resourceDocumentIds"},
      {"call_search",
       {{"moduleId", "m"}, {"query", "q"}, {"resourceDocumentIds", nullptr}},
       refusal("resourceDocumentIds", "call_search")},
      {"call_draw",
       {{"moduleId", "m"}, {"kind", "k"}, {"args", {{"x", 1}}}},
       refusal("args", "call_draw")},
      {"call_report_usage",
       {{"moduleId", "m"}, {"seconds", 4294967296}},
       refusal("seconds", "call_report_usage")},
      {"call_report_usage",
       {{"moduleId", "m"}, {"seconds", -1}},
       refusal("seconds", "call_report_usage")},
      {"call_report_usage",
       {{"moduleId", "m"}, {"seconds", 1.5}},
       refusal("seconds", "call_report_usage")},
      {"call_complete_topic",
       {{"moduleId", "m"}, {"lessonPlanId", "p"}, {"topic", "3"}},
       refusal("topic", "call_complete_topic")},
      {"save_lesson_progress",
       {{"planId", "p"}, {"currentIndex", 2147483648}, {"completed", json::array()}},
       refusal("currentIndex", "save_lesson_progress")},
      {"save_lesson_progress",
       {{"planId", "p"}, {"currentIndex", 1.5}, {"completed", json::array()}},
       refusal("currentIndex", "save_lesson_progress")},
      {"save_lesson_progress",
       {{"planId", "p"}, {"currentIndex", 0}, {"completed", nullptr}},
       refusal("completed", "save_lesson_progress")},
      {"save_lesson_progress",
       {{"planId", "p"}, {"currentIndex", 0}, {"completed", {"2"}}},
       refusal("completed", "save_lesson_progress")},
      {"save_lesson_progress",
       {{"planId", "p"}, {"currentIndex", 0}, {"completed", {2.5}}},
       refusal("completed", "save_lesson_progress")},
      {"save_lesson_progress",
       {{"planId", "p"}, {"currentIndex", 0}, {"completed", {2147483648}}},
       refusal("completed", "save_lesson_progress")},
      {"call_sdp_exchange", {{"offerSdp", "v=0"}}, "no active call session"},
      {"call_ws_send", {{"text", "t"}}, "no active call socket"},
  };
  for (const auto& c : cases) testing::expect_refused(*home_, *svc_, c);
}

// Reads the whole file as bytes, so the needle is found in binary files too and wherever it stands
// in a line.
bool file_holds(const fs::path& p, const std::string& needle) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str().find(needle) != std::string::npos;
}

TEST_F(CallsInvoke, TheClientSecretGoesOnlyToTheVoiceService) {
  testing::FakeService voice;
  // The 201 shows that the exchange takes any 2xx status, not just 200.
  voice.on("POST", "/v1/realtime/calls", Reply::text(201, "v=0\r\nanswer\r\n", "application/sdp"));
  svc_->on("POST", "/modules/m%201/call/start",
           Reply::json(200, {{"clientSecret", "s3cr3t"}, {"room", "r"}}));
  // CRLF line ends and a two-byte UTF-8 letter, so that any rewriting of the offer on its way
  // would show in the body comparison below.
  const std::string offer = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=\xc3\xa9\r\n";
  // The second call_end shows that ending an ended call still answers null, and the last exchange
  // shows that the secret is gone.
  auto extra = chain({{"call_sdp_exchange", {{"offerSdp", offer}}},
                      {"call_end", json::object()},
                      {"call_end", json::object()},
                      {"call_sdp_exchange", {{"offerSdp", offer}}}});
  extra.insert(extra.begin(), "--voice-base=" + voice.base_url());
  auto run =
      home_->run("call_start", {{"moduleId", "m 1"}, {"resourceDocumentIds", {"d1"}}}, extra);

  auto steps = step_lines(run);
  // Four lines for five commands, because the last one's failure is in run.error. This is an
  // ASSERT since the lines below index into the list.
  ASSERT_EQ(steps.size(), 4u) << run.stderr_text;
  EXPECT_EQ(steps[0], R"(answer call_start {"room":"r"})");
  EXPECT_EQ(steps[1], R"(answer call_sdp_exchange "v=0\r\nanswer\r\n")");
  EXPECT_EQ(steps[2], "answer call_end null");
  EXPECT_EQ(steps[3], "answer call_end null");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.error, "no active call session");

  auto start = svc_->last("POST", "/modules/m%201/call/start");
  // No plan was given, yet its key is sent as an empty string; the missing language has no key at
  // all.
  EXPECT_EQ(start.body, R"({"lessonPlanId":"","resourceDocumentIds":["d1"]})");
  // The start and the first exchange. The last exchange stops at the missing secret, before it
  // builds a request.
  ASSERT_EQ(run.requests.size(), 2u);
  EXPECT_EQ(run.requests[0].limit_seconds, 600);
  // One exchange reached the stand-in, before the end of the call.
  ASSERT_EQ(voice.requests().size(), 1u);
  const auto sdp = voice.requests()[0];
  EXPECT_EQ(sdp.header("authorization"), "Bearer s3cr3t");
  EXPECT_EQ(sdp.header("content-type"), "application/sdp");
  EXPECT_EQ(sdp.body, offer);
  EXPECT_FALSE(sdp.has_header("x-app-channel"));

  EXPECT_EQ(run.output.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(run.stderr_text.find("s3cr3t"), std::string::npos);
  // Searches each regular file under the test's home, since the secret is meant to stay in memory
  // and never reach the disk.
  for (const auto& e : fs::recursive_directory_iterator(home_->home())) {
    if (e.is_regular_file()) {
      EXPECT_FALSE(file_holds(e.path(), "s3cr3t")) << e.path();
    }
  }

  // A refused secret, and an answer without one that leaves the held secret alone.
  voice.on("POST", "/v1/realtime/calls", Reply::text(403, "no", "text/plain"));
  svc_->clear_requests();
  // Two replies, served in turn. The empty string is still a string, so it is stored and removed
  // from the answer; the number is not, so it stays in the answer and the stored empty secret is
  // kept.
  svc_->on("POST", "/modules/m/call/start",
           {Reply::json(200, {{"clientSecret", ""}}), Reply::json(200, {{"clientSecret", 5}})});
  run = home_->run("call_start",
                   {{"moduleId", "m"},
                    {"resourceDocumentIds", json::array()},
                    {"lessonPlanId", "p"},
                    {"language", ""}},
                   {"--voice-base=" + voice.base_url(), "--then", "call_start",
                    R"({"moduleId":"m","resourceDocumentIds":[]})", "--then", "call_sdp_exchange",
                    R"({"offerSdp":"o"})"});
  steps = step_lines(run);
  ASSERT_EQ(steps.size(), 2u) << run.stderr_text;
  EXPECT_EQ(steps[0], "answer call_start {}");
  EXPECT_EQ(steps[1], R"(answer call_start {"clientSecret":5})");
  // Getting as far as a 403 shows that an empty secret counts as held; with none, the error would
  // be "no active call session". The service's own text, "no", is not passed on.
  EXPECT_EQ(run.error, "openai sdp exchange failed (403)");
  // The header is built as "Bearer " plus an empty secret, and white space at the end of a header
  // value is not part of the value.
  EXPECT_EQ(voice.requests().back().header("authorization"), "Bearer");
  // The requests were cleared before this run, so the front one is its first start: the plan id is
  // passed through and the empty language is left out.
  EXPECT_EQ(svc_->requests().front().body, R"({"lessonPlanId":"p","resourceDocumentIds":[]})");
}

// Swaps the API base for a websocket peer, since call_ws_url refuses a connection to any other
// host or port.
class CallSocketInvoke : public CallsInvoke {
 protected:
  // The call websocket goes to the API base's own host: the peer stands in for it.
  void use_peer(const WsPeer& peer) {
    home_->set_api_base("http://127.0.0.1:" + std::to_string(peer.port()));
  }
  // Undoes use_peer, so the home is not left pointing at the port of a peer that ended with the
  // test.
  void TearDown() override {
    if (home_) home_->set_api_base(svc_->base_url());
  }
};

TEST_F(CallSocketInvoke, OpensWithTheQueryAndTokenAndRelaysTextsUntilTheClose) {
  // The peer's turn: one text message, one binary message, then a close with code 1000.
  WsPeer peer("/ws/c", {WsTurn{{{"hi"}, {"bin", true}}, 1000}});
  use_peer(peer);
  // The open answers as soon as the handshake is done, so the run also waits for the closing event
  // in order to see what the peer sends afterwards.
  auto run = home_->run("call_ws_open",
                        {{"wsPath", "/ws/c"},
                         {"docs", {"a", "b"}},
                         {"lessonPlanId", "p 1"},
                         {"resume", true},
                         {"slide", 0}},
                        {"--wait-event=call-ws-closed"});
  EXPECT_EQ(run.status, 0) << run.stderr_text;
  EXPECT_EQ(run.output, "null");
  ASSERT_EQ(peer.connections().size(), 1u);
  auto c = peer.connections()[0];
  EXPECT_EQ(c.path, "/ws/c");
  // Slide 0 must appear: the code tests whether a slide was given, not whether it is nonzero.
  EXPECT_EQ(c.query, "docs=a,b&lessonPlanId=p%201&resume=1&slide=0");
  EXPECT_EQ(c.authorization, "Bearer tok-1");
  // The binary message is missing on purpose, as the socket relays text messages and skips the
  // rest.
  EXPECT_EQ(events(run, "call-ws-message"), std::vector<json>{json("hi")});
  EXPECT_EQ(events(run, "call-ws-closed"), std::vector<json>{json(1000)});
}

// The service may send messages of up to 16 MiB; a larger one ends the call with 1009 in
// "call-ws-closed" instead of a silent end.
TEST_F(CallSocketInvoke, MessagesUpTo16MiBArriveAndALargerOneClosesWith1009) {
  struct Case {
    size_t bytes;
    bool relayed;
    json closed;
  };
  // 200000 is above libsoup's default limit of 131072 bytes, so it passes only if the raised limit
  // is in force. The next two sizes are the limit itself, 16777216, and one byte more.
  const Case cases[] = {
      {200000, true, json(1000)},
      {size_t{16} << 20, true, json(1000)},
      {(size_t{16} << 20) + 1, false, json(1009)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string text(c.bytes, 'm');
    // A new peer for each size, so its connections and its close code belong to this case alone.
    WsPeer peer("/ws/c", {WsTurn{{{text}}, 1000}});
    use_peer(peer);
    auto run = home_->run("call_ws_open", {{"wsPath", "/ws/c"}, {"docs", json::array()}},
                          {"--wait-event=call-ws-closed"});
    // Stays 0 for the oversized message too: the open itself succeeded, and the end of the call is
    // told by the event. The output is cut because an event line may hold the whole message.
    EXPECT_EQ(run.status, 0) << run.stderr_text.substr(0, 2000);
    auto got = events(run, "call-ws-message");
    ASSERT_EQ(got.size(), c.relayed ? 1u : 0u) << run.stderr_text.substr(0, 2000);
    if (c.relayed) {
      // Compared whole without printing 16 MiB on a mismatch.
      ASSERT_TRUE(got[0].is_string());
      EXPECT_EQ(got[0].get_ref<const std::string&>().size(), text.size());
      EXPECT_TRUE(got[0].get_ref<const std::string&>() == text);
    }
    // The peer's turn names 1000 in each case, so the 1009 can come only from this side's limit.
    EXPECT_EQ(events(run, "call-ws-closed"), std::vector<json>{c.closed});
  }
}

TEST_F(CallSocketInvoke, TextsQueuedBeforeTheEndGoOutBeforeACloseWithoutCode) {
  // No messages and no close code: the peer leaves it to the client to end the connection.
  WsPeer peer("/ws/c", {WsTurn{{}, std::nullopt}});
  use_peer(peer);
  // A lambda called on the spot, to add the wait option after the chained steps.
  auto run = home_->run("call_ws_open", {{"wsPath", "/ws/c"}, {"docs", json::array()}}, [] {
    auto e = chain({{"call_ws_send", {{"text", "one"}}},
                    {"call_ws_send", {{"text", "two \u00e9"}}},
                    {"call_end", json::object()},
                    {"call_ws_send", {{"text", "late"}}}});
    e.push_back("--wait-event=call-ws-closed");
    return e;
  }());
  // "late" comes after call_end has emptied the slot, so it is refused at once rather than queued.
  EXPECT_EQ(run.error, "no active call socket") << run.stderr_text;
  // The peer records the close on its own side, perhaps a little after the tool has ended, so the
  // test waits for it before reading the connection.
  ASSERT_TRUE(
      peer.wait([](const std::vector<WsConnection>& c) { return c.size() == 1 && c[0].closed; }));
  auto c = peer.connections()[0];
  EXPECT_EQ(c.query, "");
  // Both texts arrive in the order queued, although call_end dropped the sender right after them:
  // the writer empties its queue before it closes.
  EXPECT_EQ(c.texts, (std::vector<std::string>{"one", "two \u00e9"}));
  EXPECT_TRUE(c.closed_by_client);
  EXPECT_EQ(c.close_code, 1005) << "a close frame without a code";
  // The peer answered the code-less close frame with its own, which carries 1000.
  EXPECT_EQ(events(run, "call-ws-closed"), std::vector<json>{json(1000)});
}

TEST_F(CallSocketInvoke, UnsafeTargetsAndMissingSessionsMakeNoConnection) {
  WsPeer peer("/ws/c", {});
  use_peer(peer);
  // "@evil.example/ws/c" lacks the leading slash; joined to the base, it would turn the API host
  // into user info and name another host. The slide of -1 fails earlier, while the arguments are
  // decoded.
  const std::vector<RefusedCase> cases = {
      {"call_ws_open",
       {{"wsPath", "//evil.example/ws/c"}, {"docs", json::array()}},
       "invalid call websocket path*"},
      {"call_ws_open",
       {{"wsPath", "@evil.example/ws/c"}, {"docs", json::array()}},
       "invalid call websocket path*"},
      {"call_ws_open",
       {{"wsPath", "/ws/c"}, {"docs", json::array()}, {"slide", -1}},
       "invalid args `slide` for command `call_ws_open`: *"},
  };
  for (const auto& c : cases) testing::expect_refused(*home_, *svc_, c);
  // With empty tokens a valid target passes the URL check and stops at the token step, which gives
  // "no session".
  ASSERT_TRUE(home_->set_tokens("", ""));
  auto run = home_->run("call_ws_open", {{"wsPath", "/ws/c"}, {"docs", json::array()}});
  EXPECT_EQ(run.error, "no session");
  // Puts a token pair back, so the home does not stay signed out after this test.
  ASSERT_TRUE(home_->set_tokens("tok-1", "ref-1"));
  // Checked once at the end, for the refused rows and the run without a session together: none of
  // them may have reached the peer.
  EXPECT_TRUE(peer.connections().empty());
}

}  // namespace
}  // namespace orvanta::calls
