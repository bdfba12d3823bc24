// The db_ commands through tools/ov-invoke on a fixture database, as the app runs them.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/db/db_control.h"
#include "testing/app/db_fixture.h"
#include "testing/process/process.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testutil::exec_sql;
using testutil::query_text;

using ToolRun = orvanta::testing::ProcessRun;

class DbCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xdg_ = orvanta::testing::make_temp_dir("ovdb");
    ASSERT_FALSE(xdg_.empty());
    root_ = xdg_ / "com.orvanta.desktop";
    fs::create_directories(root_);
    set_data_root(root_);
    control::clear_db_poison();
    ASSERT_TRUE(db_open("_guest"));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(xdg_, ec);
  }
  ToolRun invoke(const std::string& name, const std::string& args = "") {
    std::vector<std::string> argv = {OV_INVOKE_PATH, name};
    if (!args.empty()) argv.push_back(args);
    return orvanta::testing::run_process(argv, {{"XDG_DATA_HOME", xdg_.string()}});
  }
  fs::path xdg_, root_;
};

TEST_F(DbCommandTest, LocalQueriesAnswerThroughTheTool) {
  exec_sql(R"SQL(
INSERT INTO courses (id, code, title, credits, position, term_id) VALUES
  ('c', 'BIO', 'Biology', 3, 0, '7');
INSERT INTO modules (id, course_id, title, position) VALUES ('syl', 'c', 'Course Syllabus', 0),
  ('m2', 'c', 'Cells', 1), ('m3', 'c', 'Genes', 2);
INSERT INTO quiz_scores (set_id, module_id, best_pct) VALUES ('q1', 'syl', 100),
  ('q2', 'm2', 79), ('q3', 'm2', 80);
INSERT INTO kv (key, value) VALUES ('terms.list', '[{"id":7,"name":"Fall"},"plain",{"id":""}]');
INSERT INTO documents (id, module_id, filename) VALUES ('d1', 'm2', 'cells.pdf');
INSERT INTO material_notes VALUES ('mat', 'brief');
)SQL");
  struct Case {
    const char* name;
    const char* args;
    const char* answer;
  };
  const Case cases[] = {
      {"db_course_progress", "", R"({"c":{"completed":1,"pct":50,"total":2}})"},
      {"db_module_counts", "", R"({"c":2})"},
      {"db_terms", "", R"([{"courses":1,"id":"7","name":"Fall"},"plain",{"id":""}])"},
      {"db_courses", "",
       R"([{"assessments":[],"code":"BIO","color":null,"credits":3.0,"description":null,)"
       R"("examDate":null,"grade":null,"id":"c","instructors":[],"meetings":[],"term":null,)"
       R"("termId":"7","title":"Biology","year":null}])"},
      {"db_module", R"({"id":"m2"})",
       R"({"artifacts":[],"counts":{},"courseCode":"BIO","courseId":"c","courseTitle":"Biology",)"
       R"("id":"m2","materials":1,"pct":10,"position":1,"quizBest":80,"title":"Cells"})"},
      {"db_module", R"({"id":"nope"})", "null"},
      {"db_module_documents", R"({"moduleId":"m3"})", "[]"},
      {"db_module_replacements", R"({"moduleId":"m2"})", "[]"},
      {"db_material_notes", "", R"([{"materialId":"mat","mode":"brief"}])"},
      {"db_course_assessments", R"({"courseId":"c"})", "[]"},
      {"db_upsert_modules", R"({"modules":[]})", "null"},
  };
  for (const auto& c : cases) {
    ToolRun r = invoke(c.name, c.args);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.answer) << c.name;
  }
  ToolRun list = invoke("db_course_modules", R"({"courseId":"c"})");
  EXPECT_EQ(
      list.out,
      R"([{"artifacts":[],"id":"syl","materials":0,"passed":false,"pct":0,"position":0,"quizBest":null,"title":"Course Syllabus"},)"
      R"({"artifacts":[],"id":"m2","materials":1,"passed":false,"pct":10,"position":1,"quizBest":null,"title":"Cells"},)"
      R"({"artifacts":[],"id":"m3","materials":0,"passed":false,"pct":0,"position":2,"quizBest":null,"title":"Genes"}])");
  EXPECT_EQ(invoke("db_course_modules", R"({"courseId":5})").status, 1);
}

TEST_F(DbCommandTest, RecordQuizScoreRefusesFractionsAndStoresAnyInteger) {
  ToolRun frac = invoke("record_quiz_score", R"({"setId":"s","moduleId":"m","pct":72.5})");
  EXPECT_EQ(frac.status, 1);
  EXPECT_NE(frac.err.find("invalid args `pct` for command `record_quiz_score`"), std::string::npos)
      << frac.err;
  for (const char* pct : {"-5", "150"}) {
    ToolRun r = invoke("record_quiz_score", std::string(R"({"setId":"s)") + pct +
                                                R"(","moduleId":"m","pct":)" + pct + "}");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "null");
  }
  EXPECT_EQ(query_text("SELECT group_concat(best_pct || ':' || pending) FROM (SELECT * FROM "
                       "quiz_scores ORDER BY set_id)"),
            "-5:1,150:1");
}

// An upload-sized argument is more than a process's argument list holds: the tool reads it from
// a file or from standard input, whole.
TEST_F(DbCommandTest, LargeArgumentsComeFromAFileOrStandardInput) {
  const std::string title(320 * 1024, 't');
  const fs::path args = xdg_ / "args.json";
  std::ofstream(args, std::ios::binary)
      << Json{{"modules", {{{"id", "m"}, {"courseId", "c"}, {"title", title}}}}}.dump();
  struct Case {
    const char* how;
    std::string arg, stdin_file;
  } cases[] = {
      {"file", "@" + args.string(), ""},
      {"standard input", "-", args.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    exec_sql("DELETE FROM modules");
    auto r = orvanta::testing::run_process({OV_INVOKE_PATH, "db_upsert_modules", c.arg},
                                           {{"XDG_DATA_HOME", xdg_.string()}}, {}, c.stdin_file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "null");
    EXPECT_EQ(query_text("SELECT length(title) FROM modules WHERE id = 'm'"),
              std::to_string(title.size()));
  }
  ToolRun missing = invoke("db_upsert_modules", "@" + (xdg_ / "none.json").string());
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "ov-invoke: cannot read " + (xdg_ / "none.json").string() +
                             ": No such file or directory");
}

TEST_F(DbCommandTest, WithoutADatabaseEveryCommandSaysSo) {
  // A data root that cannot hold directories: the start-up open fails.
  fs::remove_all(root_);
  std::ofstream(root_) << "";
  const char* cases[][2] = {
      {"db_courses", ""},
      {"db_terms", ""},
      {"db_course_progress", ""},
      {"db_module_counts", ""},
      {"db_course_modules", R"({"courseId":"c"})"},
      {"db_module", R"({"id":"m"})"},
      {"db_module_documents", R"({"moduleId":"m"})"},
      {"db_module_replacements", R"({"moduleId":"m"})"},
      {"db_material_notes", ""},
      {"db_upsert_modules", R"({"modules":[{"id":"m","courseId":"c"}]})"},
      {"db_course_assessments", R"({"courseId":"c"})"},
      {"record_quiz_score", R"({"setId":"s","moduleId":"m","pct":1})"},
  };
  for (const auto& c : cases) {
    ToolRun r = invoke(c[0], c[1]);
    EXPECT_EQ(r.status, 1) << c[0];
    EXPECT_EQ(r.err.substr(r.err.rfind('\n') + 1), "db not initialised") << c[0] << ": " << r.err;
    EXPECT_EQ(r.err.rfind("[db] init failed: ", 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace orvanta
