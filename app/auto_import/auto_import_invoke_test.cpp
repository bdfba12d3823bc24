// The auto-import review commands as the real program runs them (ov-invoke): its own home with
// a Downloads folder, the real database file, the tokens in a real Secret Service, the fake
// study service.
#include <gtest/gtest.h>

#include <fstream>

#include "app/auto_import/records.h"
#include "app/core/desktop.h"
#include "testing/app/office_fixture.h"
#include "testing/invoke/invoke_cases.h"

namespace orvanta::auto_import {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvanta::testing::Reply;

class AutoImportInvoke : public orvanta::testing::InvokeTest {};

// The answers of the steps before the last, as the tool printed them.
std::vector<std::string> step_answers(const orvanta::testing::InvokeRun& run) {
  std::vector<std::string> out;
  std::istringstream lines(run.stderr_text);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("answer ", 0) == 0 || line.rfind("failed ", 0) == 0) out.push_back(line);
  return out;
}

TEST_F(AutoImportInvoke, ScanParseHoldAndWatch) {
  fs::path dl = home_->home() / "Downloads";
  fs::create_directories(dl);
  std::ofstream(dl / "CS101_Syllabus_Fall2024.pdf", std::ios::binary) << std::string(3000, 's');
  std::string noise;  // long text that does not compress below the size limit
  for (unsigned x = 5; noise.size() < 3000; x = x * 1103515245u + 12345u)
    noise += static_cast<char>('a' + (x >> 16) % 26);
  ASSERT_TRUE(testutil::write_docx(dl / "Syllabus Fall.2024.docx", {noise}));
  std::ofstream(dl / "week 1 notes.pdf", std::ios::binary) << std::string(3000, 'n');
  const std::string docx_id = sha256_hex((dl / "Syllabus Fall.2024.docx").string()).substr(0, 16);
  const std::string notes_id = sha256_hex((dl / "week 1 notes.pdf").string()).substr(0, 16);
  svc_->on("POST", "/courses/parse", Reply::json(200, {{"parsed", true}}));
  svc_->on("POST", "/documents/auto-import/events", Reply::json(200, json::object()));
  json hold = {{"items",
                {{{"id", notes_id}, {"courseKey", "k"}, {"moduleTitle", "Week 1"}},
                 {{"id", "ffffffffffffffff"}, {"courseKey", "k"}, {"moduleTitle", "x"}}}}};
  auto run = home_->run(
      "auto_import_scan", {{"folders", {dl.string(), "/etc"}}},
      {"--then", "auto_import_parse_syllabus", json{{"id", docx_id}}.dump(), "--then",
       "auto_import_parse_syllabus", R"({"id":"nope"})", "--then", "auto_import_hold", hold.dump(),
       "--then", "auto_import_held_count", "{}", "--then", "auto_import_watch_get", "{}"});
  ASSERT_EQ(run.status, 0) << run.stderr_text;
  auto steps = step_answers(run);
  ASSERT_EQ(steps.size(), 5u) << run.stderr_text;
  json scan = json::parse(steps[0].substr(std::string("answer auto_import_scan ").size()));
  EXPECT_EQ(scan["fileCount"], 3);
  EXPECT_EQ(scan["denied"], json::array({"/etc"}));  // never chosen: not read
  ASSERT_EQ(scan["syllabi"].size(), 2u);
  for (const auto& s : scan["syllabi"])
    if (s["name"] == "CS101_Syllabus_Fall2024.pdf") {
      EXPECT_EQ(s["code"], "CS 101");
    }
  EXPECT_EQ(steps[1], R"(answer auto_import_parse_syllabus {"parsed":true})");
  EXPECT_EQ(steps[2], "failed auto_import_parse_syllabus file not found \xE2\x80\x94 scan again");
  EXPECT_EQ(steps[3], "answer auto_import_hold 1");
  EXPECT_EQ(steps[4], "answer auto_import_held_count 1");
  json watch = json::parse(run.output);
  EXPECT_EQ(watch["enabled"], true);
  EXPECT_EQ(watch["folders"], json::array({dl.string()}));
  EXPECT_EQ(watch["running"], true);
  auto parse = svc_->requests("POST", "/courses/parse");
  ASSERT_EQ(parse.size(), 1u);
  EXPECT_EQ(parse[0].json()["files"][0]["mime"], "text/plain");
  EXPECT_EQ(parse[0].json()["files"][0]["filename"], "Syllabus Fall.2024.txt");
  bool progress = false;
  for (const auto& [name, payload] : run.events) progress |= name == "auto-import-progress";
  EXPECT_TRUE(progress);
}

TEST_F(AutoImportInvoke, RefusalsBeforeAnyRequest) {
  const orvanta::testing::RefusedCase cases[] = {
      {"auto_import_parse_syllabus", {{"id", "x"}}, "scan again"},
      {"auto_import_upload", {{"items", json::array()}}, "scan again"},
      {"open_with_read", {{"path", "/etc/passwd"}}, "not an opened file"},
      {"open_with_upload", {{"path", "/etc/passwd"}, {"moduleId", "m"}}, "not an opened file"},
      {"auto_import_watch_set", {{"enabled", true}}, "invalid args `folders`*"},
      // The tool has no window to show the picker in: it answers at once instead of waiting.
      {"auto_import_pick_folder", {{"kind", "documents"}}, std::string(kNoDesktopText)},
  };
  for (const auto& c : cases) expect_refused(*home_, *svc_, c);
}

}  // namespace
}  // namespace orvanta::auto_import
