// The review commands through the real command table: the scan and its last scan, syllabus
// parsing, matching, holding and uploading, the opened files and the small state commands,
// against the fake study service and a real database file.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "app/auto_import/folders.h"
#include "app/auto_import/records.h"
#include "app/auto_import/remote.h"
#include "app/auto_import/review.h"
#include "app/auto_import/settings.h"
#include "app/auto_import/upload.h"
#include "app/auto_import/watch.h"
#include "app/commands/opened_files.h"
#include "app/core/base64.h"
#include "app/db/kv.h"
#include "testing/app/command_fixture.h"
#include "testing/app/office_fixture.h"
#include "testing/pdf/test_pdf_writer.h"

namespace orvanta::auto_import {
namespace {

namespace fs = std::filesystem;
using orvanta::testing::Reply;

// Stands in for the desktop's folder lookup: a kind missing from `dirs` has no directory, and the
// picker succeeds without a folder, so a test decides exactly which folders exist.
class FixedFolders final : public FolderPlatform {
 public:
  std::map<FolderKind, fs::path> dirs;
  std::optional<fs::path> special_dir(FolderKind k) override {
    auto it = dirs.find(k);
    return it == dirs.end() ? std::nullopt : std::optional<fs::path>(it->second);
  }
  Result<std::optional<fs::path>> pick_folder(const std::optional<fs::path>&) override {
    return std::optional<fs::path>{};
  }
};

// Builds a small PDF whose pages carry no content, so it has a page count but no text. Page
// objects are numbered from 10 to stay clear of the catalog (1) and the page tree (2): two pages
// give the Kids list "10 0 R 11 0 R ".
std::string pdf_pages(int pages) {
  folaria::syntax::testing::PdfWriter w;
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(10 + i) + " 0 R ";
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  for (int i = 0; i < pages; ++i)
    w.object(10 + i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
  w.xref_table(" /Root 1 0 R");
  std::string b = w.bytes();
  // The padding is a PDF comment after the trailer, so the object offsets already written in the
  // xref table stay right.
  if (b.size() < 2048) b += "%" + std::string(2048 - b.size(), ' ') + "\n";
  return b;
}

class ReviewCommands : public cmdtest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ensure_commands_bound();
    set_device_id_source([] { return "dev-1"; });
    downloads_ = root_ / "Downloads";
    fs::create_directories(downloads_);
    platform_->dirs = {{FolderKind::Downloads, downloads_}};
    set_folder_platform(platform_);
    // The last scan outlives a single test. Without this, a test that expects "scan again" before
    // its first scan could find the files of the test before it.
    auto_import_forget_scan();
    // Scans post events to this path, so every test has an answer ready for them.
    svc_.on("POST", "/documents/auto-import/events", Reply::json(200, Json::object()));
  }
  void TearDown() override {
    // Background threads use the folder platform and the fake service, so they are told to stop
    // and given up to 5 seconds (100 waits of 50 ms) before either is taken away.
    auto_import_watch_stop();
    for (int i = 0; i < 100 && (auto_import_watcher_threads() > 0 || auto_import_uploading()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    set_folder_platform(nullptr);
    set_device_id_source(nullptr);
    ServiceTest::TearDown();
  }
  // Writes a file of more than 1024 bytes, with the modified time set back by whole days. Content
  // under 1024 bytes is filled with dots, and the path is then added to content of any length. The
  // bytes on disk therefore differ from `content`, and tests that need them read the file back.
  fs::path put(const fs::path& p, std::string content, int age_days = 0) {
    fs::create_directories(p.parent_path());
    if (content.size() < 1024) content.resize(1024 + p.string().size(), '.');
    content += p.string();  // unique content per file
    std::ofstream(p, std::ios::binary) << content;
    if (age_days)
      fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(24 * age_days));
    return p;
  }
  // Runs the scan command with `folders` added to the other arguments in `extra`; progress events
  // land in `log_`.
  CommandResult scan(const std::vector<fs::path>& folders, Json extra = Json::object()) {
    Json f = Json::array();
    for (const auto& p : folders) f.push_back(p.string());
    extra["folders"] = f;
    return cmdtest::call("auto_import_scan", extra, log_);
  }
  // The service's answers to uploads: the record, the storage transfer, its completion.
  void serve_uploads() {
    svc_.on(
        "POST", "/documents",
        Reply::json(200, {{"id", "d1"},
                          {"upload", {{"method", "PUT"}, {"url", svc_.base_url() + "/store"}}}}));
    svc_.on("PUT", "/store", Reply::empty(200));
    svc_.on("POST", "/documents/d1/complete", Reply::json(200, Json::object()));
    svc_.on("POST", "/documents/auto-import/announce", Reply::json(200, Json::object()));
  }
  // Gives the id of the first scanned file with this display name, or an empty string when there
  // is none. It reads the last scan without a check, so a scan must have run and not been
  // forgotten.
  std::string id_of(const std::string& name) {
    for (const auto& f : *auto_import_last_scan())
      if (f.name == name) return f.id;
    return "";
  }
  // Polls for up to 5 seconds until at least `n` requests to `path` are logged. The result is
  // rebuilt from the whole log each round and on a timeout is simply shorter, so callers check its
  // size. Since the log is not cleared between calls, `n` counts from the start of the test.
  std::vector<orvanta::testing::RecordedRequest> wait_requests(const std::string& path, size_t n) {
    std::vector<orvanta::testing::RecordedRequest> out;
    for (int i = 0; i < 200; ++i) {
      out.clear();
      for (auto& r : svc_.requests())
        if (r.path == path) out.push_back(r);
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return out;
  }
  // Waits up to 5 seconds for running uploads to end. A timeout is not reported here; the caller
  // just goes on.
  void wait_uploads() {
    for (int i = 0; i < 200 && auto_import_uploading(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Shared with the code under test through set_folder_platform, while the fixture keeps its own
  // pointer so that a test can change `dirs`.
  std::shared_ptr<FixedFolders> platform_ = std::make_shared<FixedFolders>();
  std::shared_ptr<cmdtest::EventLog> log_ = std::make_shared<cmdtest::EventLog>();
  fs::path downloads_;
};

// The files hold only filler, so what makes them syllabi here is their names. Ages and course
// codes are chosen so that each ordering rule decides at least one place.
TEST_F(ReviewCommands, ScanAnswersSyllabiInOrderAndWatchesDownloads) {
  put(downloads_ / "Syllabus.docx", "", 1);             // recent, no code
  put(downloads_ / "AAA100 syllabus.pdf", "", 3);       // recent, code AAA 100
  put(downloads_ / "BIO101_Syllabus.pdf", "", 2);       // recent, code BIO 101
  put(downloads_ / "BIO101 syllabus copy.pdf", "", 5);  // same code, older: dropped
  put(downloads_ / "Old Syllabus.pdf", "", 45);         // older, no code
  put(downloads_ / "CHEM200 syllabus.pdf", "", 40);     // older, code
  put(downloads_ / "notes.pdf", "", 1);                 // no syllabus
  put(root_ / "secret" / "Secret Syllabus.pdf", "");    // never chosen: never read
  const std::int64_t day = 86400000;
  auto r = scan({downloads_, root_ / "secret"},
                {{"sinceMs", now_ms() - day}, {"context", "onboarding"}});
  ASSERT_FALSE(r.is_error()) << r.error_text();
  std::vector<std::string> order;
  for (const auto& s : r.json()["syllabi"])
    order.push_back(s["name"].get<std::string>() + (s["older"].get<bool>() ? " (older)" : ""));
  // Recent files come before older ones, and within each group a file without a code comes before
  // those with one. Codes then outrank dates: AAA100 is three days old and still stands before
  // BIO101, which is two days old.
  EXPECT_EQ(order,
            (std::vector<std::string>{"Syllabus.docx", "AAA100 syllabus.pdf", "BIO101_Syllabus.pdf",
                                      "Old Syllabus.pdf (older)", "CHEM200 syllabus.pdf (older)"}));
  // All seven files in Downloads count, among them the dropped copy, the plain notes and one 45
  // days old, although `sinceMs` is only a day back.
  EXPECT_EQ(r.json()["fileCount"], 7);
  // A folder that exists on disk but was never chosen is reported as denied, not quietly left out.
  EXPECT_EQ(r.json()["denied"], Json::array({(root_ / "secret").string()}));
  EXPECT_EQ(r.json()["syllabi"][1]["code"], "AAA 100");
  EXPECT_EQ(r.json()["syllabi"][0]["code"], nullptr);
  EXPECT_EQ(r.json()["syllabi"][0]["folder"], "Downloads");
  EXPECT_TRUE(id_of("Secret Syllabus.pdf").empty());
  EXPECT_FALSE(log_->payloads("auto-import-progress").empty());

  auto events = wait_requests("/documents/auto-import/events", 2);
  ASSERT_EQ(events.size(), 2u);
  // The bodies are compared as raw text, which also pins that they carry counts only and no file
  // or folder names. The scan event counts both requested folders, the denied one included.
  EXPECT_EQ(
      events[0].body,
      R"({"context":"onboarding","files":7,"folders":2,"kind":"scan","platform":"desktop","syllabi":5})");
  EXPECT_EQ(
      events[1].body,
      R"({"context":"onboarding","files":0,"folders":1,"kind":"watch_on","platform":"desktop","syllabi":0})");
  Settings watching = auto_import_load_settings();
  EXPECT_TRUE(watching.enabled);
  // Only Downloads is watched; the denied folder must not slip into the settings. Adding files
  // without asking stays off.
  EXPECT_EQ(watching.folders, std::vector<std::string>{downloads_.string()});
  EXPECT_FALSE(watching.autoAdd);
  EXPECT_TRUE(auto_import_watch_running());

  // Watching switched off by the user stays off after the next scan.
  ASSERT_TRUE(auto_import_save_settings({false, {}, false, 0}));
  ASSERT_FALSE(scan({downloads_}).is_error());
  // The whole record is compared, so a scan may neither switch watching on again nor add a folder
  // to it.
  EXPECT_EQ(auto_import_load_settings(), (Settings{false, {}, false, 0}));
}

// Tells two states apart: with no scan kept, commands ask for a new scan, while after a scan that
// found nothing an unknown id is a file that was not found.
TEST_F(ReviewCommands, ScanOfNoFoldersLeavesAnEmptyLastScan) {
  EXPECT_EQ(text_of(cmdtest::call("auto_import_parse_syllabus", {{"id", "x"}})),
            "error: scan again");
  EXPECT_EQ(scan({}).to_json_text(), R"({"syllabi":[],"fileCount":0,"denied":[]})");
  EXPECT_EQ(text_of(cmdtest::call("auto_import_parse_syllabus", {{"id", "x"}})),
            "error: file not found \xE2\x80\x94 scan again");
  // Forgetting twice gives the same answer, so it needs no scan to forget.
  EXPECT_EQ(text_of(cmdtest::call("auto_import_forget", Json::object())), "null");
  EXPECT_EQ(text_of(cmdtest::call("auto_import_forget", Json::object())), "null");
  // The item list is empty, so the error can only come from the missing scan and not from an
  // unknown id.
  EXPECT_EQ(text_of(cmdtest::call("auto_import_hold", {{"items", Json::array()}})),
            "error: scan again");
  EXPECT_EQ(text_of(cmdtest::call("auto_import_upload", {{"items", Json::array()}})),
            "error: scan again");
  EXPECT_EQ(text_of(cmdtest::call("auto_import_sandboxed", Json::object())), "false");
  EXPECT_EQ(text_of(cmdtest::call("web_view_supported", Json::object())), "false");
  EXPECT_EQ(text_of(cmdtest::call("auto_import_uploading", Json::object())), "false");
}

TEST_F(ReviewCommands, ParseSendsLongTextOrTheFileItself) {
  // Text that does not compress below the size limit.
  std::string para;
  // A fixed seed gives the same letters on every run. The letter is taken from the higher bits,
  // since the low bits of such a generator repeat in short cycles, and the unsigned product wraps
  // around without undefined behaviour.
  for (unsigned x = 7; para.size() < 3000; x = x * 1103515245u + 12345u)
    para += static_cast<char>('a' + (x >> 16) % 26);
  ASSERT_TRUE(testutil::write_docx(downloads_ / "Syllabus Fall.2024.docx", {para}));
  // These pages have no text to send, which leads to the second form of the request: the PDF
  // itself.
  put(downloads_ / "Scanned Syllabus.pdf", pdf_pages(2));
  ASSERT_FALSE(scan({downloads_}).is_error());
  svc_.on("POST", "/courses/parse", Reply::json(200, {{"ok", 1}}));

  auto a = cmdtest::call("auto_import_parse_syllabus",
                         {{"id", id_of("Syllabus Fall.2024.docx")}, {"language", ""}});
  EXPECT_EQ(text_of(a), R"({"ok":1})");
  auto b = cmdtest::call("auto_import_parse_syllabus",
                         {{"id", id_of("Scanned Syllabus.pdf")}, {"language", "de"}});
  EXPECT_EQ(text_of(b), R"({"ok":1})");
  auto reqs = wait_requests("/courses/parse", 2);
  ASSERT_EQ(reqs.size(), 2u);
  Json first = reqs[0].json();
  // An empty language is left out of the request, not sent as an empty string.
  EXPECT_FALSE(first.contains("language"));
  EXPECT_EQ(first["files"][0]["mime"], "text/plain");
  // Only the last extension is replaced, so the dot inside "Fall.2024" stays.
  EXPECT_EQ(first["files"][0]["filename"], "Syllabus Fall.2024.txt");
  // The extracted text ends each paragraph with a line break, hence the added "\n".
  EXPECT_EQ(first["files"][0]["data"], base64_encode(para + "\n"));
  Json second = reqs[1].json();
  EXPECT_EQ(second["language"], "de");
  EXPECT_EQ(second["files"][0]["mime"], "application/pdf");
  EXPECT_EQ(second["files"][0]["filename"], "Scanned Syllabus.pdf");
  // Read back from disk because `put` added the path after the PDF's own bytes.
  auto bytes = read_file(downloads_ / "Scanned Syllabus.pdf");
  EXPECT_EQ(second["files"][0]["data"], base64_encode(*bytes));
}

// The two PDFs sit on either side of the limit: 150 pages make a textbook and 149 do not. Both
// names contain the module's title, so the page count alone explains the different results.
TEST_F(ReviewCommands, MatchMarksLongPdfsAsTextbooks) {
  put(downloads_ / "math201 limits reader.pdf", pdf_pages(150));
  put(downloads_ / "math201 limits notes.pdf", pdf_pages(149));
  put(downloads_ / "math201 big.docx", "");
  ASSERT_FALSE(scan({downloads_}).is_error());
  // One course with one module; the null title and null week check that both may be absent.
  Json courses = {{{"key", "k1"},
                   {"code", "MATH 201"},
                   {"title", nullptr},
                   {"modules", {{{"title", "Limits"}, {"week", nullptr}}}}}};
  auto r = cmdtest::call("auto_import_match", {{"courses", courses}, {"exclude", Json::array()}});
  ASSERT_FALSE(r.is_error()) << r.error_text();
  std::map<std::string, Json> by_name;
  // Keyed by name, so these checks do not depend on the order of the answer.
  for (const auto& e : r.json()) by_name[e["name"]] = e;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["math201 limits reader.pdf"]["textbook"], true);
  // A textbook loses its module and its certainty even though "limits" in its name fits the module
  // title.
  EXPECT_EQ(by_name["math201 limits reader.pdf"]["confidence"], "unsure");
  EXPECT_EQ(by_name["math201 limits reader.pdf"]["moduleIndex"], nullptr);
  EXPECT_EQ(by_name["math201 limits reader.pdf"]["pages"], 150);
  EXPECT_EQ(by_name["math201 limits notes.pdf"]["textbook"], false);
  EXPECT_EQ(by_name["math201 limits notes.pdf"]["moduleIndex"], 0);
  EXPECT_EQ(by_name["math201 limits notes.pdf"]["courseKey"], "k1");
  EXPECT_EQ(by_name["math201 limits notes.pdf"]["confidence"], "sure");
  EXPECT_EQ(by_name["math201 big.docx"]["textbook"], false);
  // Checked on the raw text because parsing sorts the keys: after parsing, "confidence" would come
  // before "id".
  EXPECT_EQ(r.to_json_text().substr(0, 7), R"([{"id":)");  // the record's own key order
  // Excluded ids and a fractional week.
  auto ex = cmdtest::call("auto_import_match",
                          {{"courses", courses}, {"exclude", {id_of("math201 limits notes.pdf")}}});
  // Three files were scanned and one is excluded, which leaves two.
  EXPECT_EQ(ex.json().size(), 2u);
  Json bad = courses;
  // A week must be a whole number; one fractional week fails the entire call instead of being
  // rounded.
  bad[0]["modules"][0]["week"] = 2.5;
  EXPECT_TRUE(cmdtest::call("auto_import_match", {{"courses", bad}, {"exclude", Json::array()}})
                  .is_error());
  EXPECT_EQ(text_of(cmdtest::call("auto_import_match",
                                  {{"courses", Json::array()}, {"exclude", Json::array()}})),
            "[]");
}

TEST_F(ReviewCommands, HoldAndUploadHeld) {
  put(downloads_ / "a lecture.pdf", "");
  put(downloads_ / "b lecture.pdf", "");
  ASSERT_FALSE(scan({downloads_}).is_error());
  const std::string a = id_of("a lecture.pdf"), b = id_of("b lecture.pdf");
  // The middle id is in no scan, so it is skipped and the answer is 2, without an error. The title
  // " week 1 " must later pair with "Week 1", so spaces at the ends and letter case do not matter
  // there.
  Json items = {{{"id", a}, {"courseKey", "K"}, {"moduleTitle", " week 1 "}, {"kind", "syllabus"}},
                {{"id", "0000000000000000"}, {"courseKey", "K"}, {"moduleTitle", "x"}},
                {{"id", b}, {"courseKey", "K"}, {"moduleTitle", "Week 2"}}};
  EXPECT_EQ(text_of(cmdtest::call("auto_import_hold", {{"items", items}})), "2");
  auto held = auto_import_load_held();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].name, "a lecture.pdf");
  EXPECT_EQ(held[1].kind, std::nullopt);
  EXPECT_EQ(held[0].path, (downloads_ / "a lecture.pdf").string());
  auto raw = kv_get(kHeldKey);
  EXPECT_EQ((**raw).substr(0, 9), R"([{"path":)");
  EXPECT_EQ(text_of(cmdtest::call("auto_import_held_count", Json::object())), "2");

  // The service refuses the upload, yet the command still answers 1: it counts the files it paired
  // and started, not those that arrived. The paired file also leaves the held list at once.
  svc_.on("POST", "/documents", Reply::json(500, {{"error", {{"code", "x"}, {"message", "no"}}}}));
  Json mods = {{{"courseKey", "K"}, {"moduleTitle", "Week 1"}, {"moduleId", "m1"}},
               {{"courseKey", "k"}, {"moduleTitle", "Week 2"}, {"moduleId", "m2"}}};
  EXPECT_EQ(text_of(cmdtest::call("auto_import_upload_held",
                                  {{"modules", mods}, {"syllabusTitle", "Bio"}}, log_)),
            "1");
  // The unpaired file (its course key differs in case) stays held.
  auto left = auto_import_load_held();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "b lecture.pdf");
  auto docs = wait_requests("/documents", 1);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].json()["moduleId"], "m1");
  wait_uploads();

  // Holding nothing that is in the scan removes the list.
  EXPECT_EQ(text_of(cmdtest::call(
                "auto_import_hold",
                {{"items", {{{"id", "zz"}, {"courseKey", "K"}, {"moduleTitle", "x"}}}}})),
            "0");
  // The key itself is gone; no empty list is stored in its place.
  EXPECT_FALSE(*kv_get(kHeldKey));
  // An entry without a module title cannot be paired with a module and is not read. The next check
  // has the same entry with a title, which is enough even without a kind.
  EXPECT_TRUE(
      decode_held_list(R"([{"path":"p","name":"n","ext":"pdf","sha256":"s","courseKey":"k"}])")
          .empty());
  EXPECT_EQ(
      decode_held_list(
          R"([{"path":"p","name":"n","ext":"pdf","sha256":"s","courseKey":"k","moduleTitle":"m"}])")
          .size(),
      1u);
  // Anything after the closing bracket makes the stored text invalid as a whole, which reads as no
  // held files.
  EXPECT_TRUE(decode_held_list("[] x").empty());
}

// A name that is not UTF-8 uploads from the scan and once held, also after the held list was
// written and read back; the stored list keeps the bytes beside the display text.
TEST_F(ReviewCommands, UploadsOfNonUtf8NamesUseThePathBytes) {
  const std::string odd = std::string("lecture \xFF notes.pdf");
  put(downloads_ / odd, "");
  put(downloads_ / "plain.pdf", "");
  ASSERT_FALSE(scan({downloads_}).is_error());
  ASSERT_EQ(auto_import_last_scan()->size(), 2u);
  // The scan shows the byte FF as the replacement character (EF BF BD in UTF-8), so the id has to
  // be looked up under that display name.
  const std::string odd_id = id_of("lecture \xEF\xBF\xBD notes.pdf"), plain_id = id_of("plain.pdf");
  ASSERT_FALSE(odd_id.empty());
  serve_uploads();
  const std::string want = *read_file(downloads_ / odd);

  // One way to start the same upload. The routes run in order on one scan, and the held route
  // forgets that scan, so it must come last.
  struct Route {
    const char* name;
    std::function<CommandResult()> start;
  };
  const Route routes[] = {
      {"from the scan",
       [&] {
         return cmdtest::call(
             "auto_import_upload",
             {{"items",
               {{{"id", odd_id}, {"moduleId", "m"}}, {{"id", "nope"}, {"moduleId", "m"}}}}},
             log_);
       }},
      {"held",
       [&] {
         // The plain file waits for the module "Later", which is not among the modules uploaded
         // below, so it is the entry left for the checks after the loop.
         Json items = {{{"id", odd_id}, {"courseKey", "K"}, {"moduleTitle", "W"}},
                       {{"id", plain_id}, {"courseKey", "K"}, {"moduleTitle", "Later"}}};
         EXPECT_EQ(text_of(cmdtest::call("auto_import_hold", {{"items", items}})), "2");
         auto held = auto_import_load_held();
         EXPECT_EQ(held.size(), 2u);
         if (held.size() == 2) {
           // The display text has lost the original byte; `pathBytes` is what still leads to the
           // file.
           EXPECT_EQ(held[0].path, path_text(downloads_ / odd));
           EXPECT_EQ(held[0].pathBytes, (downloads_ / odd).native());
           EXPECT_EQ(held[1].pathBytes, std::nullopt);  // a UTF-8 path is stored as before
         }
         // The scan is gone: the held list alone must name the file.
         auto_import_forget_scan();
         Json mods = {{{"courseKey", "K"}, {"moduleTitle", "W"}, {"moduleId", "m"}}};
         return cmdtest::call("auto_import_upload_held",
                              {{"modules", mods}, {"syllabusTitle", "S"}}, log_);
       }},
  };
  size_t stored = 0;
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    EXPECT_EQ(text_of(route.start()), "1");
    // The request log grows over both routes, so the first expects one transfer and the second
    // expects two, the newest being last.
    auto puts = wait_requests("/store", ++stored);
    ASSERT_EQ(puts.size(), stored);
    EXPECT_EQ(puts.back().body, want);
    wait_uploads();
  }
  // The plain file's entry stayed held without the new key, as older versions read it.
  auto raw = kv_get(kHeldKey);
  ASSERT_TRUE(raw && *raw);
  // The hash is taken from the loaded entry because this check is about the exact stored form, not
  // the hash value.
  EXPECT_EQ(**raw, encode_held_list({{path_text(downloads_ / "plain.pdf"), "plain.pdf", "pdf",
                                      auto_import_load_held()[0].sha256, "K", "Later", std::nullopt,
                                      std::nullopt}}));
  EXPECT_EQ((**raw).find("pathBytes"), std::string::npos);
}

// Two names that differ only in a byte that is not UTF-8 show alike, yet the scan gives each an
// id of its own, and uploading by that id sends that file's bytes.
TEST_F(ReviewCommands, NamesAlikeButForBytesThatAreNotUtf8KeepIdsOfTheirOwn) {
  // E9 and E8 are each invalid in UTF-8 before a dot, so both names are displayed as "a", the
  // replacement character and ".pdf".
  put(downloads_ / "a\xE9.pdf", "one");
  put(downloads_ / "a\xE8.pdf", "two");
  ASSERT_FALSE(scan({downloads_}).is_error());
  const auto files = *auto_import_last_scan();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, files[1].name);
  EXPECT_NE(files[0].id, files[1].id);
  serve_uploads();
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(text_of(cmdtest::call("auto_import_upload",
                                    {{"items", {{{"id", files[i].id}, {"moduleId", "m"}}}}}, log_)),
              "1");
    auto puts = wait_requests("/store", i + 1);
    ASSERT_EQ(puts.size(), i + 1);
    // Comparing the bytes shows that the id led to the right file: the contents differ, as does
    // the path at their end.
    EXPECT_EQ(puts.back().body, *read_file(files[i].path));
    wait_uploads();
  }
}

// Access is limited to paths the system handed over as opened, whatever else exists beside them on
// disk.
TEST_F(ReviewCommands, OpenedFilesOnlyServeOpenedPaths) {
  fs::path a = put(root_ / "open" / "a.pdf", "");
  // This file really exists, so its refusal below is not a missing file. It also creates the
  // directory "x", through which "x/../a.pdf" would reach the opened file.
  put(root_ / "open" / "x" / "b.pdf", "");
  handle_opened_files(nullptr, {a.string()});
  auto take = cmdtest::call("open_with_take", Json::object());
  ASSERT_FALSE(take.is_error());
  ASSERT_EQ(take.json().size(), 1u);
  EXPECT_EQ(take.json()[0]["name"], "a.pdf");
  // Taking empties the list, so the same file is not handed out twice.
  EXPECT_EQ(text_of(cmdtest::call("open_with_take", Json::object())), "[]");
  const std::string dir = (root_ / "open").string();
  const struct {
    std::string path;
    // Doubled separators and "." are ignored when paths are compared, but ".." is not resolved: a
    // path that goes through it is refused even when it ends at an opened file.
    bool served;
  } cases[] = {{dir + "//a.pdf", true},
               {dir + "/./a.pdf", true},
               {dir + "/x/../a.pdf", false},
               {dir + "/x/b.pdf", false}};
  for (const auto& c : cases) {
    auto r = cmdtest::call("open_with_read", {{"path", c.path}});
    EXPECT_EQ(!r.is_error(), c.served) << c.path;
    if (!c.served) {
      EXPECT_EQ(r.error_text(), "not an opened file");
      EXPECT_EQ(text_of(cmdtest::call("open_with_suggest", {{"path", c.path}})),
                "error: not an opened file");
      EXPECT_EQ(text_of(cmdtest::call("open_with_upload", {{"path", c.path}, {"moduleId", "m"}})),
                "error: not an opened file");
    } else {
      EXPECT_TRUE(r.is_bytes());
    }
  }
  // No course at all: no suggestion.
  EXPECT_EQ(text_of(cmdtest::call("open_with_suggest", {{"path", a.string()}})), "null");
}

TEST_F(ReviewCommands, FolderAndStateCommands) {
  // Two entries share one path under different kinds, to show that removal goes by path and takes
  // both.
  ASSERT_TRUE(auto_import_save_folders({{FolderKind::Custom, "/home/u/Notes", std::nullopt},
                                        {FolderKind::Downloads, "/home/u/Notes", std::nullopt},
                                        {FolderKind::Custom, "/home/u/Other", std::nullopt}}));
  EXPECT_EQ(text_of(cmdtest::call("auto_import_remove_folder", {{"path", "/home/u/Notes/"}})),
            "null");
  // The trailing slash makes it another path, so nothing is removed, and the command still answers
  // null.
  EXPECT_EQ(auto_import_load_folders().folders.size(), 3u);
  EXPECT_EQ(text_of(cmdtest::call("auto_import_remove_folder", {{"path", "/home/u/Notes"}})),
            "null");
  ASSERT_EQ(auto_import_load_folders().folders.size(), 1u);
  auto list = cmdtest::call("auto_import_folders", Json::object());
  ASSERT_FALSE(list.is_error());
  ASSERT_EQ(list.json().size(), 2u);  // Downloads from the platform, then the custom folder
  EXPECT_EQ(list.json()[1]["path"], "/home/u/Other");
  // A custom folder that is not on disk stays in the list and is marked as missing.
  EXPECT_EQ(list.json()[1]["exists"], false);
}

TEST(ClassifyRequest, SendsTheFirst4000Characters) {
  ScannedFile f;
  f.name = "n.pdf";
  // One-byte and two-byte characters alternate so that a limit in characters and one in bytes give
  // different results.
  for (int i = 0; i < 10000; ++i) f.text += i % 2 ? "\xC3\xA9" : "a";  // "aé..." 10000 chars
  CourseProfile p;
  p.course.key = "c1";
  p.label = "C";
  p.module_ids = {{"m1", "One"}};
  Json body = classify_request_body(f, {p});
  std::string text = body["text"];
  // 4000 characters are 2000 times "a" (2000 bytes) and 2000 times "é" (4000 bytes), 6000 bytes in
  // all.
  EXPECT_EQ(text.size(), 2000u + 4000u);
  EXPECT_EQ(text, f.text.substr(0, 6000));
  EXPECT_EQ(
      body.dump(),
      R"({"courses":[{"id":"c1","label":"C","modules":[{"id":"m1","title":"One"}]}],"filename":"n.pdf","text":")" +
          text + "\"}");
  // Without courses the field is still there as an empty array, not null.
  EXPECT_EQ(classify_request_body(f, {})["courses"], Json::array());
}

}  // namespace
}  // namespace orvanta::auto_import
