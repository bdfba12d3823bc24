// Watch handling: a batch of found files against the fake study service (online and offline,
// with a fake desktop notification service on a private session bus), and the watcher thread
// over real inotify.
#include "app/auto_import/watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "app/auto_import/auto_import_control.h"
#include "app/auto_import/inotify_watch.h"
#include "app/auto_import/records.h"
#include "app/auto_import/review.h"
#include "app/commands/opened_files.h"
#include "app/db/kv.h"
#include "app/desktop/shell_desktop.h"
#include "testing/app/command_fixture.h"
#include "testing/app/office_fixture.h"
#include "testing/notify_bus/fake_notifications.h"
#include "testing/xvfb/xvfb.h"

namespace orvanta::auto_import {
namespace {

namespace fs = std::filesystem;
using orvanta::testing::RecordedRequest;
using orvanta::testing::Reply;
using testutil::exec_sql;

// The report answers with a service id for every hash it was sent.
Reply echo_ids(const RecordedRequest& r) {
  // The id is "srv-" and the first four characters of the hash: a hash that starts with a1 and
  // goes on in zeros gets "srv-a100".
  const Json sent = r.json();
  Json items = Json::array();
  for (const auto& it : sent["items"])
    items.push_back(
        {{"sha256", it["sha256"]}, {"id", "srv-" + it["sha256"].get<std::string>().substr(0, 4)}});
  Json body = Json::object();
  body["items"] = items;
  return Reply::json(200, body);
}

// Counts by the link text the kernel gives inotify descriptors. A descriptor closed by another
// thread during the walk makes read_symlink set ec and is passed over.
int inotify_descriptors() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string() == "anon_inode:inotify") ++n;
  }
  return n;
}

// The inodes that the process's inotify descriptors watch, from their fdinfo, less those of
// `others` (watches that other parts of the process held before).
std::set<ino_t> watched_inodes(const std::set<ino_t>& others = {}) {
  std::set<ino_t> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() != "anon_inode:inotify" || ec) continue;
    // For an inotify descriptor fdinfo holds a line per watch, which is how a test can see what is
    // watched without asking the watcher.
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string line;
    while (std::getline(info, line)) {
      // The inode is written in hex after " ino:", which is five characters long, hence at + 5.
      // From "inotify wd:1 ino:2a sdev:..." stoull reads 2a, stops at the space and gives 42.
      auto at = line.find(" ino:");
      if (line.rfind("inotify wd:", 0) == 0 && at != std::string::npos)
        out.insert(static_cast<ino_t>(std::stoull(line.substr(at + 5), nullptr, 16)));
    }
  }
  // Taken away by inode, so a folder that was already watched when `others` was read would be
  // missing from the result. Tests read `others` before they switch watching on.
  for (ino_t i : others) out.erase(i);
  return out;
}

// A path that does not exist gives 0 because sb starts zeroed, so a mistake in a test's folder
// name shows up as a failed comparison.
ino_t inode_of(const fs::path& p) {
  struct stat sb {};
  ::stat(p.c_str(), &sb);
  return sb.st_ino;
}

// Checks every 25 ms, so the default of 10000 ms makes 400 tries, and once more after the last
// sleep. The time f itself takes comes on top.
template <class F>
bool eventually(F f, int ms = 10000) {
  for (int i = 0; i < ms / 25; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return f();
}

// Gives each test the fake service, two courses and an event log that stands in as the
// application. The session bus and the notification service are made once for the suite and
// shared, so their state has to be cleared between tests.
class WatchTest : public cmdtest::ServiceTest {
 protected:
  static void SetUpTestSuite() {
    bus_ = new orvanta::testing::SessionBus();
    std::string why;
    // Without a bus notify_ stays null, and the test that needs notifications skips itself while
    // the others still run.
    if (!bus_->start(why)) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    // The desktop's real notifications, as a process without a window has them.
    orvanta::install_desktop(orvanta::make_shell_desktop(nullptr));
    notify_ = new orvanta::testing::FakeNotifications();
    if (!notify_->start(bus_->address(), why)) {
      // Set back to null because the tests take a non-null pointer to mean a service that is
      // running.
      delete notify_;
      notify_ = nullptr;
    }
  }
  void SetUp() override {
    ServiceTest::SetUp();
    ensure_commands_bound();
    set_device_id_source([] { return "dev-1"; });
    // The module titles are what the tests' file names are built from: "Mitosis and Meiosis ..."
    // leads to b1 in c1, and "Late Roman Empire ..." to h2 in c2.
    exec_sql(R"(INSERT INTO courses (id, code, title, position) VALUES
      ('c1', 'BIO 110', 'Cell Biology', 0), ('c2', 'HIST 200', 'Roman History', 1);
      INSERT INTO modules (id, course_id, title, position) VALUES
      ('b1', 'c1', 'Mitosis and Meiosis', 0), ('b2', 'c1', 'Photosynthesis Basics', 1),
      ('h1', 'c2', 'Roman Republic', 0), ('h2', 'c2', 'Late Roman Empire', 1);)");
    // Default replies of a service that knows none of the files. A test that needs another answer
    // registers the same route again.
    svc_.on("GET", "/courses/*/concepts", Reply::json(200, Json::object()));
    svc_.on("POST", "/documents/auto-import/found/known",
            Reply::json(200, {{"known", Json::array()}}));
    svc_.on("POST", "/documents/auto-import/found", &echo_ids);
    svc_.on("POST", "/documents/auto-import/events", Reply::json(200, Json::object()));
    // The service outlives the single test, so notifications shown by an earlier one would
    // otherwise be counted here.
    if (notify_) notify_->clear();
  }
  void TearDown() override {
    // Stopping does not by itself mean the thread has ended, so the next line waits for the count
    // to reach 0. A watcher still alive after this would run on into the teardown of the service
    // and database it uses.
    auto_import_watch_stop();
    EXPECT_TRUE(eventually([] { return auto_import_watcher_threads() == 0; }));
    set_device_id_source(nullptr);
    ServiceTest::TearDown();
  }
  // Builds the record a scan would hand over; nothing is written to disk, so tests that use it
  // exercise the handling of a batch without reading files.
  ScannedFile file(const std::string& name, const std::string& sha, float score = 0.1f,
                   std::uint32_t pages = 3, std::string ext = "pdf") {
    ScannedFile f;
    f.name = name;
    f.path = root_ / name;
    f.ext = std::move(ext);
    // Pads the short name of a hash to 64 characters: "a1" becomes a1 and 62 zeros. A longer
    // argument than 64 would make the count wrap round.
    f.sha256 = sha + std::string(64 - sha.size(), '0');
    f.size = 2048;
    f.score = score;
    f.pages = pages;
    return f;
  }
  // Keeps the order of the stored list, so comparisons check the order as well as the names.
  std::vector<std::string> stored_names() {
    std::vector<std::string> out;
    for (const auto& f : auto_import_load_found()) out.push_back(f.name);
    return out;
  }
  // Passed wherever an application handle is wanted, and records the events sent through it.
  std::shared_ptr<cmdtest::EventLog> log_ = std::make_shared<cmdtest::EventLog>();
  static inline orvanta::testing::SessionBus* bus_ = nullptr;
  static inline orvanta::testing::FakeNotifications* notify_ = nullptr;
};

TEST_F(WatchTest, BatchFiltersAndRecords) {
  // These hashes are the padded forms of "up" and "di", so they meet the files made with those
  // short names below.
  ASSERT_TRUE(kv_put(kUploadedKey,
                     R"(["up00000000000000000000000000000000000000000000000000000000000000"])"));
  ASSERT_TRUE(kv_put(kDismissedKey,
                     R"(["di00000000000000000000000000000000000000000000000000000000000000"])"));
  svc_.on(
      "POST", "/documents/auto-import/found/known",
      Reply::json(
          200, {{"known", {"kn00000000000000000000000000000000000000000000000000000000000000"}}}));
  // Ten files go in and four come out. A score of 0.45 is dropped and 0.44 kept; a PDF of 150
  // pages is dropped and one of 149 kept, while the 300-page pptx stays because the page limit
  // does not apply to it. The last three fall to the uploaded list, the dismissed list and the
  // service's known list.
  std::vector<ScannedFile> batch = {
      file("Mitosis and Meiosis part one.pdf", "a1"),
      file("Mitosis and Meiosis copy.pdf", "a1"),  // same content: the first wins
      file("Mitosis and Meiosis syllabus.pdf", "a2", 0.45f),
      file("Mitosis and Meiosis outline.pdf", "a3", 0.44f),
      file("Mitosis and Meiosis reader.pdf", "a4", 0.1f, 150),
      file("Mitosis and Meiosis short.pdf", "a5", 0.1f, 149),
      file("Mitosis and Meiosis deck.pptx", "a6", 0.1f, 300, "pptx"),
      file("Mitosis and Meiosis up.pdf", "up"),
      file("Mitosis and Meiosis dismissed.pdf", "di"),
      file("Mitosis and Meiosis known.pdf", "kn"),
  };
  // Checked first so that a missing course shows up here and not as files that failed to match.
  ASSERT_EQ(auto_import_build_profiles().size(), 2u);
  auto_import_watch_event(log_, batch, DocCounts{}, true, false);
  EXPECT_EQ(stored_names(),
            (std::vector<std::string>{
                "Mitosis and Meiosis part one.pdf", "Mitosis and Meiosis outline.pdf",
                "Mitosis and Meiosis short.pdf", "Mitosis and Meiosis deck.pptx"}));
  auto stored = auto_import_load_found();
  ASSERT_EQ(stored.size(), 4u);
  // The id echo_ids made from the hash, so the answer to the report was matched back to the right
  // file.
  EXPECT_EQ(stored[0].serverId, "srv-a100");
  EXPECT_EQ(stored[0].courseLabel, "BIO 110 \xC2\xB7 Cell Biology");
  EXPECT_EQ(stored[0].moduleId, "b1");
  EXPECT_TRUE(stored[0].sure);
  auto found = log_->payloads("auto-import-found");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["count"], 4);
  // An entry carries the name and the two labels for display, with neither hash nor path.
  EXPECT_EQ(found[0]["new"][0], (Json{{"name", "Mitosis and Meiosis part one.pdf"},
                                      {"courseLabel", "BIO 110 \xC2\xB7 Cell Biology"},
                                      {"moduleTitle", "Mitosis and Meiosis"}}));
  auto known = svc_.requests();
  ASSERT_FALSE(known.empty());
  // The same hashes again are in the found list now: nothing new.
  auto_import_watch_event(log_, batch, DocCounts{}, true, false);
  EXPECT_EQ(log_->payloads("auto-import-found").size(), 1u);
  // Disabled: nothing at all.
  auto_import_watch_event(log_, {file("Mitosis and Meiosis new.pdf", "b9")}, DocCounts{}, false,
                          false);
  // The hash b9 is new and the name would match, so the disabled switch alone keeps the count at
  // 4.
  EXPECT_EQ(stored_names().size(), 4u);
}

TEST_F(WatchTest, OfflineStoresUnreportedAndNotifiesOnce) {
  if (!notify_) GTEST_SKIP() << "no session bus for the notification service";
  // Nothing is expected to listen on port 1 of the loopback address, so requests fail at once
  // instead of waiting for a timeout.
  set_api_base("http://127.0.0.1:1");
  std::vector<ScannedFile> batch = {file("Late Roman Empire {{course}}.pdf", "c1")};
  auto_import_watch_event(log_, batch, DocCounts{}, true, false);
  auto stored = auto_import_load_found();
  ASSERT_EQ(stored.size(), 1u);
  // The report did not get through, so there is no service id, yet the file is stored and
  // announced all the same.
  EXPECT_EQ(stored[0].serverId, std::nullopt);
  // Matched from the name without the service.
  EXPECT_EQ(stored[0].courseId, "c2");
  EXPECT_EQ(log_->payloads("auto-import-found").size(), 1u);
  EXPECT_EQ(
      log_->payloads("notification:new"),
      (std::vector<Json>{{{"id", 0}, {"route", "/auto-import/found"}, {"kind", "files_found"}}}));
  // The notification travels over the bus to another connection, so it may arrive after the call
  // has returned. Three seconds make 120 tries.
  ASSERT_TRUE(eventually([] { return notify_->shown().size() == 1; }, 3000));
  auto shown = notify_->shown()[0];
  // The wording for a single file; the label joins the course's code and title with a middle dot.
  EXPECT_EQ(shown["summary"], "Found a file for HIST 200 \xC2\xB7 Roman History");
  // The name's own "{{course}}" is not expanded.
  EXPECT_EQ(
      shown["body"],
      "\xE2\x80\x9CLate Roman Empire {{course}}.pdf\xE2\x80\x9D looks like Late Roman Empire. Open "
      "OrvantaHQ to add it.");
}

// The last argument switches autoAdd on. A sure match then takes the other way: it is not put in
// the found list, the UI gets no event for it and nothing is reported to the found route.
TEST_F(WatchTest, SureFilesAddedAtOnceAreNotListed) {
  auto_import_watch_event(log_, {file("Mitosis and Meiosis one.pdf", "e1")}, DocCounts{}, true,
                          true);
  EXPECT_TRUE(auto_import_load_found().empty());
  EXPECT_TRUE(log_->payloads("auto-import-found").empty());
  EXPECT_EQ(svc_.count("POST", "/documents/auto-import/found"), 0u);
}

TEST_F(WatchTest, OpenedFileSuggestionAndUpload) {
  std::string noise;
  // Letters from a generator with a fixed seed, the same in each run. They form no words of a
  // course or module, so the name alone decides the match; unsigned arithmetic wraps, which the
  // generator relies on.
  for (unsigned x = 9; noise.size() < 2000; x = x * 1103515245u + 12345u)
    noise += static_cast<char>('a' + (x >> 16) % 26);
  fs::path sure = root_ / "Mitosis and Meiosis notes.pdf";
  fs::path vague = root_ / "reading list.pdf";
  std::ofstream(sure, std::ios::binary) << noise;
  std::ofstream(vague, std::ios::binary) << noise << "v";
  fs::create_symlink(sure, root_ / "linked.pdf");
  // The open_with commands refuse paths that were not opened, so the files are handed in here
  // first, the link included.
  handle_opened_files(nullptr, {sure.string(), vague.string(), (root_ / "linked.pdf").string()});
  // The name holds the module's title, so the local match is sure and the service is not needed.
  EXPECT_EQ(cmdtest::call("open_with_suggest", {{"path", sure.string()}}).to_json_text(),
            R"({"courseId":"c1","moduleId":"b1","sure":true})");
  // Nothing local to go on: the service decides, and a service without a match answers null.
  svc_.on("POST", "/documents/auto-import/classify",
          Reply::json(200, {{"verdict", "match"}, {"courseId", "c2"}, {"moduleId", "h2"}}));
  EXPECT_EQ(cmdtest::call("open_with_suggest", {{"path", vague.string()}}).to_json_text(),
            R"({"courseId":"c2","moduleId":"h2","sure":false})");
  // Replaces the reply above. A verdict without a match ends the search, and the command answers
  // null instead of falling back to a loose guess.
  svc_.on("POST", "/documents/auto-import/classify", Reply::json(200, {{"verdict", "unsure"}}));
  EXPECT_EQ(text_of(cmdtest::call("open_with_suggest", {{"path", vague.string()}})), "null");
  // The link was opened, or the error would be "not an opened file". It is the reading step that
  // turns it down, although its target is readable.
  EXPECT_EQ(
      text_of(cmdtest::call("open_with_suggest", {{"path", (root_ / "linked.pdf").string()}})),
      "error: unreadable");

  // An upload takes three requests: the first gives the document's id and the address to send to,
  // the second sends the bytes, the third completes it.
  svc_.on("POST", "/documents",
          Reply::json(200, {{"id", "d7"},
                            {"upload", {{"method", "PUT"}, {"url", svc_.base_url() + "/put"}}}}));
  svc_.on("PUT", "/put", Reply::empty(200));
  svc_.on("POST", "/documents/d7/complete", Reply::json(200, Json::object()));
  // The answer is the document's id as a JSON string, so the quotes belong to the expected text.
  EXPECT_EQ(
      text_of(cmdtest::call("open_with_upload", {{"path", sure.string()}, {"moduleId", "b1"}})),
      R"("d7")");
  // The file is marked under the hash of its content, not under its name or the document's id.
  EXPECT_EQ(auto_import_load_uploaded(), std::vector<std::string>{sha256_hex(noise)});
  EXPECT_EQ(svc_.last("POST", "/documents").json()["mime"], "application/pdf");
}

// The values themselves contain placeholders. Replacing one name after another would expand them
// again: {{course}} gives "{{name}}", which has to stay as it is. The unknown {{x}} is left alone
// too.
TEST(FillTemplate, OnePass) {
  Found f;
  f.name = "{{module}} {{count}}.pdf";
  f.courseLabel = "{{name}}";
  f.moduleTitle = "M";
  EXPECT_EQ(auto_import_fill_template("{{name}}|{{course}}|{{module}}|{{count}}|{{x}}", 3, f),
            "{{module}} {{count}}.pdf|{{name}}|M|3|{{x}}");
  std::map<std::string, std::string> ids = {{"h", "s"}};
  f.sha256 = "h";
  EXPECT_TRUE(auto_import_apply_server_id(ids, f));
  EXPECT_EQ(f.serverId, "s");
  // The id is cleared first, so the last check shows that a hash missing from the map leaves it
  // unset.
  f.sha256 = "other";
  f.serverId.reset();
  EXPECT_FALSE(auto_import_apply_server_id(ids, f));
  EXPECT_FALSE(f.serverId);
}

TEST_F(WatchTest, SlowWriteIsHandledOnceWhenQuiet) {
  fs::path watched = root_ / "watched";
  fs::create_directories(watched / "node_modules");
  ASSERT_TRUE(kv_put(kDismissedKey, "[]"));
  auto r =
      cmdtest::call("auto_import_watch_set",
                    {{"enabled", true}, {"folders", {watched.string()}}, {"autoAdd", false}}, log_);
  ASSERT_FALSE(r.is_error()) << r.error_text();
  // The reply already says running, before the first scan is over.
  EXPECT_EQ(r.json()["running"], true);
  // The first scan is over once the watcher has noted its run.
  ASSERT_TRUE(eventually([] { return auto_import_load_settings().lastMs > 0; }));

  // The study file, written in pieces a second apart.
  fs::path tmp = root_ / "staging.docx";
  // A docx is a compressed archive, so repeated text would shrink to almost nothing; this keeps
  // the file large enough to be admitted.
  std::string noise;  // text that does not compress below the size limit
  for (unsigned x = 3; noise.size() < 4000; x = x * 1103515245u + 12345u)
    noise += static_cast<char>('a' + (x >> 16) % 26);
  // Made outside the watched folder, so that writing it does not count as a new file.
  ASSERT_TRUE(testutil::write_docx(tmp, {"Mitosis and Meiosis", noise}));
  std::string bytes = *read_file(tmp);
  // One more byte gives another hash, so dismissing this content does not also dismiss the study
  // file.
  std::string dismissed_bytes = bytes + " ";  // other content, dismissed below
  // Stored before the file appears, so the dismissal is in place whenever the watcher gets to it.
  ASSERT_TRUE(kv_put(kDismissedKey, "[\"" + sha256_hex(dismissed_bytes) + "\"]"));
  {
    std::ofstream out(watched / "Mitosis and Meiosis review.docx", std::ios::binary);
    // The files from here to the removed one must not be handed over: a type that is not taken, an
    // excluded folder, dismissed content and a file that is gone again before things turn quiet.
    std::ofstream(watched / "notes.txt") << std::string(4000, 'n');
    std::ofstream(watched / "node_modules" / "Mitosis and Meiosis dep.docx", std::ios::binary)
        << bytes;
    std::ofstream(watched / "Mitosis and Meiosis dismissed.docx", std::ios::binary)
        << dismissed_bytes;
    std::ofstream(watched / "Mitosis and Meiosis gone.docx", std::ios::binary) << bytes;
    fs::remove(watched / "Mitosis and Meiosis gone.docx");
    // Whole division can leave a remainder, which the last piece takes: 4000 bytes go out as 1333,
    // 1333 and 1334.
    size_t third = bytes.size() / 3;
    for (int i = 0; i < 3; ++i) {
      out.write(bytes.data() + i * third,
                static_cast<std::streamsize>(i == 2 ? bytes.size() - 2 * third : third));
      // Without the flush the stream could keep the piece in its buffer, and the watcher would see
      // no write.
      out.flush();
      // The pause of 1.2 seconds is shorter than the three quiet seconds the watcher waits for, so
      // each piece starts the wait anew.
      if (i < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      // Still written to: nothing is handed over yet.
      EXPECT_TRUE(log_->payloads("auto-import-found").empty());
    }
  }
  ASSERT_TRUE(eventually([&] { return !log_->payloads("auto-import-found").empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a further sweep finds nothing
  auto found = log_->payloads("auto-import-found");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["new"].size(), 1u);
  EXPECT_EQ(found[0]["new"][0]["name"], "Mitosis and Meiosis review.docx");
  ASSERT_EQ(auto_import_load_found().size(), 1u);
  // The hash of the whole content shows that the file was read after its last piece and not part
  // way.
  EXPECT_EQ(auto_import_load_found()[0].sha256, sha256_hex(bytes));
  EXPECT_EQ(svc_.count("POST", "/documents/auto-import/classify"), 0u);  // a sure local match
}

// The watcher watches the folders whose files the scan could admit, no others: not hidden,
// excluded or project folders and nothing more than four levels down, also for folders made
// while it runs.
TEST_F(WatchTest, WatchesOnlyTheFoldersTheScanEnters) {
  const fs::path w = root_ / "watched";
  // Counting from the watched folder, d is the fourth level and e the fifth, so e is the first one
  // too deep. The others stand for excluded, hidden and project folders; "Build" has a capital to
  // check that case does not matter.
  for (const char* d :
       {"a/b/c/d/e", "node_modules/pkg", ".cache/x", "proj/src", "notes", "Build", "~$lock"})
    fs::create_directories(w / d);
  // This file is what makes proj a project folder, so it has to be there before the scan.
  std::ofstream(w / "proj" / "package.json") << "{}";
  // Read before the watcher starts, so that watches held elsewhere in the process are left out of
  // the comparison.
  const auto others = watched_inodes();
  ASSERT_FALSE(cmdtest::call("auto_import_watch_set",
                             {{"enabled", true}, {"folders", {w.string()}}, {"autoAdd", false}})
                   .is_error());
  // A noted run means the first scan is over, so the set of watches can be compared at once.
  ASSERT_TRUE(eventually([] { return auto_import_load_settings().lastMs > 0; }));
  std::set<ino_t> want;
  // The empty entry is the watched folder itself.
  for (const char* d : {"", "a", "a/b", "a/b/c", "a/b/c/d", "notes"}) want.insert(inode_of(w / d));
  EXPECT_EQ(watched_inodes(others), want);

  // Made in one go, so node_modules may exist before "week 2" is watched. The new folder has to be
  // added and the excluded one inside it still left out.
  fs::create_directories(w / "notes" / "week 2" / "node_modules");
  want.insert(inode_of(w / "notes" / "week 2"));
  EXPECT_TRUE(eventually([&] { return watched_inodes(others) == want; }));
}

// At the limit of watches the watcher says so once, with the number of folders left out, and
// goes on with the folders it watches.
TEST_F(WatchTest, AtTheWatchLimitItSaysSoOnceAndKeepsWatching) {
  // Its destructor lifts the limit on every way out, including a failed ASSERT, so later tests do
  // not run under it.
  struct Unlimit {
    ~Unlimit() { control::set_watch_limit(std::nullopt); }
  } unlimit;
  // There are six folders: the watched one, a, b, c, d and notes. With 3 watches, 3 are left out,
  // the number the message has to give.
  control::set_watch_limit(3);
  const fs::path w = root_ / "watched";
  for (const char* d : {"a/b/c/d", "notes"}) fs::create_directories(w / d);
  const auto others = watched_inodes();
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(cmdtest::call("auto_import_watch_set",
                             {{"enabled", true}, {"folders", {w.string()}}, {"autoAdd", false}},
                             log_)
                   .is_error());
  // The results are kept and asserted after the capture has ended. An ASSERT that returned here
  // would leave stderr captured for the tests that follow.
  bool scanned = eventually([] { return auto_import_load_settings().lastMs > 0; });
  fs::create_directories(w / "later");  // over the limit too, but said already
  std::string noise;
  for (unsigned x = 3; noise.size() < 4000; x = x * 1103515245u + 12345u)
    noise += static_cast<char>('a' + (x >> 16) % 26);
  // Written straight into the watched folder, which has to be among the three that got a watch for
  // the file to be found.
  bool wrote =
      testutil::write_docx(w / "Mitosis and Meiosis review.docx", {"Mitosis and Meiosis", noise});
  bool found = eventually([&] { return !log_->payloads("auto-import-found").empty(); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(scanned && wrote && found) << err;
  const std::string said =
      "[auto-import] the system's limit of watched folders is reached; new files in 3 folders "
      "will be found on the next scan\n";
  auto at = err.find(said);
  ASSERT_NE(at, std::string::npos) << err;
  // Looks on from the end of the first message, so the folder "later" must not have caused a
  // second one.
  EXPECT_EQ(err.find("limit of watched folders", at + said.size()), std::string::npos) << err;
  EXPECT_EQ(watched_inodes(others).size(), 3u);
}

TEST_F(WatchTest, OneWatcherPerFolderListAndRestartAfterItsEnd) {
  fs::path watched = root_ / "w";
  fs::create_directories(watched);
  // Other parts of the process may hold inotify descriptors, so the test counts from here and not
  // from zero.
  const int before = inotify_descriptors();
  Json args = {{"enabled", true}, {"folders", {watched.string()}}, {"autoAdd", false}};
  ASSERT_FALSE(cmdtest::call("auto_import_watch_set", args).is_error());
  ASSERT_TRUE(eventually([&] { return inotify_descriptors() == before + 1; }));
  // Same folders with another autoAdd: the setting changes and the running watcher is kept.
  args["autoAdd"] = true;
  auto again = cmdtest::call("auto_import_watch_set", args);
  EXPECT_EQ(again.json()["running"], true);
  EXPECT_EQ(again.json()["autoAdd"], true);
  // Gives a wrongly started second watcher time to show before the counts are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(auto_import_watcher_threads(), 1);
  EXPECT_EQ(inotify_descriptors(), before + 1);

  // The descriptor ends under the watcher: it no longer shows as running, and the same folders
  // start it again.
  control::break_watch();
  ASSERT_TRUE(eventually([] { return auto_import_watcher_threads() == 0; }));
  EXPECT_EQ(cmdtest::call("auto_import_watch_get", Json::object()).json()["running"], false);
  // No copy is given, so this just starts the watcher again from the saved settings.
  auto resumed = cmdtest::call("auto_import_watch_resume", Json::object());
  EXPECT_EQ(resumed.json()["running"], true);
  EXPECT_TRUE(eventually([] { return auto_import_watcher_threads() == 1; }));

  // Switching off stops it and reports the switch.
  auto off = cmdtest::call("auto_import_watch_set",
                           {{"enabled", false}, {"folders", Json::array()}, {"autoAdd", false}});
  EXPECT_EQ(off.json()["running"], false);
  EXPECT_TRUE(eventually([] { return auto_import_watcher_threads() == 0; }));
  // Two events from three calls: switching on and switching off. The call in between changed
  // autoAdd alone and reported nothing.
  EXPECT_TRUE(eventually([&] { return svc_.count("POST", "/documents/auto-import/events") == 2; }));
  // A copy that is not four texts is refused before anything happens.
  EXPECT_TRUE(cmdtest::call("auto_import_watch_resume", {{"copy", {{"title", "t"}}}}).is_error());
  // Four texts in an array are taken by position, so "d" is bodyMany.
  EXPECT_FALSE(
      cmdtest::call("auto_import_watch_resume", {{"copy", {"a", "b", "c", "d"}}}).is_error());
  EXPECT_EQ(notification_copy()->bodyMany, "d");
}

}  // namespace
}  // namespace orvanta::auto_import
