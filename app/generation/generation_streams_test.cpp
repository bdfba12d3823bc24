// The five stream handlers on their own: which server events they know, the payloads they build
// from whatever data the service sent, and when they mark a stream finished.
#include "app/generation/generation_streams.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

namespace orvanta::generation {
namespace {

// Stands in for the app and keeps what the handlers emit, in order, for comparison.
class Recorder final : public AppHandle {
 public:
  // The lock covers only the append; the test reads events without it, after the handlers have
  // returned.
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard l(m_);
    events.emplace_back(std::string(event), payload);
  }
  // Drops the target, so a directed event is recorded like any other. It must not take the lock
  // itself: emit does, and a std::mutex locked twice by one thread would deadlock.
  void emit_to(std::string_view, std::string_view event, const Json& payload) override {
    emit(event, payload);
  }
  std::vector<std::pair<std::string, Json>> events;

 private:
  std::mutex m_;
};

using Handler = void (*)(StreamContext&, const SseEvent&);
using Events = std::vector<std::pair<std::string, Json>>;

// Calls the handlers directly, with no network or stream runner, so what is compared is purely the
// rule tables and handle_event.
TEST(GenerationStreamEvents, EachKindKnowsOnlyItsOwnNamesAndCopiesTheDataAsSent) {
  // One handler, the server events fed to it in order, the full list of UI events wanted and the
  // finished flag at the end.
  struct Case {
    std::string what;
    Handler handler;
    std::vector<SseEvent> sent;
    Events expected;
    bool finished;
  };
  // Must be the same text as the stream id given to the context in the loop below.
  const Json id = "s-9";
  // Payload keys may be written in any order, as Json keeps objects sorted by key. A lone value in
  // braces is an array: {"card", {1}} matches the sent [1]. The cases pin down that odd data is
  // passed on or becomes null but never loses the event, and that an unknown name gives no event
  // and does not finish the stream. In the notes case the extra "set" of done must not show up.
  const std::vector<Case> cases = {
      {"flashcards: image and card copied whatever their type",
       &flashcards_stream_event,
       {{"card-image", R"({"index":2,"image":"u"})"}, {"card", R"({"index":"3","card":[1]})"}},
       {{"flashcards-image", {{"image", "u"}, {"index", 2}, {"streamId", id}}},
        {"flashcards-card", {{"card", {1}}, {"index", "3"}, {"streamId", id}}}},
       false},
      {"a card without index, and data that is not an object",
       &flashcards_stream_event,
       {{"card", R"({"card":{"f":"x"}})"}, {"card", "[1,2]"}, {"card", "not json"}},
       {{"flashcards-card", {{"card", {{"f", "x"}}}, {"index", nullptr}, {"streamId", id}}},
        {"flashcards-card", {{"card", nullptr}, {"index", nullptr}, {"streamId", id}}},
        {"flashcards-card", {{"card", nullptr}, {"index", nullptr}, {"streamId", id}}}},
       false},
      {"names of other kinds, other case and the default name are ignored",
       &flashcards_stream_event,
       {{"question", "{}"}, {"Card", "{}"}, {"message", R"({"card":1})"}, {"point", "{}"}},
       {},
       false},
      {"two done events give two; items after done still come",
       &flashcards_stream_event,
       {{"done", R"({"set":{"id":"s"}})"}, {"card", R"({"index":0,"card":1})"}, {"done", "{}"}},
       {{"flashcards-done", {{"set", {{"id", "s"}}}, {"streamId", id}}},
        {"flashcards-card", {{"card", 1}, {"index", 0}, {"streamId", id}}},
        {"flashcards-done", {{"set", nullptr}, {"streamId", id}}}},
       true},
      {"an error whose text is not a string",
       &flashcards_stream_event,
       {{"error", R"({"error":5})"}},
       {{"flashcards-error", {{"error", "error"}, {"streamId", id}}}},
       true},
      {"quiz and practice share names, not events",
       &quiz_stream_event,
       {{"question", R"({"index":1,"question":"q"})"},
        {"card", "{}"},
        {"error", R"({"error":"no"})"}},
       {{"quiz-question", {{"index", 1}, {"question", "q"}, {"streamId", id}}},
        {"quiz-error", {{"error", "no"}, {"streamId", id}}}},
       true},
      {"practice",
       &practice_stream_event,
       {{"question", R"({"index":1,"question":"q"})"}, {"done", R"({"set":[]})"}},
       {{"practice-question", {{"index", 1}, {"question", "q"}, {"streamId", id}}},
        {"practice-done", {{"set", Json::array()}, {"streamId", id}}}},
       true},
      {"games: statements and pairs",
       &games_stream_event,
       {{"statement", R"({"index":0,"statement":"s"})"},
        {"pair", R"({"index":1,"pair":{"a":1}})"},
        {"done", R"({"set":"x"})"}},
       {{"game-statement", {{"index", 0}, {"statement", "s"}, {"streamId", id}}},
        {"game-pair", {{"index", 1}, {"pair", {{"a", 1}}}, {"streamId", id}}},
        {"game-done", {{"set", "x"}, {"streamId", id}}}},
       true},
      {"notes: points, the notes of done, and an error's code",
       &notes_stream_event,
       {{"point", R"({"index":0,"point":"p"})"},
        {"done", R"({"notes":{"n":1},"set":2})"},
        {"error", R"({"error":"e","code":"quota"})"},
        {"error", "<html>"},
        {"error", R"({"error":"e","code":7})"}},
       {{"notes-point", {{"index", 0}, {"point", "p"}, {"streamId", id}}},
        {"notes-done", {{"notes", {{"n", 1}}}, {"streamId", id}}},
        {"notes-error", {{"code", "quota"}, {"error", "e"}, {"streamId", id}}},
        {"notes-error", {{"code", ""}, {"error", "error"}, {"streamId", id}}},
        {"notes-error", {{"code", ""}, {"error", "e"}, {"streamId", id}}}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new recorder for each case, so no events carry over.
    auto rec = std::make_shared<Recorder>();
    // Starts unfinished; only a done or error event may change that.
    StreamContext ctx{rec, "s-9", false};
    // Goes on after a finishing event on purpose: the handlers do not look at the flag, so a
    // second done gives a second UI event.
    for (const auto& e : c.sent) c.handler(ctx, e);
    // Compares the whole list, so an extra, missing or reordered event fails too.
    EXPECT_EQ(rec->events, c.expected);
    EXPECT_EQ(ctx.finished, c.finished);
  }
}

}  // namespace
}  // namespace orvanta::generation
