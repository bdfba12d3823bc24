#include "app/auto_import/scan.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "testing/process/process.h"

namespace orvanta::auto_import {
namespace {

namespace fs = std::filesystem;

class Recorder final : public AppHandle {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard<std::mutex> l(m_);
    if (event == "auto-import-progress") events_.push_back(payload);
  }
  void emit_to(std::string_view, std::string_view e, const Json& p) override { emit(e, p); }
  std::vector<Json> events() {
    std::lock_guard<std::mutex> l(m_);
    return events_;
  }

 private:
  std::mutex m_;
  std::vector<Json> events_;
};

class FolderScan : public ::testing::Test {
 protected:
  // A file of `size` bytes whose content is unique to its path unless `content` is given.
  fs::path put(const std::string& rel, size_t size = 2048, std::string content = "",
               std::int64_t age_s = 0) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    if (content.empty()) content = rel;
    content.resize(size, '.');
    std::ofstream(p, std::ios::binary) << content;
    if (age_s) {
      auto t = fs::last_write_time(p) - std::chrono::seconds(age_s);
      fs::last_write_time(p, t);
    }
    return p;
  }
  std::vector<std::string> names(const ScanResult& r) {
    std::vector<std::string> out;
    for (const auto& f : *r.files) out.push_back(f.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  testing::TempDir dir_{"ov-scan"};
  fs::path root_ = fs::path(dir_.path()) / "scanned";
};

TEST_F(FolderScan, FindsExactlyTheStudyFiles) {
  put("a.pdf", 1024);
  put("small.pdf", 1023);
  put("big.PDF", 4096);
  put(".pdf", 2048);
  put("noext", 2048);
  put("x.pdf.zip", 2048);
  put("notes.txt", 2048);
  put("Bank Statement.pdf", 2048);
  put("~$draft.docx", 2048);
  put("node_modules/dep.pdf");
  put("Node_Modules/dep2.pdf");
  put(".cache/c.pdf");
  put("Photos.app/p.pdf");
  put("project/package.json", 10);
  put("project/in_project.pdf");
  put("repo/.git", 10);
  put("repo/in_repo.pdf");
  put("a/b/c/d/four.pdf");
  put("a/b/c/d/e/five.pdf");
  put("Syllabus.pdf", 3000, "same syllabus bytes");
  put("Syllabus (1).pdf", 3000, "same syllabus bytes");
  put("elsewhere/target.pdf");
  fs::create_symlink(root_ / "a.pdf", root_ / "link.pdf");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "linked_dir");

  auto rec = std::make_shared<Recorder>();
  auto r = auto_import_scan_folders(rec, {root_.string(), (root_ / "missing").string()}, 0);
  EXPECT_EQ(names(r), (std::vector<std::string>{"Syllabus.pdf", "a.pdf", "big.PDF", "four.pdf",
                                                "target.pdf"}));
  EXPECT_TRUE(r.denied.empty());
  for (const auto& f : *r.files) {
    EXPECT_EQ(f.folder, "scanned");
    if (f.name == "Syllabus.pdf") {
      EXPECT_EQ(f.copies, (std::vector<std::string>{"Syllabus (1).pdf"}));
    }
    if (f.name == "big.PDF") {
      EXPECT_EQ(f.ext, "pdf");
    }
  }
  auto ev = rec->events();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[0], (Json{{"phase", "walk"}, {"done", 6}, {"total", 0}, {"found", 0}}));
  EXPECT_EQ(ev[1], (Json{{"phase", "walk"}, {"done", 6}, {"total", 0}, {"found", 0}}));
  EXPECT_EQ(ev[2], (Json{{"phase", "read"}, {"done", 0}, {"total", 6}, {"found", 0}}));
  EXPECT_EQ(ev.back()["done"], 6);
  EXPECT_EQ(ev.back()["found"], 2);  // the two syllabi, before merging
}

TEST_F(FolderScan, NewestFirstAndTheSameFileOnce) {
  put("old.pdf", 2048, "", 3600);
  put("sub/new.pdf", 2048);
  auto r = auto_import_scan_folders(
      nullptr, {root_.string() + "/", root_.string(), (root_ / "sub").string()}, 0);
  ASSERT_EQ(r.files->size(), 2u);
  EXPECT_EQ((*r.files)[0].name, "new.pdf");
  EXPECT_EQ((*r.files)[1].name, "old.pdf");
  EXPECT_EQ((*r.files)[0].folder, "scanned");  // from the folder listed first
  // A file modified exactly at sinceMs is in, one millisecond earlier is out.
  std::int64_t old_ms = (*r.files)[1].modifiedMs;
  EXPECT_EQ(auto_import_scan_folders(nullptr, {root_.string()}, old_ms).files->size(), 2u);
  EXPECT_EQ(auto_import_scan_folders(nullptr, {root_.string()}, old_ms + 1).files->size(), 1u);
}

TEST_F(FolderScan, ReadEventsAndTheReadLimit) {
  for (int i = 0; i < 17; ++i) put("f" + std::to_string(i) + ".docx");
  auto rec = std::make_shared<Recorder>();
  auto r = auto_import_scan_folders(rec, {root_.string()}, 0);
  EXPECT_EQ(r.files->size(), 17u);
  std::vector<int> done;
  for (const auto& e : rec->events())
    if (e["phase"] == "read" && e["done"] != 0) done.push_back(e["done"].get<int>());
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<int>{8, 16, 17}));

  for (int i = 17; i < 3500; ++i) put("many/f" + std::to_string(i) + ".docx", 1024);
  auto rec2 = std::make_shared<Recorder>();
  auto big = auto_import_scan_folders(rec2, {root_.string()}, 0);
  EXPECT_EQ(big.files->size(), 3000u);
  for (const auto& e : rec2->events())
    if (e["phase"] == "read") {
      EXPECT_EQ(e["total"], 3000);
    }
}

TEST_F(FolderScan, UnreadableFolderIsDenied) {
  put("locked/x.pdf");
  put("open.pdf");
  fs::permissions(dir_.path(),
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root_ / "open.pdf", fs::perms::owner_all | fs::perms::others_read);
  fs::permissions(root_ / "locked", fs::perms::none);
  const std::vector<std::string> folders = {(root_ / "locked").string(), root_.string()};
  // Permissions bind only an unprivileged user: as root, the scan runs in a child that has
  // given its rights up.
  auto check = [&] {
    auto r = auto_import_scan_folders(nullptr, folders, 0);
    return r.denied == std::vector<std::string>{folders[0]} && r.files->size() == 1 &&
           (*r.files)[0].name == "open.pdf";
  };
  bool ok = false;
  if (::geteuid() != 0) {
    ok = check();
  } else {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  fs::permissions(root_ / "locked", fs::perms::owner_all);
  EXPECT_TRUE(ok);
}

TEST_F(FolderScan, EmptyListGivesOneReadEvent) {
  auto rec = std::make_shared<Recorder>();
  auto r = auto_import_scan_folders(rec, {}, 0);
  EXPECT_TRUE(r.files->empty());
  EXPECT_EQ(rec->events(),
            (std::vector<Json>{{{"phase", "read"}, {"done", 0}, {"total", 0}, {"found", 0}}}));
}

TEST(NameRanking, CopiesKeepTheBestName) {
  ScannedFile a, b;
  a.name = "Syllabus.pdf";
  b.name = "Syllabus (1).pdf";
  EXPECT_TRUE(auto_import_rank_before(a, b));
  EXPECT_FALSE(auto_import_rank_before(b, a));
  a.name = "biology notes.pdf";
  b.name = "scan_0012.pdf";
  EXPECT_EQ(auto_import_name_score(b.name), 0u);
  EXPECT_TRUE(auto_import_rank_before(a, b));
}

TEST(FolderTests, ExcludedNamesAndProjectRoots) {
  for (const char* n : {"Node_Modules", ".cache", "Photos.app", "My.Framework", "Program Files",
                        "__pycache__", "x.LPROJ"})
    EXPECT_TRUE(auto_import_is_excluded_dir(n)) << n;
  for (const char* n : {"Biology", "builds", "apps"})
    EXPECT_FALSE(auto_import_is_excluded_dir(n)) << n;
  testing::TempDir d("ov-proj");
  fs::path p(d.path());
  EXPECT_FALSE(auto_import_is_project_root(p));
  std::ofstream(p / "Package.json") << "{}";
  EXPECT_FALSE(auto_import_is_project_root(p));
  std::ofstream(p / "go.mod") << "";
  EXPECT_TRUE(auto_import_is_project_root(p));
}

TEST(ClassifyPath, Refusals) {
  testing::TempDir d("ov-classify");
  fs::path p(d.path());
  auto put = [&](const std::string& n, size_t size) {
    std::ofstream(p / n, std::ios::binary) << std::string(size, 'z') + n;
    return p / n;
  };
  put("Lecture.PDF", 1024 - 11);  // 1024 bytes with its name
  put("tiny.pdf", 1000);
  put("notes.txt", 2000);
  put("CV.pdf", 2000);
  fs::create_symlink(p / "Lecture.PDF", p / "link.pdf");
  auto f = auto_import_classify_path(p / "Lecture.PDF", "Docs");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ext, "pdf");
  EXPECT_EQ(f->folder, "Docs");
  for (const char* n : {"tiny.pdf", "notes.txt", "CV.pdf", "link.pdf", "missing.pdf"})
    EXPECT_FALSE(auto_import_classify_path(p / n, "")) << n;
  EXPECT_FALSE(auto_import_classify_path(p / "..", ""));
  EXPECT_FALSE(auto_import_classify_path("/", ""));
}

}  // namespace
}  // namespace orvanta::auto_import
