// The study-set commands through ov-invoke against the fake service: the requests they send,
// their answers and error texts, the offline copies in a real SQLite file, and the listing's
// local counts.
#include <gtest/gtest.h>

#include "app/core/paths.h"
#include "app/db/kv.h"
#include "app/db/local_db.h"
#include "app/db/sqlite.h"
#include "testing/invoke/invoke_cases.h"

namespace orvanta::study {
namespace {

using nlohmann::json;
using testing::CommandCase;
using testing::kNetworkText;
using testing::kPlainError;
using testing::RefusedCase;
using testing::Reply;

// A bare {} in an nlohmann initializer list does not yield an array, so the empty list is spelled
// out once here.
const json kNoDocs = json::array();

// Each test runs commands with home_->run, scripts the service's replies on svc_, and opens the
// tool's database from the test process as well. That lets a test seed rows before a command and
// read back what the command wrote.
class StudyInvoke : public testing::InvokeTest {
 protected:
  void SetUp() override {
    testing::InvokeTest::SetUp();
    // A non-empty skip_ ends the set-up here, before home_ and svc_ are used.
    if (!skip_.empty()) return;
    // The address has to be set before the first run below, so that even the warm-up request goes
    // to the fake service.
    home_->set_api_base(svc_->base_url());
    // The same database file the tool opens.
    (void)home_->run("list_module_quizzes", {{"moduleId", "warm-up"}});
    // The data root is set before db_open, so that the test's own handle opens under this home's
    // directory.
    set_data_root(home_->data_dir());
    ASSERT_TRUE(db_open("_guest"));
    // The warm-up run sent a request of its own. It is dropped here because later tests count
    // requests exactly.
    svc_->clear_requests();
  }
  // Runs one statement on the shared connection and holds the database lock until it returns. A
  // failed ASSERT leaves only this helper: the test is marked failed, but the calling test body
  // carries on.
  static void exec(const std::string& sql_text) {
    auto g = db_lock();
    ASSERT_TRUE(g);
    ASSERT_TRUE(g->conn().exec(sql_text.c_str()));
  }
};

// Each row reads: command, arguments, method, path, request body, time limit, reply, expected
// output, error text. Rows that leave the output as nullopt have replies already in compact form
// with sorted keys; otherwise the expected text is spelled out, as for {"z":1,"a":[]}, which comes
// back as {"a":[],"z":1}. Ids are encoded as one path segment: "m/1 é" becomes m%2F1%20%C3%A9,
// with é as its two UTF-8 bytes. In the first two rows a null mix is sent as null and a null focus
// is left out, while an empty focus is sent as "".
TEST_F(StudyInvoke, EveryPlainCommandSendsItsRequestAndAnswersInItsForm) {
  const std::vector<CommandCase> cases = {
      // generation: 600 s, body keys sorted, optional keys only when given
      {"generate_quiz",
       {{"moduleId", "m/1 é"},
        {"name", ""},
        {"resourceDocumentIds", kNoDocs},
        {"count", 0},
        {"difficulty", "hard"},
        {"mix", nullptr},
        {"focus", nullptr}},
       "POST",
       "/modules/m%2F1%20%C3%A9/quizzes",
       R"({"count":0,"difficulty":"hard","mix":null,"name":"","resourceDocumentIds":[],"source":"summaries"})",
       600,
       R"({"ok":1})",
       std::nullopt,
       kPlainError},
      {"generate_quiz",
       {{"moduleId", "m1"},
        {"name", "N"},
        {"resourceDocumentIds", {"d2", "d1"}},
        {"count", 4294967295LL},
        {"difficulty", "x"},
        {"mix", {{"b", 1}, {"a", 2}}},
        {"focus", ""},
        {"language", " de "}},
       "POST",
       "/modules/m1/quizzes",
       R"({"count":4294967295,"difficulty":"x","focus":"","language":" de ","mix":{"a":2,"b":1},"name":"N","resourceDocumentIds":["d2","d1"],"source":"summaries"})",
       600,
       R"({"z":1,"a":[]})",
       R"({"a":[],"z":1})",
       kPlainError},
      {"generate_flashcards",
       {{"moduleId", "m1"},
        {"name", "F"},
        {"resourceDocumentIds", {"d"}},
        {"count", 10},
        {"mix", "basic"},
        {"language", "en"},
        {"difficulty", "ignored"}},
       "POST",
       "/modules/m1/flashcards",
       R"({"count":10,"language":"en","mix":"basic","name":"F","resourceDocumentIds":["d"],"source":"summaries"})",
       600,
       "",
       "null",
       kPlainError},
      {"generate_games",
       {{"moduleId", "m1"}, {"resourceDocumentIds", kNoDocs}, {"name", "ignored"}, {"focus", "x"}},
       "POST",
       "/modules/m1/games",
       R"({"resourceDocumentIds":[],"source":"summaries"})",
       600,
       R"({"ok":1})",
       std::nullopt,
       kPlainError},
      // listing
      {"list_module_quizzes",
       {{"moduleId", "m 1"}},
       "GET",
       "/modules/m%201/quizzes",
       std::nullopt,
       std::nullopt,
       "  ",
       "null",
       kPlainError},
      {"list_module_games",
       {{"moduleId", "m1"}},
       "GET",
       "/modules/m1/games",
       std::nullopt,
       std::nullopt,
       R"([1,2])",
       std::nullopt,
       kPlainError},
      // changes on the service answer null, the body unread
      {"rename_flashcard_set",
       {{"moduleId", "m1"}, {"setId", "s/1"}, {"name", " "}},
       "PATCH",
       "/modules/m1/flashcards/s%2F1",
       R"({"name":" "})",
       std::nullopt,
       "not json",
       "null",
       kPlainError},
      {"delete_flashcard_set",
       {{"moduleId", "m1"}, {"setId", "s 1"}},
       "DELETE",
       "/modules/m1/flashcards/s%201",
       std::nullopt,
       std::nullopt,
       R"({"ok":1})",
       "null",
       kPlainError},
      {"delete_quiz",
       {{"moduleId", ""}, {"setId", "q1"}},
       "DELETE",
       "/modules//quizzes/q1",
       std::nullopt,
       std::nullopt,
       R"({"ok":1})",
       "null",
       kPlainError},
      {"flashcard_feedback",
       {{"setId", "s/1"}, {"cardId", "c/1"}, {"vote", ""}},
       "POST",
       "/flashcards/cards/c%2F1/feedback",
       R"({"setId":"s/1","vote":""})",
       std::nullopt,
       R"({"ok":1})",
       "null",
       kPlainError},
      // shares
      {"create_share",
       {{"kind", "set"}},
       "POST",
       "/shares",
       R"({"courseId":"","kind":"set","moduleId":"","setId":"","title":""})",
       std::nullopt,
       R"({"url":"u"})",
       std::nullopt,
       kPlainError},
      {"create_share",
       {{"kind", "k"},
        {"moduleId", "m/1"},
        {"courseId", nullptr},
        {"setId", "s"},
        {"title", " T "}},
       "POST",
       "/shares",
       R"({"courseId":"","kind":"k","moduleId":"m/1","setId":"s","title":" T "})",
       std::nullopt,
       "",
       "null",
       kPlainError},
      // generated media: no limit of their own
      {"generate_podcast",
       {{"moduleId", "m1"},
        {"name", "P"},
        {"resourceDocumentIds", kNoDocs},
        {"length", "short"},
        {"source", " guide\n"},
        {"replaces", "  "},
        {"voiceA", " \t"},
        {"voiceB", nullptr},
        {"voice", "v"}},
       "POST",
       "/modules/m1/podcasts",
       R"({"length":"short","name":"P","resourceDocumentIds":[],"source":"guide"})",
       std::nullopt,
       R"({"ok":1})",
       std::nullopt,
       kPlainError},
      {"generate_podcast",
       {{"moduleId", "m1"},
        {"name", "P"},
        {"resourceDocumentIds", {"d"}},
        {"length", "l"},
        {"focus", ""},
        {"language", " en "},
        {"source", "Guide"},
        {"replaces", " r1 "},
        {"voiceA", " a "},
        {"voiceB", "b"}},
       "POST",
       "/modules/m1/podcasts",
       R"({"focus":"","language":" en ","length":"l","name":"P","replaces":"r1","resourceDocumentIds":["d"],"source":"summaries","voiceA":"a","voiceB":"b"})",
       std::nullopt,
       R"({"ok":1})",
       std::nullopt,
       kPlainError},
      {"generate_video",
       {{"moduleId", "m 1"},
        {"name", "V"},
        {"resourceDocumentIds", kNoDocs},
        {"length", "l"},
        {"voice", " x "},
        {"voiceA", "a"}},
       "POST",
       "/modules/m%201/videos",
       R"({"length":"l","name":"V","resourceDocumentIds":[],"source":"summaries","voice":"x"})",
       std::nullopt,
       R"({"ok":1})",
       std::nullopt,
       kPlainError},
      {"generate_animvideo",
       {{"moduleId", "m1"},
        {"name", "A"},
        {"resourceDocumentIds", kNoDocs},
        {"length", "l"},
        {"source", "summaries"},
        {"voice", "v"}},
       "POST",
       "/modules/m1/animvideos",
       R"({"length":"l","name":"A","resourceDocumentIds":[],"source":"summaries"})",
       std::nullopt,
       R"({"ok":1})",
       std::nullopt,
       kPlainError},
      {"list_module_animvideos",
       {{"moduleId", "m/1"}},
       "GET",
       "/modules/m%2F1/animvideos",
       std::nullopt,
       std::nullopt,
       "",
       "null",
       kPlainError},
      {"list_module_videos",
       {{"moduleId", "m1"}},
       "GET",
       "/modules/m1/videos",
       std::nullopt,
       std::nullopt,
       R"({"ok":1})",
       std::nullopt,
       kPlainError},
      {"list_module_podcasts",
       {{"moduleId", "m1"}},
       "GET",
       "/modules/m1/podcasts",
       std::nullopt,
       std::nullopt,
       R"({"ok":1})",
       std::nullopt,
       kPlainError},
      {"delete_animvideo",
       {{"moduleId", "m1"}, {"setId", "a/1"}},
       "DELETE",
       "/modules/m1/animvideos/a%2F1",
       std::nullopt,
       std::nullopt,
       "",
       "null",
       kPlainError},
      {"delete_video",
       {{"moduleId", "m1"}, {"setId", ""}},
       "DELETE",
       "/modules/m1/videos/",
       std::nullopt,
       std::nullopt,
       R"({"ok":1})",
       "null",
       kPlainError},
      {"delete_podcast",
       {{"moduleId", "m1"}, {"setId", "p1"}},
       "DELETE",
       "/modules/m1/podcasts/p1",
       std::nullopt,
       std::nullopt,
       R"({"ok":1})",
       "null",
       kPlainError},
      // votes and the quiz rename
      {"summary_feedback",
       {{"materialId", "mat/1"}, {"mode", "lesson"}, {"vote", "up"}},
       "POST",
       "/materials/mat%2F1/notes/feedback",
       R"({"mode":"lesson","vote":"up"})",
       std::nullopt,
       "not json",
       "null",
       kPlainError},
      {"quiz_feedback",
       {{"questionId", "q/1"}, {"setId", "s/1"}, {"vote", "meh"}},
       "POST",
       "/quizzes/questions/q%2F1/feedback",
       R"({"setId":"s/1","vote":"meh"})",
       std::nullopt,
       R"({"ok":1})",
       "null",
       kPlainError},
      {"rename_quiz",
       {{"moduleId", "m1"}, {"setId", "q 1"}, {"name", ""}},
       "PATCH",
       "/modules/m1/quizzes/q%201",
       R"({"name":""})",
       std::nullopt,
       R"({"ok":1})",
       "null",
       kPlainError},
  };
  // The media rows pin rules that the set rows do not have. The source " guide\n" is trimmed to
  // "guide", but "Guide" falls back to "summaries", so case matters. A voice or replaces value
  // that is blank after trimming is left out, and a voice key that belongs to another kind of
  // media is ignored. The language is still sent untrimmed, as " en ".
  for (const auto& c : cases) testing::expect_case(*home_, *svc_, c);
}

// Arguments are read before a request is built, so a bad one ends the command without reaching the
// service. For get_flashcard_set that also means the kept copy is not consulted.
TEST_F(StudyInvoke, ArgumentRefusalsSendNothing) {
  // Builds the expected text up to the reason. The trailing * stands in that place, so the rows
  // fix the key and the command without spelling out the reason.
  auto refusal = [](const char* key, const char* cmd) {
    return std::string("invalid args `") + key + "` for command `" + cmd + "`: *";
  };
  // Starts from a complete set of arguments and applies the given changes, so that the changed
  // keys alone can cause the refusal.
  auto quiz = [](json change) {
    json a = {{"moduleId", "m"}, {"name", "n"},       {"resourceDocumentIds", json::array()},
              {"count", 1},      {"difficulty", "d"}, {"mix", nullptr}};
    for (auto& [k, v] : change.items()) {
      // The marker string removes a key. Null could not serve for that, since a null mix is a
      // valid value and only a missing mix is refused.
      if (v.is_string() && v == "<absent>")
        a.erase(k);
      else
        a[k] = v;
    }
    return a;
  };
  // The count must be a JSON integer from 0 to 4294967295. So 10.0 is refused although it is
  // whole, "10" is not converted, and 4294967296 is one past the largest value, which the previous
  // test sends successfully. In the row with both a bad name and a bad count, the name is reported
  // because generate_set reads it first.
  const std::vector<RefusedCase> cases = {
      {"generate_quiz", quiz({{"count", 10.5}}), refusal("count", "generate_quiz")},
      {"generate_quiz", quiz({{"count", 10.0}}), refusal("count", "generate_quiz")},
      {"generate_quiz", quiz({{"count", -1}}), refusal("count", "generate_quiz")},
      {"generate_quiz", quiz({{"count", "10"}}), refusal("count", "generate_quiz")},
      {"generate_quiz", quiz({{"count", 4294967296LL}}), refusal("count", "generate_quiz")},
      {"generate_quiz", quiz({{"mix", "<absent>"}}), refusal("mix", "generate_quiz")},
      {"generate_quiz", quiz({{"difficulty", "<absent>"}}), refusal("difficulty", "generate_quiz")},
      // the first failing argument in reading order is the one reported
      {"generate_quiz", quiz({{"name", 1}, {"count", "x"}}), refusal("name", "generate_quiz")},
      {"generate_quiz", quiz({{"focus", 3}}), refusal("focus", "generate_quiz")},
      {"generate_games", {{"moduleId", "m"}}, refusal("resourceDocumentIds", "generate_games")},
      {"get_flashcard_set",
       {{"moduleId", "m"}, {"setId", 1}},
       refusal("setId", "get_flashcard_set")},
      {"create_share", {{"moduleId", "m"}}, refusal("kind", "create_share")},
      {"create_share", {{"kind", "k"}, {"title", 1}}, refusal("title", "create_share")},
      {"generate_podcast",
       {{"moduleId", "m"},
        {"name", "n"},
        {"resourceDocumentIds", json::array()},
        {"length", "l"},
        {"voiceB", 2}},
       refusal("voiceB", "generate_podcast")},
      {"flashcard_feedback",
       {{"setId", "s"}, {"cardId", "c"}},
       refusal("vote", "flashcard_feedback")},
  };
  for (const auto& c : cases) testing::expect_refused(*home_, *svc_, c);
}

// Follows one set through both ways of get_set. The steps build on each other: a failure with
// nothing kept, a fetch that fills the row, failures that must answer from it, and last a row
// damaged by hand.
TEST_F(StudyInvoke, AFetchedSetIsKeptAndAnsweredWhenTheRequestFails) {
  const json args = {{"moduleId", "m/1"}, {"setId", "s 1"}};
  // The path carries the encoded ids, while the row in the database is looked up by the plain set
  // id "s 1".
  const std::string path = "/modules/m%2F1/flashcards/s%201";
  // The same values as the reply sent below, but compact and with keys sorted at both levels; the
  // array keeps its order.
  const std::string stored = R"({"a":{"c":[1.5,"x"],"d":null},"b":2})";

  // A set never fetched: the request's own text.
  svc_->on("GET", path, Reply::json(500, testing::failing_body()));
  // No row exists yet, so get_set has nothing to fall back on and passes on the error of the
  // request.
  EXPECT_EQ(home_->run("get_flashcard_set", args).error, kPlainError);

  // Drops the failed attempt above, so that the count below covers the successful fetch alone.
  svc_->clear_requests();
  svc_->on("GET", path, Reply::text(200, R"({ "b": 2, "a": {"d": null, "c": [1.5, "x"]} })"));
  auto r = home_->run("get_flashcard_set", args);
  EXPECT_EQ(r.output, stored) << r.stderr_text;
  // A good answer takes exactly one request.
  ASSERT_EQ(svc_->requests().size(), 1u);
  EXPECT_EQ(svc_->requests()[0].path, path);
  // The outer value says that the read worked, the inner one that a row was found; both are needed
  // before the content can be used.
  auto row = artifact_cache_get("flashcards", "s 1");
  ASSERT_TRUE(row && *row);
  // The row holds the same normalised text that was answered, not the service's original spacing
  // and key order.
  EXPECT_EQ((*row)->content, stored);

  // 500, 404, a body that breaks off, an answer that is not JSON: the kept copy, unchanged.
  for (Reply failing :
       {Reply::json(500, testing::failing_body()), Reply::json(404, json::object()),
        Reply::text(200, R"({"b":3,"a":{"c":[]}})").truncated(), Reply::text(200, "not json")}) {
    // The truncated body would be valid JSON if taken whole, and it has b as 3. If it were
    // accepted, the output and the row would show 3 instead of the kept 2.
    svc_->on("GET", path, failing);
    r = home_->run("get_flashcard_set", args);
    // The fallback counts as success: the status does not tell the caller that the request failed.
    EXPECT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_EQ(r.output, stored);
    // The row is read again after each failure, because a failed request must neither overwrite
    // nor remove it. That includes the 404, where the service no longer knows the set.
    row = artifact_cache_get("flashcards", "s 1");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->content, stored);
  }

  // The service stopped answering, another module id: the lookup is by kind and set id.
  home_->set_api_base("http://127.0.0.1:1");
  r = home_->run("get_flashcard_set", {{"moduleId", "other"}, {"setId", "s 1"}});
  EXPECT_EQ(r.output, stored) << r.stderr_text;
  // Kinds keep sets apart: no quiz was kept under that id.
  EXPECT_EQ(home_->run("get_quiz", args).error, kNetworkText);
  // The steps below need the fake service again, since the next one starts with a successful
  // fetch.
  home_->set_api_base(svc_->base_url());

  // An empty answer is kept as null.
  svc_->on("GET", "/modules/m/games/g", Reply::text(200, ""));
  // The empty body becomes the JSON text null, and that is what gets stored.
  EXPECT_EQ(home_->run("get_game_set", {{"moduleId", "m"}, {"setId", "g"}}).output, "null");
  svc_->on("GET", "/modules/m/games/g", Reply::json(503, json::object()));
  // A row holding null still counts as a kept copy. Without a row, this 503 would have come back
  // as an error.
  EXPECT_EQ(home_->run("get_game_set", {{"moduleId", "m"}, {"setId", "g"}}).output, "null");

  // A kept copy that is not JSON gives the reader's text.
  exec(
      "UPDATE artifact_cache SET content = '{\"a\":' WHERE kind = 'flashcards' AND set_id = 's 1'");
  // The request has to fail for the damaged row to be read at all; a good answer would simply
  // replace it.
  svc_->on("GET", path, Reply::json(500, testing::failing_body()));
  r = home_->run("get_flashcard_set", args);
  EXPECT_EQ(r.status, 1);
  // The error comes from checking the stored text, not from the 500. Only the position is matched,
  // so the rest of the wording may vary.
  EXPECT_NE(r.error.find("line 1"), std::string::npos) << r.error;
}

// Covers the two local steps of the listing: sending up a deck kept in the key-value store, and
// replacing the mastered counts with those from card_progress.
TEST_F(StudyInvoke, FlashcardListingMovesAnOldDeckFirstAndCountsMasteredCardsLocally) {
  // The deck's key ends in the plain module id "a b", whereas the request paths carry a%20b.
  const std::string deck_key = "mistakes_deck:a b";
  ASSERT_TRUE(kv_put(deck_key, R"({"name":"Old","cards":[{"front":"Q","back":"A"}]})"));
  // Gives f1 two mastered cards out of three, and f2 one card that is not mastered. The row for
  // set '7' is mastered too, but must not show up, because the listing gives that id as a number
  // and only text ids are counted.
  exec(
      "INSERT INTO card_progress (card_id, set_id, mastered) VALUES "
      "('c1','f1',1),('c2','f1',1),('c3','f1',0),('c4','f2',0),('c5','7',1)");
  svc_->on("POST", "/modules/a%20b/flashcards/mistakes", Reply::json(200, {{"added", 1}}));
  // The 99 for f1 has to give way to the local 2. The keys "other" and "t", the set with a numeric
  // id and the plain text entry must all pass through untouched.
  svc_->on("GET", "/modules/a%20b/flashcards",
           Reply::json(200, {{"other", 1},
                             {"sets",
                              {{{"id", "f1"}, {"mastered", 99}, {"t", "x"}},
                               {{"id", "f2"}},
                               {{"id", "none"}},
                               {{"id", 7}},
                               "text"}}}));
  auto r = home_->run("list_module_flashcards", {{"moduleId", "a b"}});
  ASSERT_EQ(r.status, 0) << r.stderr_text;
  // A set without any progress rows gets 0 rather than no key, as "none" shows.
  EXPECT_EQ(r.output,
            R"({"other":1,"sets":[{"id":"f1","mastered":2,"t":"x"},{"id":"f2","mastered":0},)"
            R"({"id":"none","mastered":0},{"id":7},"text"]})");
  auto sent = svc_->requests();
  // Two requests in this order: the deck goes up first, so the listing that follows can already
  // include its cards.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/modules/a%20b/flashcards/mistakes");
  EXPECT_EQ(sent[1].path, "/modules/a%20b/flashcards");
  auto kept = kv_get(deck_key);
  ASSERT_TRUE(kept);
  // The read worked but found nothing: a deck that went up is removed from the store.
  EXPECT_EQ(*kept, std::nullopt);

  // Answers that are not a listing of sets come back as they came.
  for (const char* body : {R"([{"id":"f1"}])", R"({"sets":{"id":"f1"}})", R"({"sets":[]})", ""}) {
    // Module m has no stored deck, so only the listing is requested here. The bodies are a bare
    // array, "sets" as an object, an empty "sets", and nothing at all.
    svc_->on("GET", "/modules/m/flashcards", Reply::text(200, body));
    r = home_->run("list_module_flashcards", {{"moduleId", "m"}});
    // An empty body is expected as null; the others are compared with their own compact form.
    EXPECT_EQ(r.output, *body ? json::parse(body).dump() : "null") << body;
  }

  // Without a connection the listing fails; the deck it could not move stays for later.
  ASSERT_TRUE(kv_put(deck_key, R"({"name":"Old","cards":[{"front":"Q","back":"A"}]})"));
  // Nothing answers at this address, so both the deck's upload and the listing fail to connect.
  home_->set_api_base("http://127.0.0.1:1");
  r = home_->run("list_module_flashcards", {{"moduleId", "a b"}});
  home_->set_api_base(svc_->base_url());
  // The error reported is that of the listing; the failed upload does not end the command by
  // itself.
  EXPECT_EQ(r.error, kNetworkText);
  kept = kv_get(deck_key);
  // The deck is still stored, so a later listing can try to send it again.
  ASSERT_TRUE(kept && *kept);
}

// Of 123 events, three are unusable. The other 120 go out as 50, 50 and 20.
TEST_F(StudyInvoke, StudyEventsGoOutFiftyToARequestAndNoneThatIsUnusable) {
  const std::string path = "/telemetry/study-events";
  // A 200 reply counts as accepted even when its body is not JSON.
  svc_->on("POST", path, Reply::text(200, "not json"));
  // The first three are dropped: a blank name, a numeric name and a value that is not an object.
  // The fourth is kept but repaired: its name is trimmed, the numeric moduleId becomes empty text
  // and the array in params becomes an empty object.
  json events = json::array({json{{"name", "  "}}, json{{"name", 3}}, "x",
                             json{{"name", " open "}, {"moduleId", 7}, {"params", {1}}}});
  for (int i = 1; i < 120; ++i)
    events.push_back(
        {{"name", "e" + std::to_string(i)}, {"moduleId", " m "}, {"params", {{"i", i}}}});
  auto r = home_->run("study_events_send", {{"events", events}});
  EXPECT_EQ(r.output, "null") << r.stderr_text;
  auto sent = svc_->requests("POST", path);
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::string> names;
  for (const auto& s : sent) {
    json body = s.json();
    EXPECT_EQ(body["platform"], "desktop");
    // The fixed length also rules out the empty text that is sent when no identifier is available.
    EXPECT_EQ(body["clientId"].get<std::string>().size(), 43u);
    EXPECT_LE(body["events"].size(), 50u);
    for (const auto& e : body["events"]) names.push_back(e["name"]);
  }
  // The total shows that no event is lost or sent twice where one request ends and the next
  // begins. The first and last names show that the order is kept across requests.
  ASSERT_EQ(names.size(), 120u);
  EXPECT_EQ(names[0], "open");
  EXPECT_EQ(names[119], "e119");
  EXPECT_EQ(sent[0].json()["events"][0],
            json({{"moduleId", ""}, {"name", "open"}, {"params", json::object()}}));
  // Unlike the name, a moduleId given as text is sent as it is, with its spaces.
  EXPECT_EQ(sent[0].json()["events"][1],
            json({{"moduleId", " m "}, {"name", "e1"}, {"params", {{"i", 1}}}}));
  // Checked on the raw text, because parsing the body would hide the order in which its keys were
  // sent.
  EXPECT_EQ(sent[0].body.substr(0, 12), R"({"clientId":)");

  // Nothing usable: no request at all.
  svc_->clear_requests();
  // None of these is refused as an argument: any JSON value is accepted for events, and one
  // without a usable event is answered with null.
  for (json none : {json(nullptr), json("x"), json::object(), json::array({json{{"name", ""}}})})
    EXPECT_EQ(home_->run("study_events_send", {{"events", none}}).output, "null");
  EXPECT_TRUE(svc_->requests().empty());

  // A refused request is the answer.
  svc_->on("POST", path, Reply::json(500, testing::failing_body()));
  // One usable event is enough to cause a request, and its failure becomes the answer of the
  // command.
  EXPECT_EQ(home_->run("study_events_send", {{"events", {{{"name", "n"}}}}}).error, kPlainError);

  // The trust module's reads answer in the typed form.
  const std::vector<CommandCase> cases = {
      {"exam_presets", {}, "GET", "/exam-presets", std::nullopt},
      {"module_trust", {{"moduleId", "m/1 x"}}, "GET", "/modules/m%2F1%20x/trust", std::nullopt},
      {"module_trust", {{"moduleId", ""}}, "GET", "/modules//trust", std::nullopt},
  };
  // These rows stop after the request body and leave the remaining fields to their defaults. An
  // empty module id is not refused locally; it gives the path /modules//trust.
  for (const auto& c : cases) testing::expect_case(*home_, *svc_, c);
}

}  // namespace
}  // namespace orvanta::study
