// The six generation stream commands through ov-invoke against the fake service: the request
// each one streams, and the events a user's UI would receive for the ways a reply can go.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/invoke/invoke_cases.h"

namespace orvanta::generation {
namespace {

using nlohmann::json;
using testing::RefusedCase;
using testing::Reply;
using testing::StreamPiece;

// Compared in full, prefix included, with the error a stream gives when its reply ends before a
// finishing event was handled.
const std::string kCutOff = "[internal] The reply was cut off before it finished.";

// Adds nothing to its base, which supplies home_ to run the commands and svc_ to play the service.
class GenerationStreamInvoke : public testing::InvokeTest {};

// One command with its arguments, the request it must send and the names its events carry on both
// sides. The server's item event and the UI's differ (card becomes flashcards-card), while
// item_key and done_key are the same in the server's data and in the UI payload.
struct StreamRow {
  std::string name;
  // Must hold a streamId string: the test reads it back to build the expected payloads.
  json args;
  std::string path;
  // Compared as text, so the keys stand in sorted order without spaces; a mix given as b, a is
  // expected as a, b.
  std::string body;
  std::string item_event;  // the server's name for an item
  std::string item_key;
  std::string ui_item;
  std::string ui_done;
  std::string done_key;
  std::string ui_error;
};

// The rows also cover edge values. An id such as "m/1 x" must become the single path segment
// m%2F1%20x, count is tried at 0 and at 4294967295, the largest u32, and " en " keeps its spaces.
// An empty focus stays in the body, a null focus or language is left out, yet a null mix is sent
// as null.
const std::vector<StreamRow>& rows() {
  static const std::vector<StreamRow> r = {
      {"generate_flashcards_stream",
       {{"streamId", "st-1"},
        {"moduleId", "m/1 x"},
        {"name", ""},
        {"resourceDocumentIds", json::array()},
        {"count", 0},
        {"mix", nullptr},
        {"focus", ""}},
       "/modules/m%2F1%20x/flashcards/stream",
       R"({"count":0,"focus":"","mix":null,"name":"","resourceDocumentIds":[],"source":"summaries"})",
       "card",
       "card",
       "flashcards-card",
       "flashcards-done",
       "set",
       "flashcards-error"},
      {"generate_quiz_stream",
       {{"streamId", "st-2"},
        {"moduleId", "m1"},
        {"name", "Q"},
        {"resourceDocumentIds", {"d2", "d1"}},
        {"count", 4294967295LL},
        {"difficulty", "hard"},
        {"mix", {{"b", 1}, {"a", 2}}},
        {"focus", nullptr},
        {"language", "de"}},
       "/modules/m1/quizzes/stream",
       R"({"count":4294967295,"difficulty":"hard","language":"de","mix":{"a":2,"b":1},"name":"Q","resourceDocumentIds":["d2","d1"],"source":"summaries"})",
       "question",
       "question",
       "quiz-question",
       "quiz-done",
       "set",
       "quiz-error"},
      {"generate_practice_stream",
       {{"streamId", "st-3"}, {"moduleId", "m1"}, {"resourceDocumentIds", {"d"}}, {"count", 3}},
       "/modules/m1/practice/stream",
       R"({"count":3,"resourceDocumentIds":["d"],"source":"summaries"})",
       "question",
       "question",
       "practice-question",
       "practice-done",
       "set",
       "practice-error"},
      {"generate_games_stream",
       {{"streamId", "st-4"},
        {"moduleId", "m1"},
        {"resourceDocumentIds", json::array()},
        {"language", " en "}},
       "/modules/m1/games/stream",
       R"({"language":" en ","resourceDocumentIds":[],"source":"summaries"})",
       "pair",
       "pair",
       "game-pair",
       "game-done",
       "set",
       "game-error"},
      {"generate_general_summary_stream",
       {{"streamId", "st-5"}, {"moduleId", "m1"}, {"language", nullptr}},
       "/modules/m1/general-summary/stream",
       "{}",
       "point",
       "point",
       "notes-point",
       "notes-done",
       "notes",
       "notes-error"},
      {"generate_material_notes_stream",
       {{"streamId", "st-6"},
        {"materialId", "mat 1"},
        {"resourceDocumentIds", {"d"}},
        {"mode", "brief"},
        {"language", "fr"}},
       "/materials/mat%201/notes/stream",
       R"({"language":"fr","mode":"brief","resourceDocumentIds":["d"]})",
       "point",
       "point",
       "notes-point",
       "notes-done",
       "notes",
       "notes-error"},
  };
  return r;
}

using Events = std::vector<std::pair<std::string, json>>;

TEST_F(GenerationStreamInvoke, EveryStreamCommandTurnsTheReplyIntoItsEvents) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    const std::string sid = row.args["streamId"];
    const json item = {{"index", 0}, {row.item_key, {{"x", 1}}}, {"streamId", sid}};
    // The inner {1} makes the array [1], the value done_lines carries.
    const json done = {{row.done_key, {1}}, {"streamId", sid}};
    auto error = [&](const std::string& text) { return json{{"error", text}, {"streamId", sid}}; };
    // The JSON is spread over two data lines with CRLF ends. The reader must join them with a
    // newline, which falls between two members and so leaves valid JSON: {"index":0, then
    // "card":{"x":1}}.
    const std::string item_lines = "event: " + row.item_event +
                                   "\r\ndata: {\"index\":0,\r\ndata: \"" + row.item_key +
                                   "\":{\"x\":1}}\r\n\r\n";
    const std::string done_lines = "event: done\r\ndata: {\"" + row.done_key + "\":[1]}\r\n\r\n";

    // A good reply, held back after its first event until the tool has answered and shown it.
    bool shown_before_rest = false;
    // Waits for two signs that the tool did not buffer the reply: the command's answer on stdout
    // and the first UI event on stderr. It gives up after 2000 waits of 10 ms, about 20 seconds,
    // so a tool that does buffer fails the check on shown_before_rest below instead of hanging the
    // test.
    auto gate = [&] {
      for (int i = 0; i < 2000 && !shown_before_rest; ++i) {
        // rfind with position 0 matches only at the start, so "null" has to be the first thing
        // printed.
        shown_before_rest =
            home_->running_stdout().rfind("null", 0) == 0 &&
            home_->running_stderr().find("event " + row.ui_item + " ") != std::string::npos;
        if (!shown_before_rest) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    };
    // Forgets the requests of the row before; the count of exactly one below depends on it.
    svc_->clear_requests();
    // The first piece ends at byte 20, inside the event: for card just after "data: {", for
    // question within the word data. A reader that took each piece for whole lines would fail
    // here.
    svc_->on("POST", row.path,
             Reply::sse({StreamPiece{item_lines.substr(0, 20), 0},
                         StreamPiece{item_lines.substr(20), 0}, StreamPiece{done_lines, 0, gate}}));
    auto run = home_->run(row.name, row.args);
    EXPECT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_EQ(run.output, "null");
    EXPECT_EQ(run.events, (Events{{row.ui_item, item}, {row.ui_done, done}}));
    EXPECT_TRUE(shown_before_rest) << "the first event waited for more of the reply";
    auto sent = svc_->requests();
    // Stops the test here if nothing was sent, since the lines below index the first request.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, row.path);
    EXPECT_EQ(sent[0].body, row.body);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(sent[0].header("Accept"), "text/event-stream");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(sent[0].has_header("X-App-Channel"));
    ASSERT_EQ(run.requests.size(), 1u);
    // The stream request runs without a time limit.
    EXPECT_EQ(run.requests[0].limit_seconds, std::nullopt);

    // "done" without data is never handed on: the reply ends cut off.
    svc_->on("POST", row.path, Reply::sse({{"event: done\n\n", 0}}));
    // An event block with no data line is dropped by the event stream rules, so the handler never
    // sees this done and the stream is still unfinished when the reply ends.
    run = home_->run(row.name, row.args);
    EXPECT_EQ(run.events, (Events{{row.ui_error, error(kCutOff)}}));

    // Invalid UTF-8 after a good event: that event, then the runner's error.
    svc_->on("POST", row.path,
             Reply::sse({{item_lines + "event: done\ndata: {\"x\":\"\xE2\x82\"}\n\n", 0}}));
    // The bytes E2 82 begin a three-byte character that the closing quote breaks off. The done
    // event holding them must not come through, not even with a null value.
    run = home_->run(row.name, row.args);
    EXPECT_EQ(run.events, (Events{{row.ui_item, item},
                                  {row.ui_error, error("stream did not contain valid UTF-8")}}));

    // A 401: one refresh, one resend with the new token.
    svc_->clear_requests();
    // The replies are served in order: the first request gets the 401, the resend gets the stream.
    svc_->on(
        "POST", row.path,
        {Reply::json(401, {{"error", {{"code", "unauthorized"}}}}), Reply::sse({{done_lines, 0}})});
    svc_->on("POST", "/auth/refresh",
             Reply::json(200, {{"accessToken", "tok-2"}, {"refreshToken", "ref-2"}}));
    run = home_->run(row.name, row.args);
    // Only the done event is expected: the refused first attempt must leave no error event behind.
    EXPECT_EQ(run.events, (Events{{row.ui_done, done}})) << run.stderr_text;
    EXPECT_EQ(svc_->count("POST", "/auth/refresh"), 1u);
    // Filtered by path, so the refresh request is not counted among the two.
    sent = svc_->requests("POST", row.path);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer tok-2");
    EXPECT_EQ(sent[1].header("Accept"), "text/event-stream");
    EXPECT_FALSE(sent[1].has_header("X-App-Channel"));
    EXPECT_EQ(sent[1].body, row.body);
    // The refresh left tok-2 in the home; the next row expects its first request to carry tok-1
    // again.
    ASSERT_TRUE(home_->set_tokens("tok-1", "ref-1"));
  }
}

// Each case breaks one argument and expects the exact refusal text.
TEST_F(GenerationStreamInvoke, ArgumentErrorsFailTheCommandAndSendNothing) {
  // Has the keys the commands below need, except count, which the cases that need it add
  // themselves. Keys a command does not read do no harm.
  const json base = {{"streamId", "s"},   {"moduleId", "m"},
                     {"name", "n"},       {"resourceDocumentIds", json::array()},
                     {"difficulty", "d"}, {"mix", 1}};
  // Gives a copy of base with the patch laid over it. The text "<absent>" removes a key, because
  // null would not do: a null mix is an accepted value, a missing one is refused.
  auto with = [&](json patch) {
    json a = base;
    for (auto& [k, v] : patch.items()) {
      if (v.is_string() && v == "<absent>")
        a.erase(k);
      else
        a[k] = v;
    }
    return a;
  };
  const std::string quiz = "invalid args `count` for command `generate_quiz_stream`: ";
  // The count cases lie just outside u32: -1 is below 0 and 4294967296 is one above the maximum,
  // both an invalid value, while 2.5 is an invalid type.
  const std::vector<RefusedCase> cases = {
      {"generate_quiz_stream", with({{"count", -1}}),
       quiz + "invalid value: integer `-1`, expected u32"},
      {"generate_quiz_stream", with({{"count", 2.5}}),
       quiz + "invalid type: floating point `2.5`, expected u32"},
      {"generate_quiz_stream", with({{"count", 4294967296LL}}),
       quiz + "invalid value: integer `4294967296`, expected u32"},
      {"generate_flashcards_stream", with({{"count", 1}, {"mix", "<absent>"}}),
       "invalid args `mix` for command `generate_flashcards_stream`: command "
       "generate_flashcards_stream missing required key mix"},
      {"generate_practice_stream", with({{"count", 1}, {"resourceDocumentIds", "<absent>"}}),
       "invalid args `resourceDocumentIds` for command `generate_practice_stream`: command "
       "generate_practice_stream missing required key resourceDocumentIds"},
      {"generate_games_stream", with({{"streamId", 7}}),
       "invalid args `streamId` for command `generate_games_stream`: invalid type: integer `7`, "
       "expected a string"},
  };
  for (const auto& c : cases) testing::expect_refused(*home_, *svc_, c);
}

}  // namespace
}  // namespace orvanta::generation
