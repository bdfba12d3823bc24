// What the learner commands keep and read back: module concepts in kv, the Mistakes deck's
// batches and the migration of decks older versions kept locally.
#include <gtest/gtest.h>

#include "app/core/paths.h"
#include "app/db/kv.h"
#include "app/db/local_db.h"
#include "testing/invoke/invoke_cases.h"

namespace orvanta::learner {
namespace {

using nlohmann::json;
using testing::Reply;

// Runs the learner commands through home_ against the fake service svc_, and opens the tool's own
// database in the test process as well, so that a test can plant rows with kv_put and read back
// what a command stored.
class LearnerStored : public testing::InvokeTest {
 protected:
  void SetUp() override {
    testing::InvokeTest::SetUp();
    // A filled skip_ after the base set-up ends this one too, so nothing below uses home_ or svc_
    // in a skipped test.
    if (!skip_.empty()) return;
    home_->set_api_base(svc_->base_url());
    // The same database file the tool opens.
    (void)home_->run("module_concepts", {{"moduleId", "warm-up"}});
    // The data root has to point at the tool's directory before db_open, which is given only the
    // name "_guest" and no path.
    set_data_root(home_->data_dir());
    ASSERT_TRUE(db_open("_guest"));
    // Comes last, so that requests made by the warm-up command do not count in a test's own
    // totals.
    svc_->clear_requests();
  }
  // Tells three outcomes apart: the stored text, nullopt for an absent row, and the text "kv
  // failed" when the read itself fails. Without the last one a database error would pass for a
  // removed row.
  static std::optional<std::string> row(const std::string& key) {
    auto v = kv_get(key);
    return v ? *v : std::optional<std::string>("kv failed");
  }
  // The range is half open: cards(0, 120) makes Q0 to Q119, each with the back "A".
  static json cards(int from, int to) {
    json list = json::array();
    for (int i = from; i < to; ++i)
      list.push_back({{"front", "Q" + std::to_string(i)}, {"back", "A"}});
    return list;
  }
  // The fronts of one recorded batch.
  static std::vector<std::string> fronts(const testing::RecordedRequest& r) {
    std::vector<std::string> out;
    // The parsed body needs a name of its own, because the loop below walks references into it.
    const json body = r.json();
    for (const auto& c : body["cards"]) out.push_back(c["front"].get<std::string>());
    return out;
  }
  // Numbers like cards(), so range(50, 100) is what fronts() gives for a batch holding cards(50,
  // 100).
  static std::vector<std::string> range(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("Q" + std::to_string(i));
    return out;
  }
};

// Attempts is a 64-bit integer field, so 3.0 is refused even though it has no fraction.
TEST_F(LearnerStored, CourseConceptsRefuseIntegersWrittenAsFloats) {
  svc_->on(
      "GET", "/courses/c1/concepts",
      Reply::text(200, R"({"modules":[{"concepts":[{"attempts":3.0}]}]})", "application/json"));
  auto r = home_->run("course_concepts", {{"courseId", "c1"}});
  EXPECT_EQ(r.error, "invalid type: floating point `3.0`, expected i64");
  // Null stands for a default only as the value of a member; as an element of the modules list it
  // is a fault.
  svc_->on("GET", "/courses/c1/concepts",
           Reply::text(200, R"({"modules":[null]})", "application/json"));
  EXPECT_EQ(home_->run("course_concepts", {{"courseId", "c1"}}).error,
            "invalid type: null, expected struct CourseConceptModule");
  // An empty body under status 200 is expected to read as null, so the error names the outermost
  // record and not a syntax fault.
  svc_->on("GET", "/courses/c1/concepts", Reply::text(200, "", "application/json"));
  EXPECT_EQ(home_->run("course_concepts", {{"courseId", "c1"}}).error,
            "invalid type: null, expected struct CourseConcepts");
}

// The first item has no concept and gets the empty one, whose status stays "". The second has an
// empty object, which counts as read and so gets the status "new". The third shows that given
// values are kept as sent: " x " is not trimmed and a mastery of 2 is not limited to 1.
TEST_F(LearnerStored, ConceptReviewWritesEveryDefault) {
  svc_->on(
      "GET", "/concepts/review",
      Reply::text(200,
                  R"({"items":[{"courseId":42},{"concept":{},"courseId":"42","reason":"due"},)"
                  R"({"concept":{"status":" x ","prereqIds":null,"lastAt":"t","mastery":2}}]})",
                  "application/json"));
  auto r = home_->run("concept_review", json::object());
  const std::string empty_concept =
      R"("id":"","moduleId":"","name":"","description":"","objective":"","prereqIds":[],"mastery":0.0,"confidence":0.0,)";
  // Compares text and not parsed JSON, since key order, 0.0 against 0, and the course id 42
  // against "42" are all part of what is checked.
  EXPECT_EQ(
      r.output,
      R"({"items":[{"concept":{)" + empty_concept +
          R"("status":"","attempts":0,"lastAt":null,"topMistake":null},"courseId":42,"courseTitle":"","moduleTitle":"","reason":""},)"
          R"({"concept":{)" +
          empty_concept +
          R"("status":"new","attempts":0,"lastAt":null,"topMistake":null},"courseId":"42","courseTitle":"","moduleTitle":"","reason":"due"},)"
          R"({"concept":{"id":"","moduleId":"","name":"","description":"","objective":"","prereqIds":[],"mastery":2.0,"confidence":0.0,)"
          R"("status":" x ","attempts":0,"lastAt":"t","topMistake":null},"courseId":null,"courseTitle":"","moduleTitle":"","reason":""}]})")
      << r.stderr_text;
  // A null prereqIds became an empty list above, but a null inside the list fails the whole
  // reading.
  svc_->on(
      "GET", "/concepts/review",
      Reply::text(200, R"({"items":[{"concept":{"prereqIds":["a",null]}}]})", "application/json"));
  EXPECT_EQ(home_->run("concept_review", json::object()).error,
            "invalid type: null, expected a string");
  // Unlike courseId, which takes any value, id has to be a string.
  svc_->on("GET", "/concepts/review",
           Reply::text(200, R"({"items":[{"concept":{"id":7}}]})", "application/json"));
  EXPECT_EQ(home_->run("concept_review", json::object()).error,
            "invalid type: integer `7`, expected a string");
}

// The steps build on each other: the first live answer stores the copy that the later failures
// fall back on.
TEST_F(LearnerStored, ModuleConceptsAnswerTheStoredRecordOffline) {
  // The blank in the module id is sent as %20 in the path, while the kv key further down keeps it
  // as a plain blank.
  svc_->on(
      "GET", "/modules/m%201/concepts",
      Reply::text(
          200,
          R"({"extra":true,"concepts":[{"name":"Limits","prereqIds":["c0"],"attempts":3,"mastery":1}],"status":"ready"})",
          "application/json"));
  auto live = home_->run("module_concepts", {{"moduleId", "m 1"}});
  ASSERT_EQ(live.status, 0) << live.stderr_text;
  const std::string record =
      R"({"status":"ready","concepts":[{"id":"","moduleId":"","name":"Limits","description":"","objective":"","prereqIds":["c0"],"mastery":1.0,"confidence":0.0,"status":"new","attempts":3,"lastAt":null,"topMistake":null}]})";
  // The reply had concepts before status, an unknown key and a whole-number mastery; the output
  // has field order, no "extra" and 1.0.
  EXPECT_EQ(live.output, record);
  EXPECT_EQ(row("concepts_module_m 1"), record);

  // A rebuild leaves the copy; a failed request, of any kind, answers it.
  svc_->on("POST", "/modules/m%201/concepts/rebuild", Reply::json(202, {{"queued", true}}));
  EXPECT_EQ(home_->run("rebuild_module_concepts", {{"moduleId", "m 1"}}).output,
            R"({"queued":true})");
  svc_->on("GET", "/modules/m%201/concepts", Reply::json(500, json::object()));
  EXPECT_EQ(home_->run("module_concepts", {{"moduleId", "m 1"}}).output, record);
  // With nothing expected to listen on this port, the connection itself fails, whereas the step
  // before got an HTTP status of 500.
  home_->set_api_base("http://127.0.0.1:1");
  EXPECT_EQ(home_->run("module_concepts", {{"moduleId", "m 1"}}).output, record);
  // No row was ever stored for this module, so the network error comes through.
  EXPECT_EQ(home_->run("module_concepts", {{"moduleId", "none"}}).error, testing::kNetworkText);

  // A stored row that does not read gives the reader's text and stays.
  ASSERT_TRUE(kv_put("concepts_module_bad", "{\"status\":\"x\",\n\"status\":\"y\"}"));
  EXPECT_EQ(home_->run("module_concepts", {{"moduleId", "bad"}}).error,
            "duplicate field `status` at line 2 column 9");
  EXPECT_EQ(row("concepts_module_bad"), "{\"status\":\"x\",\n\"status\":\"y\"}");

  // A live reply that does not decode fails as it is; the copy is neither used nor changed.
  home_->set_api_base(svc_->base_url());
  svc_->on("GET", "/modules/m%201/concepts", Reply::text(200, "", "application/json"));
  // The request succeeded with 200, so this is a decoding error and not a case for the fallback.
  EXPECT_EQ(home_->run("module_concepts", {{"moduleId", "m 1"}}).error,
            "invalid type: null, expected struct ModuleConcepts");
  EXPECT_EQ(row("concepts_module_m 1"), record);
}

TEST_F(LearnerStored, CardsGoInBatchesOfFiftyAndAFailedBatchEndsTheUpload) {
  const std::string path = "/modules/m1/flashcards/mistakes";
  // The replies are used up in order, one for each request. The second gives its count as the
  // string "3", which adds nothing: 50 + 0 + 18 = 68.
  svc_->on("POST", path,
           {Reply::json(200, {{"added", 50}}), Reply::json(200, {{"added", "3"}}),
            Reply::json(200, {{"added", 18}})});
  auto r = home_->run("mistakes_append",
                      {{"moduleId", "m1"}, {"name", " Deck "}, {"cards", cards(0, 120)}});
  EXPECT_EQ(r.output, "68") << r.stderr_text;
  auto sent = svc_->requests("POST", path);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(fronts(sent[0]), range(0, 50));
  EXPECT_EQ(fronts(sent[1]), range(50, 100));
  EXPECT_EQ(fronts(sent[2]), range(100, 120));
  // The name was given as " Deck " and goes out trimmed in each of the three batches.
  for (const auto& s : sent) EXPECT_EQ(s.json()["name"], "Deck");

  svc_->clear_requests();
  // The second batch fails, so the last 20 cards are never sent, and the command answers the error
  // without mentioning the 50 cards already taken.
  svc_->on("POST", path,
           {Reply::json(200, {{"added", 50}}),
            Reply::json(500, {{"error", {{"code", "full"}, {"message", "Deck full"}}}})});
  r = home_->run("mistakes_append",
                 {{"moduleId", "m1"}, {"name", "Deck"}, {"cards", cards(0, 120)}});
  EXPECT_EQ(r.error, "[full] Deck full (500)");
  EXPECT_EQ(svc_->count("POST", path), 2u);
}

TEST_F(LearnerStored, AnOldDeckMovesFirstAndARetryNeverSendsABatchTwice) {
  // The slash in the id is escaped in the URL path but stays as it is in the row's key.
  const std::string path = "/modules/a%2Fb/flashcards/mistakes";
  const std::string key = "mistakes_deck:a/b";
  // 110 cards kept by an older version; one breaks the card rules, one is blank.
  json old = cards(0, 110);
  old[3] = {{"front", "bad"}, {"back", "A"}, {"questionItemId", "7"}};
  old[4] = {{"front", " "}, {"back", "A"}};
  // The stored name is blank, so the migrated batches are expected under the name "Mistakes".
  ASSERT_TRUE(kv_put(key, json({{"name", "  "}, {"cards", old}, {"v", 1}}).dump()));

  std::vector<std::string> usable = range(0, 3);
  // 110 cards less the two unusable ones leave 108, which makes batches of 50, 50 and 8.
  for (auto s : range(5, 110)) usable.push_back(s);  // 108 cards

  svc_->on("POST", path, {Reply::json(200, {{"added", 50}}), Reply::json(503, json::object())});
  auto r = home_->run("mistakes_append",
                      {{"moduleId", "a/b"}, {"name", "New"}, {"cards", json::array()}});
  // The broken migration does not fail the command. It reports 0 because the call brought no cards
  // of its own; the 50 migrated ones are not counted.
  EXPECT_EQ(r.output, "0") << r.stderr_text;
  auto sent = svc_->requests("POST", path);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(fronts(sent[0]), std::vector<std::string>(usable.begin(), usable.begin() + 50));
  EXPECT_EQ(sent[0].json()["name"], "Mistakes");
  // The row holds only the cards the service has not taken.
  auto kept = row(key);
  ASSERT_TRUE(kept);
  auto kept_deck = json::parse(*kept);
  // 108 - 50 = 58 cards remain, starting at usable[50], which is Q52 because Q3 and Q4 were
  // dropped.
  EXPECT_EQ(kept_deck["cards"].size(), 58u);
  EXPECT_EQ(kept_deck["cards"][0]["front"], usable[50]);

  // The next append migrates just those, before its own card, and the row goes.
  svc_->clear_requests();
  svc_->on("POST", path,
           {Reply::json(200, {{"added", 50}}), Reply::json(200, {{"added", 8}}),
            Reply::json(200, {{"added", 1}})});
  r = home_->run(
      "mistakes_append",
      {{"moduleId", "a/b"}, {"name", "New"}, {"cards", {{{"front", "fresh"}, {"back", "x"}}}}});
  // Again only the caller's own card counts, not the 58 migrated in the same call.
  EXPECT_EQ(r.output, "1") << r.stderr_text;
  sent = svc_->requests("POST", path);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(fronts(sent[0]), std::vector<std::string>(usable.begin() + 50, usable.begin() + 100));
  EXPECT_EQ(fronts(sent[1]), std::vector<std::string>(usable.begin() + 100, usable.end()));
  EXPECT_EQ(fronts(sent[2]), std::vector<std::string>{"fresh"});
  EXPECT_EQ(sent[2].json()["name"], "New");
  EXPECT_EQ(row(key), std::nullopt);

  // Decks that cannot be read, or hold no usable card, are removed without a request; a blank
  // module id leaves its row alone.
  svc_->clear_requests();
  // In turn: text that is not JSON, cards that are not a list, a card with a blank back, and a
  // valid deck followed by stray text.
  for (const char* text : {"not json", R"({"cards":"x"})",
                           R"({"cards":[{"front":"Q","back":" "}]})", R"({"cards":[]} tail)"}) {
    ASSERT_TRUE(kv_put("mistakes_deck:gone", text));
    (void)home_->run("mistakes_append",
                     {{"moduleId", "gone"}, {"name", "n"}, {"cards", json::array()}});
    EXPECT_EQ(row("mistakes_deck:gone"), std::nullopt) << text;
  }
  ASSERT_TRUE(kv_put("mistakes_deck:   ", R"({"cards":[{"front":"Q","back":"A"}]})"));
  EXPECT_EQ(
      home_->run("mistakes_append", {{"moduleId", "   "}, {"name", "n"}, {"cards", cards(0, 1)}})
          .output,
      "0");
  EXPECT_TRUE(row("mistakes_deck:   "));
  // The requests were last cleared before the loop, so this covers the four unusable decks and the
  // blank module id together.
  EXPECT_TRUE(svc_->requests().empty());
}

}  // namespace
}  // namespace orvanta::learner
