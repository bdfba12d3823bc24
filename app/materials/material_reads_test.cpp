/*
 * Calls the material commands by name against a fake service and checks both the request that goes
 * out and the text that comes back. Commands that only forward a request share one table; the
 * others get a test each for what they store and when a stored copy is answered. SQL statements
 * plant rows and read back what a command wrote. Failures are made either by a scripted reply or
 * by pointing the API base away from the service.
 */
#include "app/materials/material_reads.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/db/kv.h"
#include "testing/app/command_fixture.h"

namespace orvanta {
namespace {

using cmdtest::call;
using cmdtest::kNetworkText;
using orvanta::testing::Reply;
using testutil::exec_sql;
using testutil::query_text;

// Adds an offline switch to the service fixture, whose svc_ holds the scripted replies and the
// record of requests.
class MaterialTest : public cmdtest::ServiceTest {
 protected:
  // Points the API at a loopback port where the connection is expected to fail, so commands meet a
  // transport error and not an HTTP status. Nothing here switches back, so the steps that need the
  // service come first.
  void go_offline() { set_api_base("http://127.0.0.1:1"); }
  // Errors are rendered by text_of with the prefix "error: ", which keeps them apart from JSON
  // answers.
  std::string net_error() { return std::string("error: ") + kNetworkText; }
};

TEST_F(MaterialTest, ThinCommandsSendTheirRequests) {
  // Each row gives the command, its arguments, then the expected method, path, query and body,
  // then the service's reply and the expected answer. Replies of "not json" paired with the answer
  // "null" show that the body is dropped, and an empty reply to a JSON command also reads as null.
  const cmdtest::ThinCommandCase cases[] = {
      {"get_annotations", R"({"docId":"d 1"})", "GET", "/documents/d%201/annotations", "", "", "",
       "null"},
      {"put_annotations", R"({"docId":"d/1","annotations":[1]})", "PUT",
       "/documents/d%2F1/annotations", "", R"({"annotations":[1]})", "not json", "null"},
      {"put_annotations", R"({"docId":"d","annotations":null})", "PUT", "/documents/d/annotations",
       "", R"({"annotations":null})", "{}", "null"},
      {"document_preview", R"({"docId":"7"})", "GET", "/documents/7/preview", "", "",
       R"({"kind":"pdf"})", R"({"kind":"pdf"})"},
      {"document_download_url", R"({"docId":"7"})", "GET", "/documents/7/download-url", "", "",
       R"({"url":"u"})", R"({"url":"u"})"},
      {"generate_material_notes",
       R"({"materialId":"m","mode":"brief","resourceDocumentIds":[],"language":""})", "POST",
       "/materials/m/notes", "", R"({"language":"","mode":"brief","resourceDocumentIds":[]})", "{}",
       "{}"},
      {"generate_material_notes",
       R"({"materialId":"m","mode":"x","resourceDocumentIds":["a","b"]})", "POST",
       "/materials/m/notes", "", R"({"mode":"x","resourceDocumentIds":["a","b"]})", "{}", "{}"},
      {"edit_material_notes", R"({"materialId":"m","points":{"p":1}})", "PATCH",
       "/materials/m/notes", "", R"({"mode":"","points":{"p":1}})", "", "null"},
      {"get_material_auto_summary", R"({"materialId":"a b/c"})", "GET",
       "/materials/a%20b%2Fc/auto-summary", "", "", R"({"s":1})", R"({"s":1})"},
      {"generate_general_summary", R"({"moduleId":"m"})", "POST", "/modules/m/general-summary", "",
       "{}", "{}", "{}"},
      {"generate_general_summary", R"({"moduleId":"m","language":""})", "POST",
       "/modules/m/general-summary", "", R"({"language":""})", "{}", "{}"},
      {"list_module_reference", R"({"moduleId":"a/b","kind":"glossary"})", "GET",
       "/modules/a%2Fb/glossary", "", "", "[]", "[]"},
      {"generate_reference",
       R"({"moduleId":"m","kind":"mindmap","resourceDocumentIds":[],"source":" guide ","name":"","replaces":"  abc "})",
       "POST", "/modules/m/mindmap", "",
       R"({"name":"","replaces":"abc","resourceDocumentIds":[],"source":"guide"})", "{}", "{}"},
      {"generate_reference",
       R"({"moduleId":"m","kind":"practice","resourceDocumentIds":["d"],"source":"Guide","replaces":"  "})",
       "POST", "/modules/m/practice", "", R"({"resourceDocumentIds":["d"],"source":"summaries"})",
       "{}", "{}"},
      {"delete_reference", R"({"moduleId":"m","kind":"cheatsheet","setId":"x y"})", "DELETE",
       "/modules/m/cheatsheet/x%20y", "", "", "{}", "null"},
      {"recent_materials", R"({"limit":10,"offset":20})", "GET", "/materials/recent",
       "limit=10&offset=20", "", "[]", "[]"},
      {"rename_material", R"({"materialId":"x y","title":""})", "PATCH", "/materials/x%20y", "",
       R"({"title":""})", "not json", "null"},
  };
  cmdtest::expect_thin_commands(cases);
  // A kind outside the closed set is refused before any request.
  svc_.clear_requests();
  // Kinds are matched with their case, so "MindMap" is refused although "mindmap" is valid.
  EXPECT_EQ(
      text_of(call("get_reference", {{"moduleId", "m"}, {"kind", "MindMap"}, {"setId", "s"}})),
      "error: invalid reference kind: MindMap");
  // Zero means something only because the table's requests were cleared just before.
  EXPECT_EQ(svc_.requests().size(), 0u);
}

TEST_F(MaterialTest, DocumentContentIsStoredOnceAndAnsweredLocally) {
  // One row has real text with white space around it, the other only white space (U+3000, a space
  // and a tab), so the two sides of the blank check are covered.
  exec_sql(
      "INSERT INTO doc_cache (doc_id, local_path, content_text) VALUES "
      "('kept', '/f/kept.pdf', '  stored text \n'), ('blank', NULL, '\u3000 \t')");
  svc_.on("GET", "/documents/kept/content", Reply::text(200, "fresh"));
  // The outer spaces and the newline must survive, and the reply "fresh" must stay unused.
  EXPECT_EQ(text_of(call("document_content", {{"docId", "kept"}})), R"("  stored text \n")");
  EXPECT_EQ(svc_.count("GET", "/documents/kept/content"), 0u);

  svc_.on("GET", "/documents/blank/content", Reply::text(200, R"({"json":true})"));
  // The body happens to be JSON but is answered as a quoted string, while the row gets the raw
  // text.
  EXPECT_EQ(text_of(call("document_content", {{"docId", "blank"}})), R"("{\"json\":true}")");
  EXPECT_EQ(query_text("SELECT content_text FROM doc_cache WHERE doc_id = 'blank'"),
            R"({"json":true})");

  // A blank answer is passed on but not stored; the path keeps its column.
  exec_sql("INSERT INTO doc_cache (doc_id, local_path) VALUES ('a b', '/f/ab.pdf')");
  // Two spaces reach the caller unchanged, yet the column stays NULL, which query_text shows as
  // "<null>".
  svc_.on("GET", "/documents/a%20b/content", Reply::text(200, "  "));
  EXPECT_EQ(text_of(call("document_content", {{"docId", "a b"}})), R"("  ")");
  EXPECT_EQ(query_text("SELECT content_text FROM doc_cache WHERE doc_id = 'a b'"), "<null>");
  // As nothing was stored, the same call asks the service again and this time keeps the text.
  svc_.on("GET", "/documents/a%20b/content", Reply::text(200, "text"));
  EXPECT_EQ(text_of(call("document_content", {{"docId", "a b"}})), R"("text")");
  // Checks that writing the text fills its own column and leaves the local path of the existing
  // row alone.
  EXPECT_EQ(
      query_text("SELECT local_path || '|' || content_text FROM doc_cache WHERE doc_id = 'a b'"),
      "/f/ab.pdf|text");

  go_offline();
  // An id without a row has nothing to fall back on, while "a b" is still answered from the text
  // stored above.
  EXPECT_EQ(text_of(call("document_content", {{"docId", "none"}})), net_error());
  EXPECT_EQ(text_of(call("document_content", {{"docId", "a b"}})), R"("text")");
}

TEST_F(MaterialTest, MaterialNotesFallBackToAStoredCopyInTheRightLanguage) {
  svc_.on("GET", "/materials/a%20b%2Fc/notes", Reply::json(200, {{"language", "fr"}, {"n", 1}}));
  auto fresh =
      call("get_material_notes", {{"materialId", "a b/c"}, {"mode", "x&y"}, {"language", "fr"}});
  EXPECT_EQ(text_of(fresh), R"({"language":"fr","n":1})");
  // The ampersand in the mode must be encoded, or it would start a new query parameter.
  EXPECT_EQ(svc_.last("GET", "/materials/a%20b%2Fc/notes").query, "mode=x%26y&language=fr");
  // The key keeps the raw id, mode and language, in contrast to the encoded path and query.
  EXPECT_EQ(
      query_text("SELECT set_id || '|' || module_id FROM artifact_cache WHERE kind = 'notes'"),
      "a b/c:x&y:fr|a b/c");

  // From here each request fails, so an answer can only come from the rows a case plants.
  go_offline();
  struct Case {
    const char* language;  // nullptr: not given
    const char* mode_row;  // content stored under the mode key, nullptr: none
    const char* lang_row;  // content under the language key, nullptr: none
    const char* answer;
  };
  // The cases cover a copy under either key, languages that differ only in case or spaces, and
  // English given as a name, as an empty string or not at all. The "de" row must not answer a call
  // without a language, since that stands for English.
  const Case cases[] = {
      {"fr", nullptr, R"({"language":"fr","v":1})", R"({"language":"fr","v":1})"},
      {"fr", R"({"language":" FR ","v":2})", nullptr, R"({"language":" FR ","v":2})"},
      {nullptr, R"({"language":"English","v":3})", nullptr, R"({"language":"English","v":3})"},
      {nullptr, R"({"v":4})", nullptr, R"({"v":4})"},
      {nullptr, "[1]", nullptr, "[1]"},
      {nullptr, R"({"language":"de"})", nullptr, nullptr},
      {"English", R"({"language":""})", nullptr, R"({"language":""})"},
      {"fr", nullptr, nullptr, nullptr},
      // A corrupt row counts as absent: the mode-key copy still answers.
      {"fr", R"({"language":"fr","v":5})", "{broken", R"({"language":"fr","v":5})"},
      {"fr", nullptr, "{broken", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer ? c.answer : "(error)");
    // Without this, a row left by an earlier case could answer the next one.
    exec_sql("DELETE FROM artifact_cache");
    if (c.mode_row) {
      ASSERT_TRUE(artifact_cache_put("notes", "m:brief", "m", c.mode_row, std::nullopt));
    }
    // The language row needs a language for its key, as in "m:brief:fr"; cases without one plant
    // only the mode row.
    if (c.lang_row && c.language) {
      ASSERT_TRUE(artifact_cache_put("notes", std::string("m:brief:") + c.language, "m", c.lang_row,
                                     std::nullopt));
    }
    Json args{{"materialId", "m"}, {"mode", "brief"}};
    if (c.language) args["language"] = c.language;
    // Where no copy fits, the request's own network error must come through, even if the row found
    // was corrupt.
    EXPECT_EQ(text_of(call("get_material_notes", args)), c.answer ? c.answer : net_error());
  }
}

TEST_F(MaterialTest, RecentMaterialsKeepTheFirstPage) {
  // Spaces and key order in the reply are chosen to show that the parsed value is stored in
  // compact form with sorted keys, and not the raw bytes.
  svc_.on("GET", "/materials/recent",
          Reply::text(200, R"({ "z": 1, "a": [ 2 ] })", "application/json"));
  EXPECT_EQ(text_of(call("recent_materials", {{"limit", 10}, {"offset", 0}})),
            R"({"a":[2],"z":1})");
  EXPECT_EQ(query_text("SELECT payload FROM recent_materials_cache"), R"({"a":[2],"z":1})");
  // A zero would mean that the current time was not recorded.
  EXPECT_NE(query_text("SELECT fetched_at FROM recent_materials_cache"), "0");

  // With the service failing, the first page comes from the store even though the limit is now 50
  // and was 10 when it was saved. At offset 20 the same failure is reported.
  svc_.on("GET", "/materials/recent", Reply::json(500, Json::object()));
  EXPECT_EQ(text_of(call("recent_materials", {{"limit", 50}, {"offset", 0}})),
            R"({"a":[2],"z":1})");
  EXPECT_EQ(text_of(call("recent_materials", {{"limit", 50}, {"offset", 20}})),
            "error: request failed (500)");
  // A success status with a body that does not parse counts as a failed request, so the stored
  // page answers and is not overwritten.
  svc_.on("GET", "/materials/recent", Reply::text(200, "not json", "application/json"));
  EXPECT_EQ(text_of(call("recent_materials", {{"limit", 5}, {"offset", 0}})), R"({"a":[2],"z":1})");
  // An empty success body, by contrast, is a valid null answer, and it replaces the stored page.
  svc_.on("GET", "/materials/recent", Reply::empty(200));
  EXPECT_EQ(text_of(call("recent_materials", {{"limit", 0}, {"offset", 0}})), "null");
  EXPECT_EQ(query_text("SELECT payload FROM recent_materials_cache"), "null");

  svc_.clear_requests();
  // One value for each way to be wrong: negative, fractional, a string, one above the largest
  // 32-bit number (4294967295), and null. The count below shows that none of them reached the
  // service.
  for (Json bad : {Json(-1), Json(2.5), Json("10"), Json(4294967296LL), Json(nullptr)})
    EXPECT_TRUE(call("recent_materials", {{"limit", bad}, {"offset", 0}}).is_error()) << bad;
  EXPECT_EQ(svc_.requests().size(), 0u);

  // With the row gone and the service out of reach, nothing is left to answer but the network
  // error.
  exec_sql("DELETE FROM recent_materials_cache");
  go_offline();
  EXPECT_EQ(text_of(call("recent_materials", {{"limit", 5}, {"offset", 0}})), net_error());
}

TEST_F(MaterialTest, ReferencesAnswerTheirStoredCopyOffline) {
  svc_.on("GET", "/modules/a%2Fb/glossary/x%20y", Reply::json(200, {{"terms", {1, 2}}}));
  EXPECT_EQ(
      text_of(call("get_reference", {{"moduleId", "a/b"}, {"kind", "glossary"}, {"setId", "x y"}})),
      R"({"terms":[1,2]})");
  // The module id is stored raw as "a/b", although the request path carried "a%2Fb".
  EXPECT_EQ(query_text("SELECT module_id || '|' || content FROM artifact_cache WHERE kind = "
                       "'reference' AND set_id = 'x y'"),
            R"(a/b|{"terms":[1,2]})");
  svc_.on("DELETE", "/modules/a%2Fb/glossary/x%20y", Reply::empty(204));
  EXPECT_EQ(text_of(call("delete_reference",
                         {{"moduleId", "a/b"}, {"kind", "glossary"}, {"setId", "x y"}})),
            "null");
  // A 404 leads to the stored copy in the same way as a lost connection would.
  svc_.on("GET", "/modules/a%2Fb/mindmap/x%20y", Reply::json(404, Json::object()));
  // Another kind with the same set id shares the copy; a service error falls back too.
  EXPECT_EQ(
      text_of(call("get_reference", {{"moduleId", "a/b"}, {"kind", "mindmap"}, {"setId", "x y"}})),
      R"({"terms":[1,2]})");
  go_offline();
  // No row exists for this set id, so the request's error is what the caller sees.
  EXPECT_EQ(text_of(call("get_reference",
                         {{"moduleId", "a/b"}, {"kind", "glossary"}, {"setId", "none"}})),
            net_error());
}

}  // namespace
}  // namespace orvanta
