/*
 * Runs the list, dismiss and add commands against a scripted service and real files under the
 * fixture's root, then checks both the answer and the stored list. A listing test saves entries,
 * scripts the answers to the report (POST) and the fetch (GET), and calls the command. Listing is
 * not a plain read: it reports entries that have no service id, merges the fetched records and
 * writes the result back, so a second listing starts from the merged list. The device id source is
 * shared by the whole process, so the fixture sets it and clears it around each test.
 */
#include "app/auto_import/found_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/auto_import/records.h"
#include "app/auto_import/settings.h"
#include "app/auto_import/upload.h"
#include "app/core/utf8.h"
#include "app/db/kv.h"
#include "testing/app/command_fixture.h"

namespace orvanta::auto_import {
namespace {

using orvanta::testing::Reply;
namespace fs = std::filesystem;

// An empty sha becomes "sha-" plus the id, so stored("L1", "s1", 50) matches a record whose hash
// is "sha-L1". Passing nullopt as server makes the merge report the entry first. The path is made
// up; a test that needs the file on disk sets its own.
Found stored(const std::string& id, std::optional<std::string> server, std::int64_t ms,
             const std::string& sha = "") {
  Found f;
  f.id = id;
  f.path = "/home/u/" + id + ".pdf";
  f.name = id + ".pdf";
  f.ext = "pdf";
  f.size = 2048;
  f.sha256 = sha.empty() ? "sha-" + id : sha;
  f.courseId = "c";
  f.courseLabel = "C";
  f.moduleId = "m";
  f.moduleTitle = "M";
  f.foundMs = ms;
  f.serverId = std::move(server);
  return f;
}

// Size 9 and module "m2" differ from the 2048 and "m" of stored(), which shows whether a listed
// entry came from the record or from the stored list. The device id equals the fixture's, so the
// source and the locator decide whether the record may be taken back. The fields left out here are
// optional and read as their defaults.
Json record(const std::string& id, const std::string& sha, const std::string& source = "mobile",
            const std::string& locator = "") {
  return {{"id", id},         {"sha256", sha},       {"name", id + ".pdf"}, {"moduleId", "m2"},
          {"source", source}, {"deviceId", "dev-1"}, {"locator", locator},  {"size", 9}};
}

// Sets up two files with the same bytes, one inside the watched folder and one outside it, so that
// a record's locator is told apart by place alone and not by content.
class FoundCommands : public cmdtest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Binding the commands installs the real device id; the test's own goes in after it.
    ensure_commands_bound();
    set_device_id_source([] { return "dev-1"; });
    fs::create_directories(root_ / "watched");
    fs::create_directories(root_ / "elsewhere");
    // 2048 bytes is above the 1024 below which a locator's file is refused.
    file_ = std::string(2048, 'q');
    // The stream is a temporary, so it is closed, and its bytes written out, at the end of the
    // statement, before a command reads the file.
    std::ofstream(root_ / "watched" / "notes.pdf", std::ios::binary) << file_;
    std::ofstream(root_ / "elsewhere" / "notes.pdf", std::ios::binary) << file_;
    ASSERT_TRUE(auto_import_save_settings({true, {(root_ / "watched").string()}, false, 0}));
  }
  // The source outlives the test unless it is cleared; with nullptr the device id reads as an
  // empty string.
  void TearDown() override {
    set_device_id_source(nullptr);
    ServiceTest::TearDown();
  }
  // Runs the whole merge, write-back included, so stored_ids() called afterwards shows what the
  // merge left. A failed call is recorded by EXPECT and gives an empty vector, since ASSERT cannot
  // be used in a function that returns a value.
  std::vector<std::string> listed_ids() {
    auto r = cmdtest::call("auto_import_found_list", Json::object());
    EXPECT_FALSE(r.is_error()) << r.error_text();
    std::vector<std::string> ids;
    if (!r.is_error())
      for (const auto& e : r.json()) ids.push_back(e["id"].get<std::string>());
    return ids;
  }
  // Reads the stored list directly, in stored order and without a merge.
  std::vector<std::string> stored_ids() {
    std::vector<std::string> ids;
    for (const auto& f : auto_import_load_found()) ids.push_back(f.id);
    return ids;
  }
  std::string file_;
};

TEST_F(FoundCommands, MergeTable) {
  const std::string hx = sha256_hex(file_);
  // Each entry meets a different rule: L1 stays, L2 leaves because the fetched list lacks s2, L3
  // gets s3 from the report, L4 leaves because the answered report lacks its hash, and L5 points
  // at the unreadable record M.
  ASSERT_TRUE(auto_import_save_found({stored("L1", "s1", 50), stored("L2", "s2", 40),
                                      stored("L3", std::nullopt, 60),
                                      stored("L4", std::nullopt, 10), stored("L5", "M", 45)}));
  svc_.on("POST", "/documents/auto-import/found",
          Reply::json(200, {{"items", {{{"sha256", "sha-L3"}, {"id", "s3"}}}}}));
  // A null where a string is expected makes the record unreadable, but its id can still be read.
  // That id protects L5 from pruning, and the record itself is not listed.
  Json bad = record("M", "sha-L5");
  bad["courseId"] = nullptr;
  svc_.on(
      "GET", "/documents/auto-import/found",
      Reply::json(200, {{"items",
                         {record("s1", "sha-L1"), record("s3", "sha-L3"),
                          record("X", hx, "desktop", (root_ / "watched" / "notes.pdf").string()),
                          record("Y", "hy"),
                          record("Z", hx, "desktop", (root_ / "elsewhere" / "notes.pdf").string()),
                          record("W", "hy"), bad}}}));
  // A record taken back gets the first 16 characters of its hash as its id. It has foundMs 0, as
  // remote entries do, so the stable sort puts it after 60, 50 and 45 and ahead of the remote
  // ones, which are appended later.
  const std::string x16 = hx.substr(0, 16);
  // Z names the same file outside every watched or stored folder: it is not taken back.
  EXPECT_EQ(listed_ids(),
            (std::vector<std::string>{"L3", "L1", "L5", x16, "srv-Y", "srv-Z", "srv-W"}));
  // The stored list keeps its own order; sorting by foundMs is done on the answer alone.
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"L1", "L3", "L5", x16}));
  auto list = auto_import_load_found();
  EXPECT_EQ(list[1].serverId, "s3");
  EXPECT_EQ(list[3].path, (root_ / "watched" / "notes.pdf").string());
  EXPECT_EQ(list[3].foundMs, 0);
  EXPECT_EQ(list[3].serverId, "X");
  // X is stored by now, so its hash hides both X and Z and index 4 is Y. In the first listing Z
  // still showed, because the set of known hashes is filled before the records are walked; Y and W
  // share a hash and both appear for the same reason.
  auto r = cmdtest::call("auto_import_found_list", Json::object());
  const Json& remote = r.json()[4];
  EXPECT_EQ(remote["path"], "");
  EXPECT_EQ(remote["remote"], true);
  EXPECT_EQ(remote["source"], "mobile");
  EXPECT_EQ(remote["serverId"], "Y");
  EXPECT_EQ(r.json()[0]["remote"], false);
  EXPECT_EQ(r.json()[0]["source"], "desktop");

  // Dismissing a remote entry resolves its id and removes nothing here.
  svc_.on("POST", "/documents/auto-import/found/resolve", Reply::json(200, Json::object()));
  // Removing L3 leaves L1, L5 and the entry taken back from X, hence 3. The answer is the number
  // kept, not the number dismissed.
  EXPECT_EQ(text_of(cmdtest::call("auto_import_found_dismiss", {{"ids", {"srv-X", "L3", "nope"}}})),
            "3");
  // Ids of matched stored entries come first, then the "srv-" ids with the prefix cut off.
  EXPECT_EQ(svc_.last("POST", "/documents/auto-import/found/resolve").json(),
            Json::parse(R"({"ids":["s3","X"],"status":"dismissed"})"));
  // The dismissed list holds hashes, and just the stored match adds one.
  EXPECT_EQ(auto_import_load_dismissed(), (std::vector<std::string>{"sha-L3"}));
  svc_.clear_requests();
  // An id that matches nothing and lacks the "srv-" prefix leaves nothing to resolve, so no
  // request is sent.
  EXPECT_EQ(text_of(cmdtest::call("auto_import_found_dismiss", {{"ids", {"nope"}}})), "3");
  EXPECT_EQ(svc_.count("POST", "/documents/auto-import/found/resolve"), 0u);
}

// An entry may leave only on a usable answer. A failed report keeps L3, an answer without an items
// array prunes nothing, and one unreadable record without an id stops pruning altogether, since it
// could be any entry's record. The last case is the contrast: the report succeeds without L3's
// hash, so L3 goes.
TEST_F(FoundCommands, AFailedOrEmptyFetchRemovesNothing) {
  const std::vector<std::string> all{"L1", "L2", "L3"};
  struct Case {
    const char* what;
    Reply report;
    Reply list;
    std::vector<std::string> kept;
  } cases[] = {
      {"offline", Reply::json(503, Json::object()), Reply::json(503, Json::object()), all},
      {"no items", Reply::json(503, Json::object()), Reply::json(200, Json::object()), all},
      {"items null", Reply::json(503, Json::object()), Reply::json(200, {{"items", nullptr}}), all},
      {"record without id", Reply::json(503, Json::object()),
       Reply::json(200, {{"items", {{{"sha256", "x"}}}}}), all},
      {"report without the hash",
       Reply::json(200, {{"items", Json::array()}}),
       Reply::json(200, {{"items", {record("s1", "sha-L1"), record("s2", "sha-L2")}}}),
       {"L1", "L2"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The merge writes back, so each case needs the list saved afresh.
    ASSERT_TRUE(auto_import_save_found(
        {stored("L1", "s1", 1), stored("L2", "s2", 3), stored("L3", std::nullopt, 2)}));
    svc_.on("POST", "/documents/auto-import/found", c.report);
    svc_.on("GET", "/documents/auto-import/found", c.list);
    auto ids = listed_ids();
    EXPECT_EQ(stored_ids(), c.kept);
    // With all three kept, the answer is ordered by foundMs 3, 2, 1.
    if (c.kept == all) {
      EXPECT_EQ(ids, (std::vector<std::string>{"L2", "L3", "L1"}));
    }
  }
  svc_.clear_routes();
  ASSERT_TRUE(auto_import_save_found({}));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{});
}

// A is on disk, B is not, and "srv-Q" is no stored id, so it is passed over. One upload starts,
// yet both A and B leave the list and C stays.
TEST_F(FoundCommands, AddStartsUploadsOfTheFilesStillThere) {
  Found here = stored("A", "sa", 1, sha256_hex(file_));
  here.path = (root_ / "watched" / "notes.pdf").string();
  ASSERT_TRUE(auto_import_save_found({here, stored("B", std::nullopt, 2), stored("C", "sc", 3)}));
  svc_.on("POST", "/documents", Reply::json(409, {{"error", {{"code", "duplicate_document"}}}}));
  auto events = std::make_shared<cmdtest::EventLog>();
  auto r = cmdtest::call("auto_import_found_add",
                         {{"items",
                           {{{"id", "A"}, {"moduleId", "m9"}},
                            {{"id", "B"}, {"moduleId", "m"}},
                            {{"id", "srv-Q"}, {"moduleId", "m"}}}},
                          {"language", nullptr}},
                         events);
  EXPECT_EQ(text_of(r), "1");
  EXPECT_EQ(stored_ids(), std::vector<std::string>{"C"});
  // The command can answer before the upload is over. The first loop waits for an upload event and
  // the second for the uploads to end; each gives up after 3000 rounds of 10 ms, about 30 seconds.
  for (int i = 0; i < 3000 && events->payloads("auto-import-upload").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int i = 0; i < 3000 && auto_import_uploading(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The module sent with the command replaces the "m" stored in the entry.
  EXPECT_EQ(svc_.last("POST", "/documents").json()["moduleId"], "m9");
  EXPECT_EQ(
      text_of(cmdtest::call("auto_import_found_add", {{"items", {{{"id", 5}}}}})),
      "error: invalid args `items` for command `auto_import_found_add`: invalid type: integer "
      "`5`, expected a string");
}

// A found file whose name is not UTF-8: the list gives the text that names its bytes, keeps them
// through the list's write-back, and the add uploads the file itself.
TEST_F(FoundCommands, ANonUtf8NameIsListedAsTextAndUploadedFromItsBytes) {
  // The byte FE cannot occur in UTF-8. The added "odd" gives the file a hash of its own, apart
  // from notes.pdf.
  const fs::path odd = root_ / "watched" / "week \xFE notes.pdf";
  std::ofstream(odd, std::ios::binary) << file_ << "odd";
  Found f = stored("A", "sa", 1, sha256_hex(file_ + "odd"));
  f.path = path_text(odd);
  f.pathBytes = path_bytes_beside_text(odd.native());
  ASSERT_TRUE(auto_import_save_found({f}));
  // The record has the entry's id and hash, so the merge neither prunes A nor lists a remote copy.
  svc_.on("GET", "/documents/auto-import/found",
          Reply::json(200, {{"items", {record("sa", f.sha256)}}}));
  auto listed = cmdtest::call("auto_import_found_list", Json::object());
  ASSERT_FALSE(listed.is_error()) << listed.error_text();
  ASSERT_EQ(listed.json().size(), 1u);
  EXPECT_EQ(path_from_ui_text(listed.json()[0]["path"].get<std::string>()), odd.native());
  EXPECT_FALSE(listed.json()[0].contains("pathBytes"));
  ASSERT_EQ(auto_import_load_found(), std::vector<Found>{f});

  svc_.on("POST", "/documents",
          Reply::json(200, {{"id", "d1"},
                            {"upload", {{"method", "PUT"}, {"url", svc_.base_url() + "/store"}}}}));
  svc_.on("PUT", "/store", Reply::empty(200));
  svc_.on("POST", "/documents/d1/complete", Reply::json(200, Json::object()));
  svc_.on("POST", "/documents/auto-import/announce", Reply::json(200, Json::object()));
  EXPECT_EQ(text_of(cmdtest::call("auto_import_found_add",
                                  {{"items", {{{"id", "A"}, {"moduleId", "m"}}}}})),
            "1");
  for (int i = 0; i < 3000 && svc_.count("PUT", "/store") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int i = 0; i < 3000 && auto_import_uploading(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The body can match only if the file was opened by its real bytes, not by its display text.
  EXPECT_EQ(svc_.last("PUT", "/store").body, file_ + "odd");
  // Stored bytes that do not decode read as an entry of display text only.
  auto text = encode_found_list({f});
  // 13 is the length of the searched text, so the position is that of the first encoded character.
  auto at = text.find("\"pathBytes\":\"") + 13;
  text.replace(at, 1, "*");
  auto back = decode_found_list(text);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].pathBytes, std::nullopt);
  EXPECT_EQ(back[0].path, f.path);
}

// A found file is reported under a locator that names its own bytes, and the service's record of
// it, lost from the list here, takes that very file back, whatever its name. A UTF-8 name's
// locator is its path as it stands, as it always was; the U+FFFD text an older build reported for
// a name that is not UTF-8 names no file, so its record stays remote.
TEST_F(FoundCommands, EachFileIsTakenBackFromTheLocatorItWasReportedUnder) {
  struct Case {
    const char* what;
    const char* name;
    bool older_build;
  } cases[] = {
      {"UTF-8", "cells.pdf", false},
      {"UTF-8 holding an escape character", "tag \xEE\xBE\x80.pdf", false},
      {"not UTF-8", "week \xE9.pdf", false},
      {"not UTF-8, the other byte", "week \xE8.pdf", false},
      {"not UTF-8, reported by an older build", "week \xE7.pdf", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = root_ / "watched" / c.name;
    // The counter makes each content, and so each hash, different; no case can be satisfied by a
    // file from an earlier one.
    const std::string content = file_ + std::to_string(n++);
    std::ofstream(file, std::ios::binary) << content;
    Found f = stored("L", std::nullopt, 5, sha256_hex(content));
    // The merge derives the same id from the hash, so the entry taken back can be compared with f
    // as a whole.
    f.id = f.sha256.substr(0, 16);
    f.path = path_text(file);
    f.pathBytes = path_bytes_beside_text(file.native());
    ASSERT_TRUE(auto_import_save_found({f}));
    const bool utf8 = is_valid_utf8(file.native());
    const std::string locator = utf8 ? file.native() : path_ui_text(file.native());
    // Reported as "r1", then listed by the service only as "r2" (this device's record of the
    // same file): the entry of "r1" leaves the list and "r2" comes back from its locator.
    svc_.on("POST", "/documents/auto-import/found",
            Reply::json(200, {{"items", {{{"sha256", f.sha256}, {"id", "r1"}}}}}));
    svc_.on("GET", "/documents/auto-import/found",
            Reply::json(200, {{"items",
                               {record("r2", f.sha256, "desktop",
                                       c.older_build ? utf8_lossy(file.native()) : locator)}}}));
    svc_.clear_requests();
    auto listed = cmdtest::call("auto_import_found_list", Json::object());
    ASSERT_FALSE(listed.is_error()) << listed.error_text();
    EXPECT_EQ(svc_.last("POST", "/documents/auto-import/found").json()["items"][0]["locator"],
              locator);
    ASSERT_EQ(listed.json().size(), 1u);
    const Json& e = listed.json()[0];
    // The replaced bytes cannot be recovered from the locator, so r2 stays remote and nothing is
    // stored.
    if (c.older_build) {
      EXPECT_EQ(e["id"], "srv-r2");
      EXPECT_EQ(e["remote"], true);
      EXPECT_EQ(auto_import_load_found(), std::vector<Found>{});
      continue;
    }
    EXPECT_EQ(e["remote"], false);
    EXPECT_EQ(path_from_ui_text(e["path"].get<std::string>()), file.native());
    // The hash, id, path and path bytes must equal the lost entry's; the other fields come from
    // record(), and those it leaves out are empty.
    Found back = f;
    back.serverId = "r2";
    back.foundMs = 0;
    back.name = "r2.pdf";
    back.size = 9;
    back.moduleId = "m2";
    back.courseId = back.courseLabel = back.moduleTitle = "";
    back.ext = "";
    EXPECT_EQ(auto_import_load_found(), std::vector<Found>{back});
  }
}

}  // namespace
}  // namespace orvanta::auto_import
