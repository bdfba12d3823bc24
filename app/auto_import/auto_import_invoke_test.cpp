// The auto-import review commands as the real program runs them (ov-invoke): its own home with
// a Downloads folder, the real database file, the tokens in a real Secret Service, the fake
// study service.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "app/auto_import/detect.h"
#include "app/auto_import/records.h"
#include "app/core/desktop.h"
#include "app/core/utf8.h"
#include "testing/app/office_fixture.h"
#include "testing/invoke/invoke_cases.h"
#include "testing/pdf/test_pdf_writer.h"
#include "testing/process/process.h"

namespace orvanta::auto_import {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvanta::testing::Reply;

class AutoImportInvoke : public orvanta::testing::InvokeTest {
 protected:
  // The home's settings, its courses and the service's answers for watching; the watched folder
  // `name` under Downloads, made.
  fs::path prepare_watching(const char* name);
  // Runs the watcher on `folder` until its next "auto-import-found", doing `change` once it
  // watches; that event's payload.
  json watch_until_found(const fs::path& folder, const std::function<void()>& change);
  std::vector<fs::path> watch_two_alike(const char* folder, char mark);
};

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

// The service's answers to one upload: the record, the storage transfer, its completion.
void serve_uploads(orvanta::testing::FakeService& svc) {
  svc.on("POST", "/documents",
         Reply::json(200, {{"id", "d1"},
                           {"upload", {{"method", "PUT"}, {"url", svc.base_url() + "/store"}}}}));
  svc.on("PUT", "/store", Reply::empty(200));
  svc.on("POST", "/documents/d1/complete", Reply::json(200, json::object()));
  svc.on("POST", "/documents/auto-import/announce", Reply::json(200, json::object()));
  svc.on("POST", "/documents/auto-import/events", Reply::json(200, json::object()));
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A run that started one upload: it succeeded and the storage got the file's own bytes.
void expect_one_upload(const orvanta::testing::InvokeRun& run,
                       const orvanta::testing::FakeService& svc, const fs::path& file) {
  ASSERT_EQ(run.status, 0) << run.stderr_text;
  EXPECT_EQ(run.output, "1");
  json last;
  for (const auto& [name, payload] : run.events)
    if (name == "auto-import-upload") last = payload;
  EXPECT_EQ(last["failed"], 0) << run.stderr_text;
  auto puts = svc.requests("PUT", "/store");
  ASSERT_EQ(puts.size(), 1u) << run.stderr_text;
  EXPECT_EQ(puts[0].body, file_bytes(file));
}

// A held file whose name is not UTF-8 uploads in a later run, when no scan names it any more.
TEST_F(AutoImportInvoke, AHeldFileWithANonUtf8NameUploadsLater) {
  const fs::path dir = home_->home() / "Downloads" / "Held";
  fs::create_directories(dir);
  const fs::path odd = dir / "lecture \xFF notes.pdf";
  std::ofstream(odd, std::ios::binary) << std::string(3000, 'h');
  const std::string odd_id = auto_import_path_id(odd);
  svc_->on("POST", "/documents/auto-import/events", Reply::json(200, json::object()));
  json hold = {{"items", {{{"id", odd_id}, {"courseKey", "K"}, {"moduleTitle", "W"}}}}};
  auto held = home_->run("auto_import_scan", {{"folders", {dir.string()}}},
                         {"--then", "auto_import_hold", hold.dump()});
  ASSERT_EQ(held.status, 0) << held.stderr_text;
  EXPECT_EQ(held.output, "1") << held.stderr_text;

  serve_uploads(*svc_);
  json mods = {{{"courseKey", "K"}, {"moduleTitle", "W"}, {"moduleId", "m"}}};
  auto up = home_->run("auto_import_upload_held", {{"modules", mods}, {"syllabusTitle", "S"}},
                       {"--wait-event=auto-import-upload"});
  expect_one_upload(up, *svc_, odd);
}

// Switches watching off, so that later runs of the home start no watcher.
int stop_watching(orvanta::testing::InvokeHome& home) {
  return home
      .run("auto_import_watch_set",
           {{"enabled", false}, {"folders", json::array()}, {"autoAdd", false}})
      .status;
}

// The inodes of `folders` that an inotify descriptor of a process of this home watches.
std::set<ino_t> watched_by_home(const fs::path& home, const std::set<ino_t>& folders) {
  std::set<ino_t> out;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream env(proc.path() / "environ", std::ios::binary);
    const std::string vars(std::istreambuf_iterator<char>(env), {});
    if (vars.find(std::string("HOME=") + home.string() + '\0') == std::string::npos) continue;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd.path(), link_ec).string() != "anon_inode:inotify") continue;
      std::ifstream info(proc.path() / "fdinfo" / fd.path().filename());
      for (std::string line; std::getline(info, line);) {
        auto at = line.find(" ino:");
        if (line.rfind("inotify wd:", 0) != 0 || at == std::string::npos) continue;
        auto ino = static_cast<ino_t>(std::stoull(line.substr(at + 5), nullptr, 16));
        if (folders.count(ino)) out.insert(ino);
      }
    }
  }
  return out;
}

ino_t inode_of(const fs::path& p) {
  struct stat sb {};
  ::stat(p.c_str(), &sb);
  return sb.st_ino;
}

// Two courses in the tool's own database file, so that watched files can be matched.
void add_courses(const fs::path& db) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(h, R"(INSERT OR REPLACE INTO courses (id, code, title, position) VALUES
      ('c1', 'BIO 110', 'Cell Biology', 0), ('c2', 'HIST 200', 'Roman History', 1);
      INSERT OR REPLACE INTO modules (id, course_id, title, position) VALUES
      ('b1', 'c1', 'Mitosis and Meiosis', 0), ('b2', 'c1', 'Photosynthesis Basics', 1),
      ('h1', 'c2', 'Roman Republic', 0), ('h2', 'c2', 'Late Roman Empire', 1);)",
                        nullptr, nullptr, &err);
  std::string why = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(h);
  ASSERT_EQ(rc, SQLITE_OK) << why;
}

// The report of found files answers with a service id for every hash it was sent.
Reply echo_found_ids(const orvanta::testing::RecordedRequest& r) {
  const json sent = r.json();
  json items = json::array();
  for (const auto& it : sent["items"]) items.push_back({{"sha256", it["sha256"]}, {"id", "srv-1"}});
  json body = json::object();
  body["items"] = items;
  return Reply::json(200, body);
}

void serve_watch_handling(orvanta::testing::FakeService& svc) {
  svc.on("GET", "/courses/*/concepts", Reply::json(200, json::object()));
  svc.on("POST", "/documents/auto-import/found/known",
         Reply::json(200, {{"known", json::array()}}));
  svc.on("POST", "/documents/auto-import/found", &echo_found_ids);
  svc.on("POST", "/documents/auto-import/events", Reply::json(200, json::object()));
}

std::string study_noise() {
  std::string noise;
  for (unsigned x = 3; noise.size() < 4000; x = x * 1103515245u + 12345u)
    noise += static_cast<char>('a' + (x >> 16) % 26);
  return noise;
}

// The tool's watcher watches the folders whose files the scan admits and no others; a file
// whose name is not UTF-8 that appears there is found, and adding it later uploads its bytes.
TEST_F(AutoImportInvoke, TheWatcherWatchesAdmittedFoldersAndItsFindsUpload) {
  ASSERT_EQ(home_->run("auto_import_watch_get", json::object()).status, 0);
  add_courses(home_->database());
  if (HasFatalFailure()) return;
  serve_watch_handling(*svc_);
  const fs::path w = home_->home() / "Downloads" / "Watched";
  for (const char* d :
       {"a/b/c/d/e", "node_modules/pkg", ".cache/x", "proj/src", "notes", "Build", "~$lock"})
    fs::create_directories(w / d);
  std::ofstream(w / "proj" / "package.json") << "{}";
  std::set<ino_t> all;
  for (const auto& e : fs::recursive_directory_iterator(w))
    if (e.is_directory()) all.insert(inode_of(e.path()));
  all.insert(inode_of(w));
  std::set<ino_t> want;
  for (const char* d : {"", "a", "a/b", "a/b/c", "a/b/c/d", "notes"}) want.insert(inode_of(w / d));

  orvanta::testing::InvokeRun watching;
  std::thread run([&] {
    watching = home_->run("auto_import_watch_set",
                          {{"enabled", true}, {"folders", {w.string()}}, {"autoAdd", false}},
                          {"--wait-event=auto-import-found"});
  });
  const bool watched = orvanta::testing::wait_until(
      [&] { return watched_by_home(home_->home(), all) == want; }, std::chrono::seconds(30));
  const std::set<ino_t> seen = watched_by_home(home_->home(), all);
  const fs::path odd = w / "notes" / "Mitosis and Meiosis \xFF review.docx";
  const bool wrote = testutil::write_docx(odd, {"Mitosis and Meiosis", study_noise()});
  run.join();
  EXPECT_TRUE(watched) << seen.size() << " of " << all.size() << " folders watched, want "
                       << want.size();
  ASSERT_TRUE(wrote);
  ASSERT_EQ(watching.status, 0) << watching.stderr_text;
  json found;
  for (const auto& [name, payload] : watching.events)
    if (name == "auto-import-found") found = payload;
  ASSERT_EQ(found["new"].size(), 1u) << watching.stderr_text;
  EXPECT_EQ(found["new"][0]["name"], "Mitosis and Meiosis \xEF\xBF\xBD review.docx");
  EXPECT_EQ(found["new"][0]["moduleTitle"], "Mitosis and Meiosis");

  serve_uploads(*svc_);
  const std::string id = sha256_hex(file_bytes(odd)).substr(0, 16);
  auto add = home_->run("auto_import_found_add", {{"items", {{{"id", id}, {"moduleId", "b1"}}}}},
                        {"--wait-event=auto-import-upload"});
  EXPECT_EQ(stop_watching(*home_), 0);
  expect_one_upload(add, *svc_, odd);
}

// With the system's limit of watches reached (a user namespace of its own allows the tool three),
// the tool says so once with the number of folders left out and goes on finding files in the
// folders it watches.
TEST_F(AutoImportInvoke, AtTheWatchLimitTheToolSaysSoOnceAndKeepsWatching) {
  const char* probe = "echo 3 > /proc/sys/user/max_inotify_watches";
  if (orvanta::testing::run_process({"unshare", "--user", "--map-root-user", "sh", "-c", probe})
          .status != 0)
    GTEST_SKIP() << "no user namespaces here, so no watch limit of the tool's own";
  ASSERT_EQ(home_->run("auto_import_watch_get", json::object()).status, 0);
  add_courses(home_->database());
  if (HasFatalFailure()) return;
  serve_watch_handling(*svc_);
  const fs::path w = home_->home() / "Downloads" / "Limited";
  for (const char* d : {"a/b/c/d", "notes"}) fs::create_directories(w / d);

  const json args = {{"enabled", true}, {"folders", {w.string()}}, {"autoAdd", false}};
  orvanta::testing::Child tool;
  ASSERT_TRUE(tool.start({"unshare", "--user", "--map-root-user", "sh", "-c",
                          std::string(probe) + " && exec \"$@\"", "sh", OV_INVOKE_PATH,
                          "--wait-event=auto-import-found", "auto_import_watch_set", args.dump()},
                         {{"HOME", home_->home().string()},
                          {"XDG_DATA_HOME", "\x01unset"},
                          {"XDG_CONFIG_HOME", (home_->home() / ".config").string()},
                          {"XDG_CACHE_HOME", "\x01unset"},
                          {"XDG_RUNTIME_DIR", (home_->home().parent_path() / "run").string()},
                          {"DBUS_SESSION_BUS_ADDRESS", home_->bus_address()},
                          {"DISPLAY", "\x01unset"},
                          {"WAYLAND_DISPLAY", "\x01unset"},
                          {"OV_UPDATE_CHECK", "0"}},
                         home_->home().parent_path().string(), "limited"));
  const std::string said =
      "[auto-import] the system's limit of watched folders is reached; new files in 3 folders "
      "will be found on the next scan\n";
  const bool limit_said = orvanta::testing::wait_until(
      [&] { return tool.stderr_text().find(said) != std::string::npos; }, std::chrono::seconds(30));
  fs::create_directories(w / "later");  // over the limit too, but said already
  const bool wrote = testutil::write_docx(w / "Mitosis and Meiosis review.docx",
                                          {"Mitosis and Meiosis", study_noise()});
  auto status = tool.wait(std::chrono::seconds(60));
  if (!status) tool.kill_now();
  const std::string err = tool.stderr_text();
  EXPECT_EQ(stop_watching(*home_), 0);
  ASSERT_TRUE(limit_said && wrote) << err;
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(err.find("limit of watched folders", err.find(said) + said.size()), std::string::npos)
      << err;
  const auto found = err.find("event auto-import-found ");
  ASSERT_NE(found, std::string::npos) << err;
  EXPECT_NE(err.find("Mitosis and Meiosis review.docx", found), std::string::npos) << err;
}

fs::path AutoImportInvoke::prepare_watching(const char* name) {
  EXPECT_EQ(home_->run("auto_import_watch_get", json::object()).status, 0);
  add_courses(home_->database());
  serve_watch_handling(*svc_);
  const fs::path w = home_->home() / "Downloads" / name;
  fs::create_directories(w);
  return w;
}

json AutoImportInvoke::watch_until_found(const fs::path& folder,
                                         const std::function<void()>& change) {
  const json watch = {
      {"enabled", true}, {"folders", {path_ui_text(folder.native())}}, {"autoAdd", false}};
  orvanta::testing::InvokeRun run;
  std::thread t([&] {
    run = home_->run("auto_import_watch_set", watch, {"--wait-event=auto-import-found"});
  });
  const bool watched = orvanta::testing::wait_until(
      [&] { return !watched_by_home(home_->home(), {inode_of(folder)}).empty(); },
      std::chrono::seconds(30));
  change();
  t.join();
  EXPECT_TRUE(watched);
  EXPECT_EQ(run.status, 0) << run.stderr_text;
  json found;
  for (const auto& [event, payload] : run.events)
    if (event == "auto-import-found") found = payload;
  return found;
}

// The found list follows the disk: a found file renamed or deleted while the tool watches moves
// or leaves the list at once, one renamed while nobody watched moves at the next scan, and adding
// one whose file is gone says so.
TEST_F(AutoImportInvoke, TheFoundListFollowsRenamesAndDeletes) {
  const fs::path w = prepare_watching("Follow");
  if (HasFatalFailure()) return;
  auto watch_until_found = [&](const std::function<void()>& change) {
    return this->watch_until_found(w, change);
  };
  auto listed = [&](const orvanta::testing::InvokeRun& run) {
    json paths = json::array();
    for (const auto& f : json::parse(run.output)) paths.push_back(f["path"]);
    return paths;
  };
  const fs::path mitosis = w / "Mitosis and Meiosis review.docx";
  const fs::path photo = w / "Photosynthesis Basics notes.docx";
  json found = watch_until_found([&] {
    ASSERT_TRUE(testutil::write_docx(mitosis, {"Mitosis and Meiosis", study_noise()}));
    ASSERT_TRUE(testutil::write_docx(photo, {"Photosynthesis Basics", study_noise() + "x"}));
  });
  ASSERT_EQ(found["count"], 2) << found.dump();
  const std::string id = sha256_hex(file_bytes(mitosis)).substr(0, 16);

  const fs::path renamed = w / "cells week 3.docx";
  found = watch_until_found([&] {
    fs::rename(mitosis, renamed);
    fs::remove(photo);
  });
  EXPECT_EQ(found, json({{"count", 1}, {"new", json::array()}}));
  EXPECT_EQ(stop_watching(*home_), 0);
  auto list = home_->run("auto_import_found_list", json::object());
  ASSERT_EQ(list.status, 0) << list.stderr_text;
  EXPECT_EQ(listed(list), json({renamed.string()}));
  EXPECT_EQ(json::parse(list.output)[0]["name"], "cells week 3.docx");
  EXPECT_EQ(json::parse(list.output)[0]["id"], id);

  // Unwatched: the next scan finds where it went.
  const fs::path moved = w / "old" / "cells.docx";
  fs::create_directories(moved.parent_path());
  fs::rename(renamed, moved);
  list = home_->run("auto_import_scan", {{"folders", {w.string()}}},
                    {"--then", "auto_import_found_list", "{}"});
  ASSERT_EQ(list.status, 0) << list.stderr_text;
  EXPECT_EQ(listed(list), json({moved.string()})) << list.stderr_text;

  fs::remove(moved);
  auto add = home_->run("auto_import_found_add", {{"items", {{{"id", id}, {"moduleId", "b1"}}}}});
  EXPECT_EQ(add.status, 1);
  EXPECT_EQ(add.error, "the file is no longer there: " + moved.string());
  list = home_->run("auto_import_found_list", json::object());
  EXPECT_EQ(listed(list), json::array()) << "the entry of a file that is gone leaves the list";
}

// A one-page PDF whose text opens with `title`, then `body`.
std::string text_pdf(const std::string& title, const std::string& body) {
  folaria::syntax::testing::PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.object(3,
           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 "
           "R >> >> /Contents 5 0 R >>");
  w.object(4, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::string text = "BT /F1 12 Tf 72 740 Td (" + title + ") Tj /F1 7 Tf";
  for (std::size_t at = 0; at < body.size(); at += 100)
    text += " 0 -9 Td (" + body.substr(at, 100) + ") Tj";
  w.stream(5, "", text + " ET");
  w.xref_table(" /Root 1 0 R");
  return w.bytes();
}

// The found list's answer; an empty list when the command fails.
json list_found(orvanta::testing::InvokeHome& home) {
  auto list = home.run("auto_import_found_list", json::object());
  EXPECT_EQ(list.status, 0) << list.stderr_text;
  return list.status == 0 ? json::parse(list.output) : json::array();
}

// The bytes each listed entry's path text names; each must name the file whose content the
// entry holds.
std::set<std::string> files_named(const json& listed) {
  std::set<std::string> named;
  for (const auto& f : listed) {
    const std::string bytes = path_from_ui_text(f["path"].get<std::string>());
    named.insert(bytes);
    EXPECT_EQ(sha256_hex(file_bytes(bytes)), f["sha256"]) << f.dump();
  }
  return named;
}

// Two study PDFs whose names differ only in a byte that is not UTF-8 (their contents differ by
// `mark`), made in the watched folder `folder` under Downloads and found by the watcher.
std::vector<fs::path> AutoImportInvoke::watch_two_alike(const char* folder, char mark) {
  const fs::path w = prepare_watching(folder);
  if (::testing::Test::HasFatalFailure()) return {};
  const std::vector<fs::path> files = {w / "Mitosis and Meiosis a\xE9.pdf",
                                       w / "Mitosis and Meiosis a\xE8.pdf"};
  const json found = watch_until_found(w, [&] {
    for (int i = 0; i < 2; ++i)
      std::ofstream(files[i], std::ios::binary)
          << text_pdf("Mitosis and Meiosis", study_noise() + std::string(i + 1, mark));
  });
  EXPECT_EQ(found["count"], 2) << found.dump();
  return files;
}

// Two found files whose names differ only in a byte that is not UTF-8: the watcher finds both,
// the list names each by a text of its own that gives its bytes back, and adding them uploads
// each file's own bytes.
TEST_F(AutoImportInvoke, FoundNamesThatAreNotUtf8StayApartAndNameTheirOwnFiles) {
  const auto files = watch_two_alike("Odd", 'x');
  if (HasFatalFailure()) return;
  EXPECT_EQ(stop_watching(*home_), 0);

  const json listed = list_found(*home_);
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(files_named(listed), (std::set<std::string>{files[0].native(), files[1].native()}));

  // Each added entry uploads the bytes of the file its text names.
  serve_uploads(*svc_);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    auto add = home_->run("auto_import_found_add",
                          {{"items", {{{"id", listed[i]["id"]}, {"moduleId", "b1"}}}}},
                          {"--wait-event=auto-import-upload"});
    ASSERT_EQ(add.status, 0) << add.stderr_text;
    EXPECT_EQ(add.output, "1");
    const auto puts = svc_->requests("PUT", "/store");
    ASSERT_EQ(puts.size(), i + 1) << add.stderr_text;
    EXPECT_EQ(puts.back().body,
              file_bytes(path_from_ui_text(listed[i]["path"].get<std::string>())));
  }
}

// A watched folder whose name is not UTF-8 finds two files alike but for a byte that is not
// UTF-8; each is reported under a locator of its own, and when the service lists them again
// under new ids (the list here lost them), each is taken back as its own file.
TEST_F(AutoImportInvoke, FilesLostFromTheListAreTakenBackByTheirOwnBytes) {
  const auto files = watch_two_alike("Biologie \xE9t\xE9", 'y');
  if (HasFatalFailure()) return;
  const fs::path w = files[0].parent_path();
  // Watching stops; the folder stays chosen, under the text the UI gave.
  const json folders = json::array({path_ui_text(w.native())});
  auto off = home_->run("auto_import_watch_set",
                        {{"enabled", false}, {"folders", folders}, {"autoAdd", false}});
  ASSERT_EQ(off.status, 0) << off.stderr_text;
  EXPECT_EQ(json::parse(off.output)["folders"], folders);

  // The service's records of this device, as it was told of them, under ids the list never had.
  json records = json::array();
  std::set<std::string> locators;
  for (const auto& report : svc_->requests("POST", "/documents/auto-import/found")) {
    const json sent = report.json();
    for (const auto& it : sent["items"]) {
      locators.insert(it["locator"].get<std::string>());
      records.push_back({{"id", "again-" + std::to_string(records.size())},
                         {"sha256", it["sha256"]},
                         {"name", it["name"]},
                         {"moduleId", it["moduleId"]},
                         {"source", sent["source"]},
                         {"deviceId", sent["deviceId"]},
                         {"locator", it["locator"]}});
    }
  }
  EXPECT_EQ(locators, (std::set<std::string>{path_ui_text(files[0].native()),
                                             path_ui_text(files[1].native())}));
  svc_->on("GET", "/documents/auto-import/found", Reply::json(200, {{"items", records}}));
  const json listed = list_found(*home_);
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  for (const auto& f : listed) {
    EXPECT_EQ(f["remote"], false) << f.dump();
    EXPECT_EQ(f["serverId"].get<std::string>().rfind("again-", 0), 0u) << f.dump();
  }
  EXPECT_EQ(files_named(listed), (std::set<std::string>{files[0].native(), files[1].native()}));
}

// A file whose reading hangs (a stuck mount) does not hold the scan: it is left out with its
// note once its time is up, and the files around it are scanned.
TEST_F(AutoImportInvoke, AFileThatCannotBeReadInTimeIsLeftOutAndTheScanGoesOn) {
  const fs::path dir = home_->home() / "Downloads" / "Stuck";
  fs::create_directories(dir);
  for (const char* name : {"Cell Biology notes.docx", "stuck lecture.docx", "Genetics.docx"})
    ASSERT_TRUE(testutil::write_docx(dir / name, {name, study_noise()}));
  svc_->on("POST", "/documents/auto-import/events", Reply::json(200, json::object()));
  auto run = home_->run("auto_import_scan", {{"folders", {dir.string()}}}, {"--stuck-read=stuck"});
  ASSERT_EQ(run.status, 0) << run.stderr_text;
  EXPECT_EQ(json::parse(run.output)["fileCount"], 2) << run.output;
  EXPECT_NE(run.stderr_text.find("[auto-import] " + (dir / "stuck lecture.docx").string() +
                                 ": could not be read in time\n"),
            std::string::npos)
      << run.stderr_text;
}

// A file whose text cannot be read within the bound, though its bytes can (a heavy file), is
// still listed, scored on its name as any file whose text cannot be read is: a syllabus by its
// name stays a syllabus. The scan goes on meanwhile and notes each such file.
TEST_F(AutoImportInvoke, AFileWhoseTextCannotBeReadInTimeIsScoredOnItsName) {
  const fs::path dir = home_->home() / "Downloads" / "Heavy";
  fs::create_directories(dir);
  ASSERT_TRUE(testutil::write_docx(dir / "Genetics.docx", {"Genetics", study_noise()}));
  ASSERT_TRUE(testutil::write_docx(dir / "slow lecture 3.docx", {"Cells", study_noise()}));
  // A real PDF of one page of text, which alone would be read at once.
  std::ofstream(dir / "CS101 Syllabus slow.pdf", std::ios::binary)
      << text_pdf("Office hours and grading", study_noise());
  svc_->on("POST", "/documents/auto-import/events", Reply::json(200, json::object()));
  auto run = home_->run("auto_import_scan", {{"folders", {dir.string()}}}, {"--slow-text=slow"});
  ASSERT_EQ(run.status, 0) << run.stderr_text;
  json scan = json::parse(run.output);
  EXPECT_EQ(scan["fileCount"], 3) << run.output;
  ASSERT_EQ(scan["syllabi"].size(), 1u) << run.output;
  EXPECT_EQ(scan["syllabi"][0]["name"], "CS101 Syllabus slow.pdf");
  EXPECT_EQ(scan["syllabi"][0]["code"], "CS 101");
  for (const char* name : {"slow lecture 3.docx", "CS101 Syllabus slow.pdf"})
    EXPECT_NE(run.stderr_text.find("[auto-import] " + (dir / name).string() +
                                   ": its text could not be read in time; scored on its name\n"),
              std::string::npos)
        << name << "\n"
        << run.stderr_text;
  EXPECT_EQ(run.stderr_text.find("Genetics.docx"), std::string::npos) << run.stderr_text;
}

}  // namespace
}  // namespace orvanta::auto_import
