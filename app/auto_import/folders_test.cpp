/*
 * Runs the folder commands against a scripted platform and a temporary data root, then checks the
 * answers, the store's exact bytes and the status list. The fixture installs the script before
 * each test and takes it out afterwards; a test queues one answer per pick and can read back which
 * start folder the picker was given. One test follows folders through picking, listing, scanning
 * and removal, and the last feeds the decoder, encoder and naming function directly.
 */
#include "app/auto_import/folders.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <map>

#include "app/core/paths.h"
#include "app/core/utf8.h"
#include "testing/app/command_fixture.h"

namespace orvanta::auto_import {
namespace {

namespace fs = std::filesystem;

// The desktop's folders and the user's answers to the picker, as a test scripts them.
class ScriptedFolders final : public FolderPlatform {
 public:
  std::map<FolderKind, fs::path> dirs;
  std::deque<Result<std::optional<fs::path>>> answers;
  // One entry per picker call, in call order, so an index here is the number of the pick.
  std::vector<std::optional<fs::path>> starts;
  std::optional<fs::path> special_dir(FolderKind k) override {
    auto it = dirs.find(k);
    if (it == dirs.end()) return std::nullopt;
    return it->second;
  }
  Result<std::optional<fs::path>> pick_folder(const std::optional<fs::path>& start) override {
    starts.push_back(start);
    // An answer must be queued before each call, since front() on an empty deque is undefined.
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
};

class FolderPicking : public cmdtest::ServiceTest {
 protected:
  // The base set-up runs first because the folders are created under root_. No documents directory
  // is scripted, which is the case of a desktop that names none.
  void SetUp() override {
    ServiceTest::SetUp();
    for (const char* d : {"Downloads", "Desktop", "c1", "c2", "c3"})
      fs::create_directories(root_ / d);
    folders_->dirs = {{FolderKind::Downloads, root_ / "Downloads"},
                      {FolderKind::Desktop, root_ / "Desktop"}};
    set_folder_platform(folders_);
  }
  void TearDown() override {
    // Null brings back the desktop's own platform, so the script does not leak into later tests.
    set_folder_platform(nullptr);
    ServiceTest::TearDown();
  }
  std::string pick(const char* kind, Result<std::optional<fs::path>> answer) {
    folders_->answers.push_back(std::move(answer));
    return text_of(cmdtest::call("auto_import_pick_folder", {{"kind", kind}}));
  }
  // The path goes in without JSON escaping, so this suits only paths free of quotes, backslashes
  // and control characters.
  std::string status(const char* kind, const fs::path& p, const char* name, bool exists = true) {
    return fmt::format(
        R"({{"kind":"{}","path":"{}","name":"{}","exists":{},"granted":true,"needsPicker":false}})",
        kind, p.string(), name, exists ? "true" : "false");
  }
  // The same status as the command's answer shows it (keys sorted).
  std::string answer(const char* kind, const fs::path& p, const char* name) {
    return Json::parse(status(kind, p, name)).dump();
  }
  // Shared with the installed platform: answers queued here after SetUp are the ones the command
  // receives.
  std::shared_ptr<ScriptedFolders> folders_ = std::make_shared<ScriptedFolders>();
};

// Seven picks in a row on one store. The first stores Downloads, the next three add c1, c2 and c3
// as custom, the fifth moves c1 to the end, and the last two, a cancel and an error, change
// nothing.
TEST_F(FolderPicking, ScriptedPicksLeaveTheExpectedStore) {
  const fs::path dl = root_ / "Downloads";
  EXPECT_EQ(pick("downloads", std::optional<fs::path>(dl)), answer("downloads", dl, "Downloads"));
  EXPECT_EQ(pick("downloads", std::optional<fs::path>(root_ / "c1")),
            answer("custom", root_ / "c1", "c1"));
  // The capital letter makes this an unknown kind, hence a custom pick; starts[2] below is none
  // for the same reason.
  EXPECT_EQ(pick("Downloads", std::optional<fs::path>(root_ / "c2")),
            answer("custom", root_ / "c2", "c2"));
  // The desktop names no documents folder: the pick is kept as a custom folder, so it is listed.
  EXPECT_EQ(pick("documents", std::optional<fs::path>(root_ / "c3")),
            answer("custom", root_ / "c3", "c3"));
  EXPECT_EQ(pick("custom", std::optional<fs::path>(root_ / "c1")),
            answer("custom", root_ / "c1", "c1"));
  EXPECT_EQ(pick("desktop", std::optional<fs::path>()), "null");
  EXPECT_EQ(pick("desktop", Err("the chosen item is not a local file")),
            "error: the chosen item is not a local file");
  ASSERT_EQ(folders_->starts.size(), 7u);
  EXPECT_EQ(folders_->starts[0], dl);
  EXPECT_EQ(folders_->starts[2], std::nullopt);
  EXPECT_EQ(folders_->starts[5], root_ / "Desktop");

  const fs::path file = root_ / "auto_import_folders.json";
  auto bytes = read_file(file);
  ASSERT_TRUE(bytes);
  // Byte for byte, the order is Downloads, c2, c3, c1: picking c1 outside Downloads did not
  // displace the Downloads entry, and picking it again moved it last.
  EXPECT_EQ(*bytes, fmt::format(R"({{
  "folders": [
    {{
      "kind": "downloads",
      "path": "{}"
    }},
    {{
      "kind": "custom",
      "path": "{}"
    }},
    {{
      "kind": "custom",
      "path": "{}"
    }},
    {{
      "kind": "custom",
      "path": "{}"
    }}
  ]
}})",
                                dl.string(), (root_ / "c2").string(), (root_ / "c3").string(),
                                (root_ / "c1").string()));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The permission bits allow the owner alone to read and write, and the temporary file is gone
  // after the rename.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(file.string() + ".part"));

  // The status list: the resolver's special folders, then the custom entries in store order.
  fs::remove_all(root_ / "c2");
  // c2 has just been deleted from disk but not from the store, so it stays listed with "exists"
  // false.
  auto list = auto_import_folder_statuses();
  std::vector<std::string> shown;
  for (const auto& s : list) shown.push_back(folder_status_json(s).dump());
  // Desktop appears although no pick stored it, because special folders come from the platform and
  // not from the file.
  EXPECT_EQ(shown, (std::vector<std::string>{status("downloads", dl, "Downloads"),
                                             status("desktop", root_ / "Desktop", "Desktop"),
                                             status("custom", root_ / "c2", "c2", false),
                                             status("custom", root_ / "c3", "c3"),
                                             status("custom", root_ / "c1", "c1")}));
}

// Two folders whose names differ only in a byte that is not UTF-8: each is picked, listed,
// scanned and removed as itself, by the text the UI was given for it.
TEST_F(FolderPicking, FoldersWhoseNamesAreNotUtf8KeepTheirOwnBytes) {
  svc_.on("POST", "/documents/auto-import/events",
          orvanta::testing::Reply::json(200, Json::object()));
  // \xE9 and \xE8 each begin a multi-byte sequence that nothing completes, so neither name is
  // valid UTF-8.
  const fs::path dirs[] = {root_ / "Notes \xE9", root_ / "Notes \xE8"};
  for (int i = 0; i < 2; ++i) {
    fs::create_directories(dirs[i] / "week");
    // The files sit one level down, so the scan must descend to find them. Their contents differ
    // in length or letter: 2000 times "a" in the first folder, 2001 times "a" and 2001 times "b"
    // in the second.
    for (int f = 0; f <= i; ++f)  // one study file in the first, two in the second
      std::ofstream(dirs[i] / "week" / fmt::format("lecture {}.pdf", f), std::ios::binary)
          << std::string(2000 + i, 'a' + f);
  }
  std::string shown[2];
  for (int i = 0; i < 2; ++i) {
    auto picked = Json::parse(pick("custom", std::optional<fs::path>(dirs[i])));
    shown[i] = picked["path"].get<std::string>();
    // The text shown must lead back to the exact bytes, for the full path and for the name alone.
    EXPECT_EQ(path_from_ui_text(shown[i]), dirs[i].native());
    EXPECT_EQ(path_from_ui_text(picked["name"].get<std::string>()), dirs[i].filename().native());
    EXPECT_EQ(picked["exists"], true);
  }
  // A plain replacement of the bad byte would make both texts equal, and a later scan or removal
  // could not tell the folders apart.
  ASSERT_NE(shown[0], shown[1]);

  auto listed = cmdtest::call("auto_import_folders", Json::object());
  ASSERT_FALSE(listed.is_error()) << listed.error_text();
  std::vector<std::string> custom;
  for (const auto& f : listed.json())
    if (f["kind"] == "custom") {
      custom.push_back(f["path"].get<std::string>());
      EXPECT_EQ(f["exists"], true) << f.dump();
    }
  EXPECT_EQ(custom, (std::vector<std::string>{shown[0], shown[1]}));

  auto scan = [&](const std::string& folder) {
    auto r = cmdtest::call("auto_import_scan", {{"folders", {folder}}});
    EXPECT_FALSE(r.is_error()) << r.error_text();
    return r.is_error() ? Json() : r.json();
  };
  for (int i = 0; i < 2; ++i) {
    const Json found = scan(shown[i]);
    // One file for the first folder and two for the second, so a mix-up of the two shows in the
    // count.
    EXPECT_EQ(found["fileCount"], i + 1) << found.dump();
    EXPECT_EQ(found["denied"], Json::array()) << found.dump();
  }

  // Removal goes by the same text the pick returned, and must leave the sibling's entry in place.
  EXPECT_EQ(text_of(cmdtest::call("auto_import_remove_folder", {{"path", shown[0]}})), "null");
  listed = cmdtest::call("auto_import_folders", Json::object());
  custom.clear();
  for (const auto& f : listed.json())
    if (f["kind"] == "custom") custom.push_back(f["path"].get<std::string>());
  EXPECT_EQ(custom, std::vector<std::string>{shown[1]});
  // Removed, the folder is no longer one the scan may read; the other still is.
  EXPECT_EQ(scan(shown[0])["denied"], Json::array({shown[0]}));
  EXPECT_EQ(scan(shown[1])["fileCount"], 2);
}

TEST_F(FolderPicking, StoreWithoutDataRootOrWithUnreadableEntries) {
  // The first four inputs yield no folders: no list, no JSON, text after the document, and a list
  // that is an object. In the fifth, entries with a missing path, an unknown kind or a repeated
  // path are left out, while an unknown field does no harm. A null bookmark reads as none.
  struct Case {
    const char* file;
    std::vector<Saved> folders;
  } cases[] = {
      {"{}", {}},
      {"not json", {}},
      {R"({"folders":[]} x)", {}},
      {R"({"folders":{}})", {}},
      {R"({"folders":[{"kind":"custom","path":"/a"},{"kind":"custom"},{"kind":"other","path":"/b"},)"
       R"({"kind":"custom","path":"/c","path":"/d"},{"kind":"desktop","path":"/e","bookmark":"bm","x":1}]})",
       {{FolderKind::Custom, "/a", std::nullopt}, {FolderKind::Desktop, "/e", "bm"}}},
      {R"({"folders":[{"kind":"custom","path":"/a","bookmark":null}], "more": true})",
       {{FolderKind::Custom, "/a", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(decode_folder_store(c.file).folders, c.folders);
  }
  // An empty list still writes its key, and a bookmark is written only when there is one.
  EXPECT_EQ(encode_folder_store({}), "{\n  \"folders\": []\n}");
  EXPECT_EQ(encode_folder_store({{FolderKind::Desktop, "/e", "bm"}}),
            "{\n  \"folders\": [\n    {\n      \"kind\": \"desktop\",\n      \"path\": \"/e\",\n"
            "      \"bookmark\": \"bm\"\n    }\n  ]\n}");
  EXPECT_EQ(auto_import_folder_name("/a/b/"), "b");
  EXPECT_EQ(auto_import_folder_name("/"), "/");
  EXPECT_EQ(auto_import_folder_name("/a/.."), "/a/..");
}

}  // namespace
}  // namespace orvanta::auto_import
