/*
 * Tests the byte functions on real files in a temporary tree and on a fake HTTP service. The
 * fixture turns the XDG variables towards that tree, so the data and Downloads directories are
 * both found inside it. Error texts are compared word for word, so a change of wording has to be
 * made here too. Order matters within a test, because names taken or figures cached by earlier
 * steps decide the later results.
 */
#include "app/library/cached_bytes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "app/core/base64.h"
#include "app/core/path_guard.h"
#include "app/library/file_names.h"
#include "app/library/transfer.h"
#include "testing/app/db_fixture.h"
#include "testing/fake_service/fake_service.h"

namespace orvanta::library {
namespace {
namespace fs = std::filesystem;
using testing::FakeService;
using testing::Reply;

// The eight signature bytes and five more make 13. That is one over a multiple of three, so the
// base64 form ends in padding, which a case below cuts off.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest!";

// A data directory of its own (XDG_DATA_HOME), a config with a Downloads entry, and a scope.
class BytesTest : public testutil::DbTest {
 protected:
  void SetUp() override {
    // Has to run first, as the paths below are built on root_.
    DbTest::SetUp();
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "cfg").c_str(), 1);
    fs::create_directories(root_ / "data" / "com.orvanta.desktop");
    fs::create_directories(root_ / "cfg");
    fs::create_directories(root_ / "dl");
    std::ofstream(root_ / "cfg" / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"" << (root_ / "dl").string() << "\"\n";
  }
  // The variables belong to the whole process and would otherwise carry over into later tests.
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    DbTest::TearDown();
  }
  fs::path data() { return root_ / "data" / "com.orvanta.desktop"; }
  void write(const fs::path& p, const std::string& s) {
    // An ofstream does not create missing directories.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
  }
};

TEST_F(BytesTest, SaveImageFileNamesNeverReplaceAFile) {
  std::string b64 = base64_encode(kPng);
  struct Case {
    const char* name;
    // The cases share one directory and run in order, so each number depends on the names taken
    // before it: "chart.PNG" gets (1) only because "chart.png" came first.
    const char* file;
  } cases[] = {{"chart.png", "chart.png"},
               {"chart.PNG", "chart (1).png"},
               {" chart ", "chart (2).png"},
               {"chart.Png", "chart.Png.png"},
               {"", "graph.png"},
               {".png", "graph (1).png"},
               {"essay", "graph (2).png"},
               {"a/b", "a_b.png"}};
  for (const auto& c : cases) {
    // Only "a/b" starts with an "a", so that case covers the data URL form and the others plain
    // base64.
    auto r = save_image_file(c.name[0] == 'a' ? "data:image/png;base64," + b64 : b64, c.name);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(fs::path(*r).filename(), c.file) << c.name;
  }
  std::ifstream in(root_ / "dl" / "chart.png", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, kPng);

  struct Bad {
    std::string data;
    const char* error;
  } bad[] = {{"DATA:image/png;base64," + b64, "bad image data: Invalid symbol 58, offset 4."},
             {base64_encode("\xFF\xD8\xFFjpeg-data"), "not a PNG"},
             {b64.substr(0, b64.find('=')), "bad image data: Invalid padding"}};
  for (const auto& b : bad) {
    auto r = save_image_file(b.data, "x");
    ASSERT_FALSE(r) << b.data;
    EXPECT_EQ(r.error(), b.error);
  }
  // Without this file there is no Downloads entry to find, and both savers fail although their
  // input is good.
  fs::remove(root_ / "cfg" / "user-dirs.dirs");
  EXPECT_EQ(save_image_file(b64, "x").error(), "unknown path");
  EXPECT_EQ(save_download("x", "y").error(), "unknown path");
}

TEST_F(BytesTest, SaveDownloadWritesTheSanitisedNameAndReplaces) {
  ASSERT_TRUE(save_download("report.txt", "one"));
  auto r = save_download("report.txt", "two");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (root_ / "dl" / "report.txt").string());
  std::ifstream in(*r);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "two");
  // Whatever name the climbing path turns into, the file has to land directly in the Downloads
  // directory.
  auto odd = save_download("../../etc/passwd", "z");
  ASSERT_TRUE(odd);
  EXPECT_EQ(fs::path(*odd).parent_path(), root_ / "dl");
}

TEST_F(BytesTest, CachedBytesStayInsideTheDataDirectory) {
  write(data() / "files" / "a.bin", "hello");
  write(data() / "empty", "");
  // This sibling's name starts with the data directory's full name, so a plain comparison of text
  // prefixes would let it in.
  write(root_ / "data" / "com.orvanta.desktopX" / "sib", "no");
  write(root_ / "outside.txt", "secret");
  // The link lies inside the data directory but its target does not, and the target is what
  // counts.
  fs::create_symlink(root_ / "outside.txt", data() / "link");
  // Marks the outside file as opened by the user, which read_cached_bytes must ignore and
  // read_cached_range must accept.
  remember_opened_files({root_ / "outside.txt"});
  std::string via_parent = (data() / "files" / ".." / "files" / "a.bin").string();
  EXPECT_EQ(*read_cached_bytes(via_parent), base64_encode("hello"));
  EXPECT_EQ(*read_cached_bytes((data() / "empty").string()), "");
  const char* refused = "refused: path is outside the app data directory";
  EXPECT_EQ(read_cached_bytes((data() / "link").string()).error(), refused);
  EXPECT_EQ(read_cached_bytes((root_ / "data" / "com.orvanta.desktopX" / "sib").string()).error(),
            refused);
  EXPECT_EQ(read_cached_bytes((root_ / "outside.txt").string()).error(), refused);
  EXPECT_EQ(read_cached_bytes((data() / "nope").string()).error(),
            "No such file or directory (os error 2)");

  // The range reader also admits the files the app was opened with.
  auto opened = read_cached_range((root_ / "outside.txt").string(), 0, 3);
  ASSERT_TRUE(opened) << opened.error();
  // The data starts after the 8 bytes of the size header.
  EXPECT_EQ(std::string(opened->begin() + 8, opened->end()), "sec");
  struct Case {
    std::uint64_t start, len;
    const char* data;
  } cases[] = {{0, 0, ""}, {1, 3, "ell"}, {3, 100, "lo"},
               {5, 1, ""}, {99, 1, ""},   {0, 100000000, "hello"}};
  for (const auto& c : cases) {
    auto r = read_cached_range((data() / "files" / "a.bin").string(), c.start, c.len);
    ASSERT_TRUE(r);
    // The header's lowest byte is the file size, 5, even where no data follows.
    EXPECT_EQ((*r)[0], 5);
    EXPECT_EQ(std::string(r->begin() + 8, r->end()), c.data) << c.start;
  }
  EXPECT_EQ(read_cached_range((data() / "link2").string(), 0, 1).error(),
            "No such file or directory (os error 2)");
}

TEST_F(BytesTest, FiguresAndRemoteBytes) {
  FakeService svc;
  svc.on("GET", "/fig", Reply::text(200, kPng, "image/png"));
  svc.on("GET", "/missing", Reply::text(404, "no"));
  svc.on("GET", "/empty", Reply::empty(204));
  auto f = cache_figure(svc.base_url() + "/fig", "../../key/with/slashes");
  ASSERT_TRUE(f) << f.error();
  fs::path p(*f);
  EXPECT_EQ(p.parent_path().filename(), "figures");
  // 64 hex digits of the hash and the five characters of ".webp".
  EXPECT_EQ(p.filename().string().size(), 64u + 5u);
  EXPECT_EQ(p.extension(), ".webp");
  EXPECT_FALSE(fs::exists(fs::path(p).replace_extension("part")));
  // Cached: served with no URL, and the UI's other URL is not looked at.
  EXPECT_EQ(*cache_figure("", "../../key/with/slashes"), *f);
  // This URL would answer 404, so getting the same path back shows that no request was made.
  EXPECT_EQ(*cache_figure(svc.base_url() + "/missing", "../../key/with/slashes"), *f);
  EXPECT_EQ(svc.count("GET", "/fig"), 1u);
  // A key that differs only in case is another figure with a file of its own.
  EXPECT_NE(*cache_figure(svc.base_url() + "/fig", "../../KEY/with/slashes"), *f);
  EXPECT_EQ(cache_figure("", "other").error(), "figure not cached (offline)");
  EXPECT_EQ(cache_figure(svc.base_url() + "/missing", "other").error(),
            "figure download failed (404)");
  EXPECT_EQ(cache_figure("file:///etc/passwd", "other").error(),
            "only http and https URLs can be fetched");

  EXPECT_EQ(*fetch_bytes(svc.base_url() + "/fig"), base64_encode(kPng));
  // 204 lies within the accepted 200 to 299, so an empty body is a success.
  EXPECT_EQ(*fetch_bytes(svc.base_url() + "/empty"), "");
  EXPECT_EQ(fetch_bytes(svc.base_url() + "/missing").error(), "fetch failed (404)");
  // The last request for this path came from fetch_bytes, and it carried no authorization value.
  EXPECT_EQ(svc.last("GET", "/fig").header("authorization"), "");
  EXPECT_FALSE(fetch_bytes("ftp://127.0.0.1/x"));
}

}  // namespace
}  // namespace orvanta::library
