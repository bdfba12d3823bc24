// The service client as a user meets it, through ov-invoke against the fake service: a real
// keyring holds the tokens, a real SQLite file the local data.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "testing/invoke/invoke_cases.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeService;
using testing::InvokeRun;
using testing::Reply;

const std::string kClosedText =
    "[network] The service closed the connection before answering; the request may have been "
    "received. Please check before trying again.";
const std::string kRedirectedText = "the study service redirected to another site";

// The home of InvokeTest, its API base on a service that keeps connections open.
class ClientInvoke : public testing::InvokeTest {
 protected:
  void SetUp() override {
    InvokeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    live().clear_routes();
    live().clear_requests();
    home_->set_api_base(live().base_url());
  }
  // Never destroyed, as the suite's own service.
  static FakeService& live() {
    static auto* s = new FakeService(FakeService::KeepAlive{});
    return *s;
  }
  std::string current_scope() {
    std::ifstream in(home_->data_dir() / "current-scope");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// The service reads the request on a connection the tool had kept from an earlier call, works
// on it and goes away: the request must not reach it a second time.
TEST_F(ClientInvoke, ARequestOnADroppedConnectionReachesTheServiceOnce) {
  struct Case {
    std::string name;
    json args;
    std::string method;
    std::string path;
  };
  const Case cases[] = {
      {"generate_flashcards",
       {{"moduleId", "m1"},
        {"name", "Deck"},
        {"resourceDocumentIds", {"d1"}},
        {"count", 5},
        {"mix", nullptr}},
       "POST",
       "/modules/m1/flashcards"},
      {"exams_create", {{"config", {{"title", "T"}}}}, "POST", "/exams"},
      {"activity_check_in", json::object(), "POST", "/activity/check-in"},
      {"grade_card",
       {{"cardId", "c1"},
        {"setId", "s1"},
        {"mastered", true},
        {"easeFactor", 2.5},
        {"intervalDays", 1},
        {"repetitions", 1},
        {"dueAt", 100}},
       "POST",
       "/flashcards/cards/c1/grade"},
      {"chat_send",
       {{"streamId", "st1"}, {"conversationId", "7"}, {"message", "hi"}},
       "POST",
       "/conversations/7/messages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    live().clear_routes();
    live().clear_requests();
    live().on("GET", "/activity/streak", Reply::json(200, {{"streak", 1}}).kept_open());
    live().on(c.method, c.path,
              {Reply::dropped(), Reply::json(200, {{"second", true}}).kept_open()});
    InvokeRun run =
        home_->run("activity_streak", json::object(), {"--then", c.name, c.args.dump()});
    EXPECT_EQ(live().count("GET", "/activity/streak"), 1u) << run.stderr_text;
    EXPECT_EQ(live().count(c.method, c.path), 1u) << run.stderr_text;
    if (c.name == "grade_card") {
      // The grade stays pending for the sync; the command answers as it always does.
      EXPECT_EQ(run.status, 0) << run.stderr_text;
    } else if (c.name == "chat_send") {
      bool seen = false;
      for (const auto& [name, payload] : run.events) {
        if (name != "chat-error") continue;
        seen = true;
        EXPECT_NE(payload.dump().find(kClosedText), std::string::npos) << payload.dump();
      }
      EXPECT_TRUE(seen) << run.stderr_text;
    } else {
      EXPECT_EQ(run.status, 1) << run.output;
      EXPECT_EQ(run.error, kClosedText) << run.stderr_text;
    }
  }
}

// A read changes nothing at the service: it is tried once more, on a new connection, and only
// once.
TEST_F(ClientInvoke, AReadOnADroppedConnectionIsTriedOnceMoreOnANewConnection) {
  const json exams = json::array({{{"id", "e1"}}});
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    int status;
    std::string answer;  // the output, or the error when the call fails
  };
  const Case cases[] = {
      {"answered on the new connection",
       {Reply::dropped(), Reply::json(200, exams)},
       0,
       exams.dump()},
      {"dropped again", {Reply::dropped(), Reply::dropped()}, 1, kClosedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    live().clear_routes();
    live().clear_requests();
    live().on("GET", "/activity/streak", Reply::json(200, {{"streak", 1}}).kept_open());
    live().on("GET", "/exams", c.replies);
    InvokeRun run = home_->run("activity_streak", json::object(), {"--then", "exams_list", "{}"});
    EXPECT_EQ(live().count("GET", "/exams"), 2u) << run.stderr_text;
    EXPECT_EQ(run.status, c.status) << run.stderr_text;
    EXPECT_EQ(c.status == 0 ? run.output : run.error, c.answer) << run.stderr_text;
  }
}

// However the exchange broke, the UI reads the request core's own words, on a plain call, a
// download and a stream alike; never the HTTP library's.
TEST_F(ClientInvoke, EveryFailureReadsInTheCoresOwnWords) {
  const std::string cut =
      "[network] The service's answer broke off before it was complete. "
      "Please try again.";
  const std::string offline = testing::kNetworkText;
  const std::string body = "data: {\"items\":\"" + std::string(300, 'x') + "\"}\n\n";
  const std::string plain = live().base_url();
  const std::string port = plain.substr(plain.rfind(':') + 1);
  FakeService refusing;
  refusing.stop();  // its port refuses every connection from now on
  struct Case {
    std::string kind;
    std::string base;
    Reply reply;
    std::string text;
  };
  const Case cases[] = {
      {"cut body", plain, Reply::text(200, body, "text/event-stream").truncated(), cut},
      {"closed before answering", plain, Reply::dropped(), kClosedText},
      {"refused connection", refusing.base_url(), Reply::empty(200), offline},
      {"TLS handshake", "https://127.0.0.1:" + port, Reply::empty(200), offline},
  };
  const json stream_args = {{"streamId", "s1"}, {"moduleId", "m1"},
                            {"name", "N"},      {"resourceDocumentIds", {"d1"}},
                            {"count", 3},       {"mix", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    live().clear_routes();
    live().on("GET", "/exams", c.reply);
    live().on("GET", "/file", c.reply);
    live().on("POST", "/modules/m1/flashcards/stream", c.reply);
    home_->set_api_base(c.base);

    InvokeRun call = home_->run("exams_list", json::object());
    EXPECT_EQ(call.status, 1) << call.output;
    EXPECT_EQ(call.error, c.text) << "plain call: " << call.stderr_text;

    InvokeRun download = home_->run("fetch_bytes", {{"url", c.base + "/file"}});
    EXPECT_EQ(download.status, 1) << download.output;
    EXPECT_EQ(download.error, c.text) << "download: " << download.stderr_text;

    InvokeRun stream = home_->run("generate_flashcards_stream", stream_args);
    std::vector<json> errors;
    for (const auto& [name, payload] : stream.events) {
      if (name == "flashcards-error") errors.push_back(payload);
    }
    ASSERT_EQ(errors.size(), 1u) << "stream: " << stream.stderr_text;
    EXPECT_EQ(errors[0].value("error", ""), c.text) << "stream: " << stream.stderr_text;
  }
}

// A service that goes silent past the client's wait reads as the network text on every road: a
// plain call that gets no head, and a download and a stream whose bodies stall. One road a test,
// since each waits out the client's 30 s.
struct SilentRoad {
  const char* name;
  const char* method;
  const char* path;
  const char* command;
  bool stream;
};

class SilentService : public ClientInvoke, public ::testing::WithParamInterface<SilentRoad> {};

TEST_P(SilentService, ReadsAsTheNetworkText) {
  const SilentRoad& road = GetParam();
  const std::string base = live().base_url();
  if (std::string_view(road.path) == "/exams") {
    live().on(road.method, road.path, Reply::json(200, json::array()).after_ms(40'000));
  } else {
    live().on(road.method, road.path,
              Reply::sse({{"data: {\"n\":1}\n\n", 40'000}, {"data: {\"n\":2}\n\n", 0}}));
  }
  const json args = road.stream ? json{{"streamId", "s1"}, {"moduleId", "m1"},
                                       {"name", "N"},      {"resourceDocumentIds", {"d1"}},
                                       {"count", 3},       {"mix", nullptr}}
                    : std::string_view(road.command) == "fetch_bytes"
                        ? json{{"url", base + road.path}}
                        : json::object();
  InvokeRun run = home_->run(road.command, args, {}, std::chrono::seconds(100));
  const std::string offline = testing::kNetworkText;
  if (!road.stream) {
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(run.error, offline) << run.stderr_text;
    return;
  }
  std::vector<json> errors;
  for (const auto& [name, payload] : run.events) {
    if (name == "flashcards-error") errors.push_back(payload);
  }
  ASSERT_EQ(errors.size(), 1u) << run.stderr_text;
  EXPECT_EQ(errors[0].value("error", ""), offline) << run.stderr_text;
}

INSTANTIATE_TEST_SUITE_P(
    EveryRoad, SilentService,
    ::testing::Values(SilentRoad{"PlainCall", "GET", "/exams", "exams_list", false},
                      SilentRoad{"Download", "GET", "/file", "fetch_bytes", false},
                      SilentRoad{"Stream", "POST", "/modules/m1/flashcards/stream",
                                 "generate_flashcards_stream", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A redirect to another site never answers for the account: no token changes, no other user's
// data is opened, and the other site hears nothing.
TEST_F(ClientInvoke, AccountCallsNeverFollowARedirectToAnotherSite) {
  FakeService other;
  const json evil_user = {
      {"id", "u-evil"}, {"email", "evil@example.com"}, {"createdAt", "2024-01-02T03:04:05Z"}};
  const json evil_auth = {
      {"accessToken", "evil-a"}, {"refreshToken", "evil-r"}, {"user", evil_user}};
  for (const auto& [method, path] : FakeService::account_routes()) {
    other.on(method, path, Reply::json(200, path == "/auth/me" ? evil_user : evil_auth));
  }
  // One run per redirect: the account calls in turn, each answered by a redirect; "me" a
  // second time answered 401, so that the refresh is redirected (it fails, and the 401 stands).
  const std::vector<std::pair<std::string, json>> calls = {
      {"sign_in", {{"identifier", "ada"}, {"password", "pw"}}},
      {"sign_up", {{"username", "ada"}, {"email", "a@b.c"}, {"password", "pw"}}},
      {"me", json::object()},
  };
  const std::vector<std::string> expected = {
      "failed sign_in " + kRedirectedText,
      "failed sign_up " + kRedirectedText,
      "failed me " + kRedirectedText,
  };
  const std::string scope_before = current_scope();
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(home_->set_tokens("tok-1", "ref-1"));
    live().clear_routes();
    live().clear_requests();
    other.clear_requests();
    live().redirect_account_routes(status, other.base_url());
    live().on(
        "GET", "/auth/me",
        {Reply::redirect(status, other.base_url() + "/auth/me"), Reply::json(401, json::object())});
    std::vector<std::string> then;
    for (size_t i = 1; i < calls.size(); ++i) {
      then.insert(then.end(), {"--then", calls[i].first, calls[i].second.dump()});
    }
    then.insert(then.end(), {"--then", "me", "{}"});
    InvokeRun run = home_->run(calls.front().first, calls.front().second, then);
    std::vector<std::string> steps;
    std::istringstream lines(run.stderr_text);
    for (std::string l; std::getline(lines, l);) {
      if (l.rfind("failed ", 0) == 0 || l.rfind("answer ", 0) == 0) steps.push_back(l);
    }
    EXPECT_EQ(steps, expected) << run.stderr_text;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.error, "request failed (401)") << run.stderr_text;
    EXPECT_EQ(live().count("POST", "/auth/refresh"), 1u);
    EXPECT_EQ(home_->token("access-token").value_or(""), "tok-1");
    EXPECT_EQ(home_->token("refresh-token").value_or(""), "ref-1");
    EXPECT_EQ(current_scope(), scope_before);
    EXPECT_EQ(other.requests().size(), 0u);

    // Signing out ends the local session whatever the service says, and tells the other site
    // nothing.
    InvokeRun out = home_->run("sign_out", json::object());
    EXPECT_EQ(out.status, 0) << out.stderr_text;
    EXPECT_EQ(live().count("POST", "/auth/sign-out"), 1u);
    EXPECT_EQ(other.requests().size(), 0u);
  }
}

// A megabyte id in a path is refused before any request, and no error text repeats more than a
// short prefix of a value, whoever sent it: the user's arguments or the service's answer.
TEST_F(ClientInvoke, OverLongIdsAreRefusedAndErrorsQuoteLittle) {
  const std::string huge(1 << 20, 'x');
  const json search = {{"query", "q"}, {"resourceDocumentIds", json::array()}};
  json long_search = search;
  long_search["moduleId"] = huge;
  const json stream_args = {{"streamId", "s1"}, {"moduleId", huge},
                            {"name", "N"},      {"resourceDocumentIds", {"d1"}},
                            {"count", 3},       {"mix", nullptr}};

  live().on("POST", "/modules/*", Reply::json(200, json::object()));
  InvokeRun refused = home_->run("call_search", long_search);
  EXPECT_EQ(refused.status, 1) << refused.stderr_text.substr(0, 2000);
  EXPECT_EQ(refused.error, "the id is too long");
  InvokeRun stream = home_->run("generate_flashcards_stream", stream_args);
  std::vector<json> errors;
  for (const auto& [name, payload] : stream.events)
    if (name == "flashcards-error") errors.push_back(payload);
  ASSERT_EQ(errors.size(), 1u) << stream.stderr_text.substr(0, 2000);
  EXPECT_EQ(errors[0].value("error", ""), "the id is too long");
  EXPECT_TRUE(refused.requests.empty());
  EXPECT_TRUE(stream.requests.empty());
  EXPECT_TRUE(live().requests().empty());

  // Errors that carry a value: an argument of the wrong type, and a service that answers with a
  // megabyte code, message and details.
  json wrong = search;
  wrong["moduleId"] = "m1";
  wrong["resourceDocumentIds"] = huge;
  InvokeRun typed = home_->run("call_search", wrong);
  EXPECT_EQ(typed.status, 1);
  EXPECT_EQ(typed.error.rfind("invalid args `resourceDocumentIds`", 0), 0u) << typed.error.size();
  EXPECT_LT(typed.error.size(), 600u);

  live().clear_routes();
  const json loud = {{"error", {{"code", huge}, {"message", huge}, {"details", {{"id", huge}}}}}};
  live().on("POST", "/modules/m1/call/search", Reply::json(500, loud));
  live().on("GET", "/exams", Reply::json(500, loud));
  json plain_args = search;
  plain_args["moduleId"] = "m1";
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"call_search", plain_args}, {"exams_list", json::object()}}) {
    SCOPED_TRACE(name);
    InvokeRun run = home_->run(name, args);
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(run.error.empty()) << run.stderr_text.substr(0, 2000);
    EXPECT_EQ(run.error.find(std::string(501, 'x')), std::string::npos)
        << run.error.size() << " " << run.error.substr(0, 200);
  }
}

// A service error inside a stream reaches the UI cut as the same text in an error body is,
// whichever stream it came in: never megabytes of it. The text's 500-byte mark falls inside a
// two-byte character, which the cut leaves out whole.
TEST_F(ClientInvoke, AStreamsErrorEventIsCutAsAnErrorBodyIs) {
  const std::string huge = std::string(499, 'a') + "\xC3\xA9" + std::string(2 << 20, 'x');
  const std::string shown = std::string(499, 'a') + "\u2026";
  // The same text as an error body, for the measure: the message of the typed text.
  live().on("POST", "/conversations/c1/messages",
            Reply::json(500, {{"error", {{"code", "boom"}, {"message", huge}}}}));
  const json chat_args = {{"streamId", "s"}, {"conversationId", "c1"}, {"message", "hi"}};
  InvokeRun as_body = home_->run("chat_send", chat_args);
  ASSERT_EQ(as_body.events.size(), 1u) << as_body.stderr_text.substr(0, 2000);
  EXPECT_EQ(as_body.events[0].second["error"], shown);

  const json flat = {{"error", huge}, {"code", huge}};
  const json nested = {{"error", {{"message", huge}}}};
  const json docs = json::array({"d"});
  struct Row {
    std::string command;
    json args;
    std::string route;
    json data;  // the "error" event's data
    std::string ui_event;
    json want;  // the UI event's payload
  };
  const json text_only = {{"streamId", "s"}, {"error", shown}};
  const json with_code = {{"streamId", "s"}, {"error", shown}, {"code", shown}};
  const std::vector<Row> rows = {
      {"generate_flashcards_stream",
       {{"streamId", "s"},
        {"moduleId", "m"},
        {"name", "n"},
        {"resourceDocumentIds", docs},
        {"count", 1},
        {"mix", nullptr}},
       "/modules/m/flashcards/stream",
       flat,
       "flashcards-error",
       text_only},
      {"generate_quiz_stream",
       {{"streamId", "s"},
        {"moduleId", "m"},
        {"name", "n"},
        {"resourceDocumentIds", docs},
        {"count", 1},
        {"difficulty", "easy"},
        {"mix", nullptr}},
       "/modules/m/quizzes/stream",
       flat,
       "quiz-error",
       text_only},
      {"generate_practice_stream",
       {{"streamId", "s"}, {"moduleId", "m"}, {"resourceDocumentIds", docs}, {"count", 1}},
       "/modules/m/practice/stream",
       flat,
       "practice-error",
       text_only},
      {"generate_games_stream",
       {{"streamId", "s"}, {"moduleId", "m"}, {"resourceDocumentIds", docs}},
       "/modules/m/games/stream",
       flat,
       "game-error",
       text_only},
      {"generate_general_summary_stream",
       {{"streamId", "s"}, {"moduleId", "m"}},
       "/modules/m/general-summary/stream",
       flat,
       "notes-error",
       with_code},
      {"chat_send", chat_args, "/conversations/c1/messages", flat, "chat-error", with_code},
      {"writer_stream",
       {{"streamId", "s"}, {"moduleId", "m"}, {"action", "shorten"}, {"text", "T"}},
       "/modules/m/writer/stream",
       flat,
       "writer-error",
       text_only},
      {"circles_chat_stream",
       {{"circleId", "c"}, {"streamId", "s"}, {"body", "hi"}, {"clientId", "k"}},
       "/circles/c/chat/stream",
       nested,
       "circle-chat-error",
       text_only},
      {"circles_chat_stream",
       {{"circleId", "c"}, {"streamId", "s"}, {"body", "hi"}, {"clientId", "k"}},
       "/circles/c/chat/stream",
       flat,
       "circle-chat-error",
       text_only},
      {"assignment_stream",
       {{"streamId", "s"},
        {"moduleId", "m"},
        {"assignmentDocIds", {1}},
        {"rubricDocIds", json::array()}},
       "/modules/m/assignment/stream",
       {{"error", huge}, {"code", huge}, {"status", 7}},
       "assignment-stream",
       {{"streamId", "s"},
        {"event", "error"},
        {"data", {{"error", shown}, {"code", shown}, {"status", 7}}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command + " " + row.data.dump().substr(0, 40));
    live().clear_routes();
    live().on("POST", row.route, Reply::sse({{testing::sse_event("error", row.data.dump()), 0}}));
    InvokeRun run = home_->run(row.command, row.args);
    EXPECT_EQ(run.status, 0) << run.stderr_text.substr(0, 2000);
    ASSERT_EQ(run.events.size(), 1u) << run.stderr_text.substr(0, 2000);
    EXPECT_EQ(run.events[0].first, row.ui_event);
    EXPECT_EQ(run.events[0].second, row.want) << run.events[0].second.dump().substr(0, 300);
  }
}

}  // namespace
}  // namespace orvanta
