// The exams commands that do more than pass an answer on: the question-source reader, the guide
// sheet with its save dialog, the essay export into Downloads, and the assignment copies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/core/paths.h"
#include "app/core/utf8.h"
#include "app/db/kv.h"
#include "app/db/local_db.h"
#include "app/db/sqlite.h"
#include "testing/invoke/invoke_cases.h"

namespace orvanta::exams {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Reply;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class ExamsFiles : public testing::InvokeTest {
 protected:
  void TearDown() override {
    if (!skip_.empty()) return;
    // Sessions the tests ended or renewed start again from the same tokens.
    home_->set_tokens("tok-1", "ref-1");
    home_->set_api_base(svc_->base_url());
    home_->set_downloads(home_->home() / "Downloads");
  }
  testing::InvokeRun run(const std::string& name, const json& args,
                         const std::vector<std::string>& extra = {}) {
    return home_->run(name, args, extra);
  }
};

TEST_F(ExamsFiles, QuestionSourcesAreReadStrictlyAndWrittenInFieldOrder) {
  struct Case {
    int status;
    std::string body;
    std::string answer;  // "error: TEXT" for a failure
  } cases[] = {
      {501, R"({"error":{"message":"not here"}})", "[]"},
      {200, " \n\t", "[]"},
      {200, "{}", "[]"},
      {200, R"({"items":null})", "[]"},
      {200,
       R"({"items":[{"documentId":"d1","confidence":null,"extra":[1]},)"
       R"({"bankStatus":"ready","confidence":1,"prompt":"p","filename":"f.pdf",)"
       R"("materialId":"x","moduleId":"m","documentId":"d2"},{"confidence":2.5e-1}],"other":1})",
       R"([{"documentId":"d1","moduleId":"","materialId":"","filename":"","confidence":0.0,"prompt":"","bankStatus":""},)"
       R"({"documentId":"d2","moduleId":"m","materialId":"x","filename":"f.pdf","confidence":1.0,"prompt":"p","bankStatus":"ready"},)"
       R"({"documentId":"","moduleId":"","materialId":"","filename":"","confidence":0.25,"prompt":"","bankStatus":""}])"},
      {200, "{\"items\":[],\n  \"items\":[]}",
       "error: duplicate field `items` at line 2 column 10"},
      {200, R"({"items":[{"confidence":"high"}]})",
       "error: invalid type: string \"high\", expected f64 at line 1 column 30"},
      {200, R"({"items":[{"filename":3}]})",
       "error: invalid type: integer `3`, expected a string at line 1 column 23"},
      {200, R"({"items":[]} x)", "error: trailing characters at line 1 column 14"},
      {403, "{}", "error: question-sources: HTTP 403"},
      {404, "<html>", "error: question-sources: HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    svc_->on("GET", "/question-sources", Reply::text(c.status, c.body, "application/json"));
    auto r = run("exams_question_sources", json::object());
    EXPECT_EQ(r.status == 0 ? r.output : "error: " + r.error, c.answer) << r.stderr_text;
  }
  // A 401 that the renewal cannot mend is reported by its status.
  svc_->clear_requests();
  svc_->on("GET", "/question-sources", Reply::json(401, json::object()));
  svc_->on("POST", "/auth/refresh", Reply::json(401, json::object()));
  auto r = run("exams_question_sources", json::object());
  EXPECT_EQ(r.error, "question-sources: HTTP 401");
  EXPECT_EQ(svc_->count("GET", "/question-sources"), 1u);
  EXPECT_EQ(svc_->count("POST", "/auth/refresh"), 1u);
}

TEST_F(ExamsFiles, GuideSheetIsSavedWhereTheDialogSays) {
  const fs::path out = home_->home() / "sheets";
  fs::create_directories(out);
  const fs::path chosen = out / "mine";  // no extension: written as chosen

  // 401, renewal, 200: two GETs, the second with the new token, and the file lands.
  svc_->on(
      "GET", "/modules/m%2F1/guide/sheet",
      {Reply::json(401, json::object()), Reply::text(200, "%PDF-1.7 sheet", "application/pdf")});
  svc_->on("POST", "/auth/refresh",
           Reply::json(200, {{"accessToken", "tok-2"}, {"refreshToken", "ref-2"}}));
  auto r = run("guide_sheet_save", {{"moduleId", "m/1"}, {"format", "Pdf"}},
               {"--save-dialog=" + chosen.string()});
  ASSERT_EQ(r.status, 0) << r.stderr_text;
  EXPECT_EQ(r.output, json(chosen.string()).dump());
  EXPECT_EQ(read_text(chosen), "%PDF-1.7 sheet");
  auto gets = svc_->requests("GET", "/modules/m%2F1/guide/sheet");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].query, "format=pdf");
  EXPECT_EQ(gets[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(gets[1].header("authorization"), "Bearer tok-2");
  ASSERT_EQ(r.dialogs.size(), 1u);
  EXPECT_EQ(json::parse(r.dialogs[0]),
            json({{"filters", {{{"name", "PDF"}, {"extensions", {"pdf"}}}}},
                  {"name", "quick-sheet.pdf"},
                  {"folder", (home_->home() / "Downloads").string()}}));
  EXPECT_EQ(names_in(out), std::vector<std::string>{"mine"});

  // Cancelled: null and nothing written; a PNG sheet is offered as such, and without a
  // Downloads folder the dialog opens in its own default.
  home_->set_tokens("tok-1", "ref-1");
  home_->set_downloads(std::nullopt);
  svc_->on("GET", "/modules/m1/guide/sheet", Reply::text(200, "\x89PNG", "image/png"));
  r = run("guide_sheet_save", {{"moduleId", "m1"}, {"format", "PNG"}}, {"--save-dialog=cancel"});
  EXPECT_EQ(r.output, "null") << r.stderr_text;
  ASSERT_EQ(r.dialogs.size(), 1u);
  EXPECT_EQ(json::parse(r.dialogs[0]),
            json({{"filters", {{{"name", "PNG"}, {"extensions", {"png"}}}}},
                  {"name", "quick-sheet.png"},
                  {"folder", nullptr}}));
  EXPECT_EQ(names_in(out), std::vector<std::string>{"mine"});

  // An empty sheet is refused before any dialog.
  svc_->on("GET", "/modules/m1/guide/sheet", Reply::text(200, "", "application/pdf"));
  r = run("guide_sheet_save", {{"moduleId", "m1"}, {"format", "pdf"}},
          {"--save-dialog=" + (out / "empty.pdf").string()});
  EXPECT_EQ(r.error, "empty sheet");
  EXPECT_TRUE(r.dialogs.empty());
  EXPECT_EQ(names_in(out), std::vector<std::string>{"mine"});

  // An existing file the user agreed to replace is replaced; a folder that is not there gives
  // the system's text and leaves nothing behind.
  svc_->on("GET", "/modules/m1/guide/sheet", Reply::text(200, "second", "application/pdf"));
  r = run("guide_sheet_save", {{"moduleId", "m1"}, {"format", "pdf"}},
          {"--save-dialog=" + chosen.string()});
  EXPECT_EQ(r.status, 0) << r.stderr_text;
  EXPECT_EQ(read_text(chosen), "second");
  r = run("guide_sheet_save", {{"moduleId", "m1"}, {"format", "pdf"}},
          {"--save-dialog=" + (out / "gone" / "s.pdf").string()});
  EXPECT_EQ(r.error, "No such file or directory (os error 2)");
  EXPECT_EQ(names_in(out), std::vector<std::string>{"mine"});

  // Without a connection: the network text, and no dialog.
  home_->set_api_base("http://127.0.0.1:1");
  r = run("guide_sheet_save", {{"moduleId", "m1"}, {"format", "pdf"}}, {"--save-dialog=cancel"});
  EXPECT_EQ(r.error, testing::kNetworkText);
  EXPECT_TRUE(r.dialogs.empty());
}

TEST_F(ExamsFiles, EssayExportsNeverReplaceAFile) {
  const fs::path dir = home_->home() / "Exports";
  home_->set_downloads(dir);
  svc_->on("POST", "/writer/export",
           {Reply::text(200, "first", "application/octet-stream"),
            Reply::text(200, "second", "application/octet-stream"),
            Reply::text(200, "", "application/octet-stream")});
  json args = {{"html", "<p/>"}, {"format", "Docx"}, {"filename", "a/b:c"}};
  auto one = run("export_writer", args);
  auto two = run("export_writer", args);
  ASSERT_EQ(one.status, 0) << one.stderr_text;
  ASSERT_EQ(two.status, 0) << two.stderr_text;
  EXPECT_EQ(one.output, json((dir / "a_b_c.docx").string()).dump());
  EXPECT_EQ(two.output, json((dir / "a_b_c (2).docx").string()).dump());
  EXPECT_EQ(read_text(dir / "a_b_c.docx"), "first");
  EXPECT_EQ(read_text(dir / "a_b_c (2).docx"), "second");
  // Names of nothing but dots become "essay"; letters of any script and inner spaces stay; an
  // empty answer is an empty file.
  auto three = run("export_writer", {{"html", ""}, {"format", "PDF"}, {"filename", " .. "}});
  EXPECT_EQ(three.output, json((dir / "essay.pdf").string()).dump()) << three.stderr_text;
  svc_->on("POST", "/writer/export", Reply::text(200, "r", "application/pdf"));
  auto four = run("export_writer", {{"html", ""}, {"format", "pdf"}, {"filename", "Résumé 2"}});
  EXPECT_EQ(four.output, json((dir / "Résumé 2.pdf").string()).dump()) << four.stderr_text;
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"Résumé 2.pdf", "a_b_c (2).docx", "a_b_c.docx",
                                                     "essay.pdf"}));
  EXPECT_EQ(fs::status(dir / "essay.pdf").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // No Downloads folder named: "unknown path", after the download.
  home_->set_downloads(std::nullopt);
  svc_->clear_requests();
  auto none = run("export_writer", args);
  EXPECT_EQ(none.error, "unknown path");
  EXPECT_EQ(svc_->count("POST", "/writer/export"), 1u);
  EXPECT_EQ(names_in(dir).size(), 4u);
}

// A title past the folder's name limit is cut, between characters, so that the name with its
// " (N)" and extension fits: the downloaded essay is always saved.
TEST_F(ExamsFiles, EssayNamesPastTheFolderLimitAreCutToFit) {
  const fs::path dir = home_->home() / "LongNames";
  home_->set_downloads(dir);
  const size_t limit = static_cast<size_t>(::pathconf(dir.c_str(), _PC_NAME_MAX));
  std::string e_acute_130;
  for (int i = 0; i < 130; ++i) e_acute_130 += "\u00e9";
  const struct {
    std::string filename;
    std::string format;
  } cases[] = {
      {e_acute_130, "pdf"},
      {std::string(300, 'a'), "docx"},
      {std::string(245, 'b') + "\u00e9\u00e9\u00e9", "pdf"},  // a cut inside a letter
      {std::string(240, 'c') + "            d", "pdf"},       // ... or among spaces
  };
  svc_->on("POST", "/writer/export", Reply::text(200, "essay bytes", "application/pdf"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename.substr(0, 8) + " " + c.format);
    fs::remove_all(dir);
    fs::create_directories(dir);
    json args = {{"html", "<p/>"}, {"format", c.format}, {"filename", c.filename}};
    std::vector<std::string> saved;
    for (int copy = 1; copy <= 2; ++copy) {
      auto r = run("export_writer", args);
      ASSERT_EQ(r.status, 0) << r.stderr_text;
      const fs::path path = json::parse(r.output).get<std::string>();
      EXPECT_EQ(path.parent_path(), dir);
      EXPECT_EQ(read_text(path), "essay bytes");
      saved.push_back(path.filename().string());
    }
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{saved[1], saved[0]}))
        << "no .part file stays behind";
    for (int copy = 1; copy <= 2; ++copy) {
      const std::string name = saved[copy - 1];
      const std::string tail = (copy == 1 ? "" : " (2)") + ("." + c.format);
      ASSERT_GT(name.size(), tail.size());
      ASSERT_EQ(name.substr(name.size() - tail.size()), tail);
      const std::string stem = name.substr(0, name.size() - tail.size());
      const size_t room = limit - tail.size() - std::string(".part").size();
      EXPECT_LE(stem.size(), room) << name;
      EXPECT_EQ(c.filename.compare(0, stem.size(), stem), 0) << "a leading piece of the title";
      EXPECT_EQ(utf8_lossy(stem), stem) << "cut between characters";
      EXPECT_NE(stem.back(), ' ');
      // Cut no further than the limit needs: at most a split character and spaces are left out.
      std::string left_out = c.filename.substr(stem.size(), room - stem.size());
      left_out.erase(0, left_out.find_first_not_of(' ') == std::string::npos
                            ? left_out.size()
                            : left_out.find_first_not_of(' '));
      EXPECT_LT(left_out.size(), 4u) << name;
    }
  }
}

class Assignments : public ExamsFiles {
 protected:
  // The stored row of a kind and set id: module id and content.
  std::optional<std::pair<std::string, std::string>> stored(const std::string& kind,
                                                            const std::string& set_id) {
    set_data_root(home_->data_dir());
    if (!db_open("_guest")) return std::nullopt;
    auto g = db_lock();
    if (!g) return std::nullopt;
    auto st = sql::Statement::prepare(
        g->conn(), "SELECT module_id, content FROM artifact_cache WHERE kind = ?1 AND set_id = ?2");
    if (!st) return std::nullopt;
    (void)st->bind_text(1, kind);
    (void)st->bind_text(2, set_id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return std::make_pair(*st->text(0), *st->text(1));
  }
};

TEST_F(Assignments, ReadsKeepTheirAnswerAndAnswerItWhenTheRequestFails) {
  const json one = {{"assignment", {{"moduleId", "m7"}, {"title", "Essay"}}}};
  svc_->on("GET", "/assignments/a%2F1", Reply::json(200, one));
  svc_->on("GET", "/modules/m%201/assignments", Reply::json(200, json::array({1, 2})));
  svc_->on("GET", "/modules/m%201/assignment", Reply::text(200, "", "application/json"));
  EXPECT_EQ(run("get_assignment_by_id", {{"assignmentId", "a/1"}}).output, one.dump());
  EXPECT_EQ(run("list_assignments", {{"moduleId", "m 1"}}).output, "[1,2]");
  EXPECT_EQ(run("get_assignment", {{"moduleId", "m 1"}}).output, "null");
  EXPECT_EQ(stored("assignment", "a/1"), std::make_pair(std::string("m7"), one.dump()));
  EXPECT_EQ(stored("assignment_list", "m 1"),
            std::make_pair(std::string("m 1"), std::string("[1,2]")));
  EXPECT_EQ(stored("assignment_latest", "m 1"),
            std::make_pair(std::string("m 1"), std::string("null")));

  // A 500, a 404 page, an answer that breaks off and a stopped service all answer the copy,
  // and leave it as it was.
  const Reply failures[] = {
      Reply::json(500, json::object()), Reply::text(404, "<html>"),
      Reply::json(200, {{"assignment", {{"moduleId", "other"}}}}).truncated()};
  for (const auto& f : failures) {
    svc_->on("GET", "/assignments/a%2F1", f);
    auto r = run("get_assignment_by_id", {{"assignmentId", "a/1"}});
    EXPECT_EQ(r.output, one.dump()) << r.stderr_text;
  }
  home_->set_api_base("http://127.0.0.1:1");
  EXPECT_EQ(run("get_assignment_by_id", {{"assignmentId", "a/1"}}).output, one.dump());
  EXPECT_EQ(run("list_assignments", {{"moduleId", "m 1"}}).output, "[1,2]");
  EXPECT_EQ(run("get_assignment", {{"moduleId", "m 1"}}).output, "null");
  EXPECT_EQ(stored("assignment", "a/1"), std::make_pair(std::string("m7"), one.dump()));

  // Without a copy the request's own text; an answer without assignment.moduleId is kept with
  // an empty module id.
  home_->set_api_base(svc_->base_url());
  svc_->on("GET", "/assignments/b", Reply::json(200, {{"a", 1}}).truncated());
  EXPECT_EQ(run("get_assignment_by_id", {{"assignmentId", "b"}}).error, testing::kCutBodyText);
  EXPECT_FALSE(stored("assignment", "b"));
  svc_->on("GET", "/assignments/b", Reply::json(200, {{"assignment", {{"moduleId", 3}}}}));
  EXPECT_EQ(run("get_assignment_by_id", {{"assignmentId", "b"}}).status, 0);
  EXPECT_EQ(stored("assignment", "b")->first, "");
  svc_->on("GET", "/assignments/c",
           Reply::json(500, {{"error", {{"code", "x1"}, {"message", "m"}}}}));
  EXPECT_EQ(run("get_assignment_by_id", {{"assignmentId", "c"}}).error, "[x1] m (500)");

  // A stored copy that does not read as JSON gives the reader's text.
  ASSERT_TRUE(artifact_cache_put("assignment", "d", "", "{broken", std::nullopt));
  svc_->on("GET", "/assignments/d", Reply::json(500, json::object()));
  EXPECT_EQ(run("get_assignment_by_id", {{"assignmentId", "d"}}).error,
            "key must be a string at line 1 column 2");
}

}  // namespace
}  // namespace orvanta::exams
