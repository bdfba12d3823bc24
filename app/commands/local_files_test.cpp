/*
 * Calls serve_local_file directly on files made under a temporary data root and compares status,
 * headers and body, so no webview is involved. A ranged answer holds its bytes in body, while a
 * whole-file answer hands over a descriptor that the test must read or close. Further tests cover
 * the ovfile log, the list of files the application was opened with, and the closing of raster
 * sessions when a page load starts. The opened-file set and pending list last for the whole
 * process and the raster registry is shared, so tests drain or clear them before counting.
 */
#include "app/commands/local_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/commands/opened_files.h"
#include "app/commands/raster_glue.h"
#include "app/core/paths.h"
#include "app/viewer/raster_registry.h"
#include "app/viewer/raster_session.h"
#include "testing/process/process.h"

namespace orvanta {
namespace {
namespace fs = std::filesystem;

// Keeps only event names, in order of arrival. Payload and target are dropped, so emit and emit_to
// leave the same trace, which is enough to count announcements.
class Recorder final : public AppHandle {
 public:
  void emit(std::string_view e, const Json&) override { events.emplace_back(e); }
  void emit_to(std::string_view, std::string_view e, const Json&) override {
    events.emplace_back(e);
  }
  std::vector<std::string> events;
};

// Takes over the descriptor: it reads to the end and closes it, so the caller must not use or
// close it again.
std::string read_fd(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Lookup is by exact, lower-case name. A header that was not sent reads as "" through operator[],
// so a comparison fails instead of throwing. Use count() or the response's own vector where
// absence matters.
std::map<std::string, std::string> headers(const shell::SchemeResponse& r) {
  return {r.headers.begin(), r.headers.end()};
}

// Encodes slashes and nothing else: "/tmp/a.pdf" becomes "%2Ftmp%2Fa.pdf". A percent sign in the
// path would pass through bare, so it suits only the plain names used here.
std::string pct(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (c == '/')
      out += "%2F";
    else
      out += static_cast<char>(c);
  }
  return out;
}

class LocalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = orvanta::testing::make_temp_dir("ov-ovfile");
    ASSERT_FALSE(tmp_.empty());
    setenv("XDG_DATA_HOME", tmp_.c_str(), 1);
    root_ = tmp_ / "com.orvanta.desktop";
    fs::create_directories(root_);
    set_data_root(root_);
    big_ = root_ / "big.pdf";
    std::string data(3000000, '\0');
    // The pattern repeats every 256 bytes, since 7 is odd: 3, 10, 17 and so on. A range that
    // starts one byte early or late therefore gives different content, which a file of equal bytes
    // would hide.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    // The temporary stream closes at the end of the statement, so all 3,000,000 bytes are written
    // before a test asks for them.
    std::ofstream(big_, std::ios::binary) << data;
    content_ = data;
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // The label and the from_main flag come from one argument, so they cannot disagree. An omitted
  // range or origin leaves the header out altogether, which is a different request from one with
  // an empty value.
  shell::SchemeResponse get(const std::string& uri, std::optional<std::string> range = {},
                            std::optional<std::string> origin = {}, bool from_main = true) {
    shell::SchemeRequest r;
    r.webview_label = from_main ? "main" : "other";
    r.method = "GET";
    r.uri = uri;
    if (range) r.headers.emplace_back("Range", *range);
    if (origin) r.headers.emplace_back("Origin", *origin);
    return serve_local_file(r, from_main);
  }
  std::string uri_of(const fs::path& p) { return "ovfile://localhost/" + pct(p.string()); }

  fs::path tmp_, root_, big_;
  std::string content_;
};

TEST_F(LocalFiles, RangesOfAThreeMillionByteFile) {
  // "bytes=0-" asks for the whole file but is cut to kRangeLimit, ending at 1048575. A suffix of
  // 500 starts at 3000000 - 500 = 2999500, an end past the file is pulled back to 2999999, and
  // only the first range of a list is served. The 416 rows have no satisfiable range: an empty
  // suffix, a start at the size itself, reversed ends, another unit, trailing text, no digits, and
  // a number too large for 64 bits.
  struct Case {
    const char* range;
    int status;
    const char* content_range;
    std::uint64_t first, length;
  } cases[] = {
      {"bytes=0-", 206, "bytes 0-1048575/3000000", 0, 1048576},
      {"bytes=-500", 206, "bytes 2999500-2999999/3000000", 2999500, 500},
      {"bytes=0-9, 20-29", 206, "bytes 0-9/3000000", 0, 10},
      {"  bytes=+5-+9 ", 206, "bytes 5-9/3000000", 5, 5},
      {"bytes=2999990-4000000", 206, "bytes 2999990-2999999/3000000", 2999990, 10},
      {"bytes=-0", 416, "bytes */3000000", 0, 0},
      {"bytes=3000000-", 416, "bytes */3000000", 0, 0},
      {"bytes=5-2", 416, "bytes */3000000", 0, 0},
      {"items=0-9", 416, "bytes */3000000", 0, 0},
      {"bytes=0-9x", 416, "bytes */3000000", 0, 0},
      {"bytes=-", 416, "bytes */3000000", 0, 0},
      {"bytes=99999999999999999999-", 416, "bytes */3000000", 0, 0},
  };
  for (const auto& c : cases) {
    auto r = get(uri_of(big_), c.range, std::string("ovapp://localhost"));
    EXPECT_EQ(r.status, c.status) << c.range;
    auto h = headers(r);
    EXPECT_EQ(h["content-range"], c.content_range) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(r.body.size(), c.length) << c.range;
      EXPECT_EQ(std::string(r.body.begin(), r.body.end()), content_.substr(c.first, c.length));
      EXPECT_EQ(h["content-length"], std::to_string(c.length));
      EXPECT_EQ(h["content-type"], "application/pdf");
      EXPECT_EQ(h["accept-ranges"], "bytes");
      // A page of another origin can read Content-Range from script only when the answer exposes
      // it.
      EXPECT_EQ(h["access-control-expose-headers"], "content-range");
      EXPECT_EQ(h["access-control-allow-origin"], "ovapp://localhost");
      EXPECT_EQ(h["content-security-policy"], "sandbox");
      EXPECT_EQ(h["x-content-type-options"], "nosniff");
    } else {
      EXPECT_EQ(r.headers.size(), 1u) << c.range;
      EXPECT_TRUE(r.body.empty());
    }
  }
}

TEST_F(LocalFiles, WholeFileIsStreamedFromTheDescriptor) {
  auto r = get(uri_of(big_));
  ASSERT_EQ(r.status, 200);
  ASSERT_GE(r.body_fd, 0);
  EXPECT_EQ(r.body_length, 3000000u);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(headers(r)["content-length"], "3000000");
  EXPECT_EQ(read_fd(r.body_fd), content_);

  // An empty file can be served whole, but no range of it can be satisfied: even first byte 0 is
  // not below size 0.
  fs::path empty = root_ / "empty.txt";
  std::ofstream(empty).close();
  auto e = get(uri_of(empty));
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(headers(e)["content-length"], "0");
  EXPECT_EQ(headers(e)["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(read_fd(e.body_fd), "");
  auto er = get(uri_of(empty), std::string("bytes=0-"));
  EXPECT_EQ(er.status, 416);
  EXPECT_EQ(headers(er)["content-range"], "bytes */0");
}

TEST_F(LocalFiles, RefusalsAndFailures) {
  fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "secret.txt") << "secret";
  // Two links with opposite outcomes: link.txt lies inside the root but leads out of it, and alias
  // lies outside but leads in. Together they show that the target decides, not the spelling.
  fs::create_symlink(outside / "secret.txt", root_ / "link.txt");
  fs::create_symlink(root_, tmp_ / "alias");
  // Without its leading slash the path is relative, which is refused although it spells the rest
  // of big.pdf's path correctly.
  std::string rel = big_.string().substr(1);
  // Only regular files are served; these fail before any header (a FIFO without blocking).
  fs::create_directories(root_ / "folder.pdf");
  ASSERT_EQ(::mkfifo((root_ / "pipe.pdf").c_str(), 0600), 0);
  // A ".." component is refused even where the path leads back to big.pdf, with its dots written
  // plainly or as %2E. %FF decodes to a byte that is not UTF-8, hence 400. "%zz" is no valid
  // escape and stays as literal text, so that request gets as far as looking for a file and ends
  // in 404.
  struct Case {
    std::string uri;
    bool from_main;
    int status;
  } cases[] = {
      {uri_of(big_), false, 403},
      {"ovfile://localhost/" + rel, true, 403},
      {"ovfile://localhost//" + big_.string(), true, 403},
      {"ovfile://localhost/" + pct((root_ / ".." / "com.orvanta.desktop" / "big.pdf").string()),
       true, 403},
      {"ovfile://localhost/" + pct(root_.string()) + "%2F%2E%2E%2Fcom.orvanta.desktop%2Fbig.pdf",
       true, 403},
      {"ovfile://localhost/" + pct(root_.string()) + "%2F%FF.pdf", true, 400},
      {"ovfile://localhost/" + pct(root_.string()) + "%2Fmissing%zz.pdf", true, 404},
      {uri_of(root_ / "link.txt"), true, 403},  // a link inside a root that leads outside
      {uri_of(outside / "secret.txt"), true, 403},
      {uri_of(tmp_ / "alias" / "big.pdf"), true, 200},  // leads inside a root
      {"ovfile://localhost/", true, 403},
      {uri_of(root_ / "folder.pdf"), true, 500},
      {uri_of(root_ / "pipe.pdf"), true, 500},
  };
  for (const auto& c : cases) {
    auto r = get(c.uri, std::nullopt, std::nullopt, c.from_main);
    EXPECT_EQ(r.status, c.status) << c.uri;
    if (r.status != 200) {
      EXPECT_TRUE(r.headers.empty()) << c.uri;
      EXPECT_LT(r.body_fd, 0);
    } else if (r.body_fd >= 0) {
      ::close(r.body_fd);
    }
  }
  // A file the app was opened with is served wherever it is.
  std::ofstream(outside / "opened.pdf") << "%PDF-1.4";
  // A null handle means no event is sent, but the path still enters the opened-file set. It also
  // stays in the pending list, which this test does not drain.
  handle_opened_files(nullptr, {(outside / "opened.pdf").string()});
  auto opened = get(uri_of(outside / "opened.pdf"));
  EXPECT_EQ(opened.status, 200);
  if (opened.body_fd >= 0) {
    EXPECT_EQ(read_fd(opened.body_fd), "%PDF-1.4");
  }

  std::string log = [&] {
    std::ifstream in(root_ / "logs" / "ovfile.log");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  EXPECT_NE(log.find("refused (not the main window): ovfile://localhost/"), std::string::npos);
  EXPECT_NE(log.find("bad path encoding: "), std::string::npos);
  EXPECT_NE(log.find("not a regular file: " + (root_ / "pipe.pdf").string()), std::string::npos);
  EXPECT_NE(log.find("not found: " + root_.string() + "/missing%zz.pdf"), std::string::npos);
  // The entry gives the path asked for, an arrow, the path it leads to and the allowed roots. The
  // two paths are equal here because secret.txt was requested directly and not through link.txt.
  EXPECT_NE(
      log.find("refused (outside app data): " + (outside / "secret.txt").string() + " \u2192 " +
               (outside / "secret.txt").string() + "; roots [\"" + root_.string() + "\"]"),
      std::string::npos)
      << log;
}

TEST_F(LocalFiles, OriginIsEchoedOnlyForTheAppsOwnPages) {
  struct Case {
    const char* origin;
    bool echoed;
  } cases[] = {{"ovapp://localhost", true},
               {"null", false},
               {"https://evil.example", false},
               {"", false},
               {"ovapp://localhost\x7f", false}};
  // The one-byte range keeps the answer in body, so there is no descriptor to close. A refused
  // origin must leave the header out, not send it empty; the last row is the right origin plus one
  // control byte.
  for (const auto& c : cases) {
    auto r = get(uri_of(big_), std::string("bytes=0-0"), std::string(c.origin));
    EXPECT_EQ(headers(r).count("access-control-allow-origin"), c.echoed ? 1u : 0u) << c.origin;
  }
}

// Only the path's text matters, so none of these files exist. The extension follows the last dot
// of the name, in either case; a name with only a leading dot, a trailing dot or no dot falls back
// to application/octet-stream.
TEST(LocalFileTypes, ByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {{"/a/Photo.JPG", "image/jpeg"},
               {"/a/notes.md", "text/plain; charset=utf-8"},
               {"/a/song.OPUS", "audio/ogg"},
               {"/a/clip.m4v", "video/mp4"},
               {"/a/.env", "application/octet-stream"},
               {"/a/name.", "application/octet-stream"},
               {"/a/archive.tar.gz", "application/octet-stream"},
               {"/a/README", "application/octet-stream"},
               {"/a/sound.caf", "audio/x-caf"}};
  for (const auto& c : cases) EXPECT_EQ(local_file_content_type(c.path), c.type) << c.path;
}

TEST_F(LocalFiles, LogIsEmptiedOncePastHalfAMebibyte) {
  fs::create_directories(root_ / "logs");
  fs::path log = root_ / "logs" / "ovfile.log";
  // The limit itself is still allowed: a log of 524288 bytes is appended to, and one of 524289 is
  // emptied before the message is written.
  for (std::uint64_t size : {kLogLimit, kLogLimit + 1}) {
    std::ofstream(log, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
    local_files_log("probe");
    auto now = fs::file_size(log);
    if (size == kLogLimit) {
      EXPECT_GT(now, kLogLimit) << "appended";
    } else {
      EXPECT_LT(now, 64u) << "emptied first";
    }
  }
}

TEST(OpenedFiles, OnlyExistingPdfFilesAreTaken) {
  orvanta::testing::TempDir tmp("ov-opened");
  fs::path d = tmp.path();
  for (const char* f : {"report.PDF", "a.b.pdf", ".pdf", "report.pdfx", "report", "x.pdf "})
    std::ofstream(d / f) << "%PDF";
  fs::create_directories(d / "dir.pdf");
  fs::create_symlink(d / "a.b.pdf", d / "link.pdf");
  // Drops whatever earlier tests in this process left pending, which would otherwise show up in
  // the list compared below.
  take_pending_opened_files();
  auto ui = std::make_shared<Recorder>();
  // The first entry is skipped as the program name and those starting with "-" are dropped. The
  // empty string passes opened_file_args but not handle_opened_files. ".pdf" has no extension
  // because its only dot comes first, "x.pdf " ends in a space, and the last entry is a.b.pdf
  // again under another spelling.
  std::vector<std::string> args = {"orvanta",
                                   "-v",
                                   "--name=x.pdf",
                                   "-",
                                   "",
                                   (d / "report.PDF").string(),
                                   (d / "a.b.pdf").string(),
                                   (d / ".pdf").string(),
                                   (d / "report.pdfx").string(),
                                   (d / "report").string(),
                                   (d / "x.pdf ").string(),
                                   (d / "missing.pdf").string(),
                                   (d / "dir.pdf").string(),
                                   (d / "link.pdf").string(),
                                   d.string() + "//a.b.pdf"};
  handle_opened_files(ui, opened_file_args(args));
  EXPECT_EQ(ui->events, std::vector<std::string>{"file-opened"});
  auto taken = take_pending_opened_files();
  // Order of arrival is kept. The link stays under its own name, because the check follows it to a
  // regular file but the path is never resolved.
  EXPECT_EQ(taken, (std::vector<std::string>{(d / "report.PDF").string(), (d / "a.b.pdf").string(),
                                             (d / "link.pdf").string()}));
  EXPECT_TRUE(opened_file_set_contains(d / "link.pdf"));
  // The set is keyed by path components, so a "/./" in the middle still finds the entry.
  EXPECT_TRUE(opened_file_set_contains(d.string() + "/./a.b.pdf"));
  EXPECT_FALSE(opened_file_set_contains(d / "report"));

  // Given again while pending: not appended twice, announced again.
  handle_opened_files(ui, {(d / "a.b.pdf").string()});
  handle_opened_files(ui, {(d / "a.b.pdf").string() + ""});
  // One event for the first batch and one for each of the two repeats.
  EXPECT_EQ(ui->events.size(), 3u);
  EXPECT_EQ(take_pending_opened_files().size(), 1u);
  // Nothing taken: no event.
  handle_opened_files(ui, {(d / "report").string()});
  EXPECT_EQ(ui->events.size(), 3u);
  // A later launch's relative name is found in that launch's directory.
  handle_opened_files(ui, {"report.PDF"}, d.string());
  EXPECT_EQ(take_pending_opened_files(), std::vector<std::string>{(d / "report.PDF").string()});
}

// A session with one wish; closing it empties the list.
std::shared_ptr<RasterSession> wishing_session() {
  auto s =
      std::make_shared<RasterSession>(2, 32u << 20, std::make_shared<folaria::jobs::Viewing>());
  s->state.wants.push_back(Want{1, 65536, std::nullopt, true, false});
  return s;
}

TEST(PageLoad, AStartedLoadInMainClosesEveryRasterSession) {
  auto one = wishing_session(), seven = wishing_session();
  // Counts the sessions whose wish list is empty, from 0 to 2. The test's own pointers keep both
  // sessions alive after the registry lets go of them.
  auto cleared = [&] {
    std::lock_guard a(one->state_lock), b(seven->state_lock);
    return int(one->state.wants.empty()) + int(seven->state.wants.empty());
  };
  {
    // The block releases the registry guard before the calls below use the registry.
    auto g = raster_registry().lock();
    ASSERT_TRUE(g);
    (*g)->clear();
    (**g)[1] = one;
    (**g)[7] = seven;
  }
  // None of these three may close anything: the load has only finished, the webview is another
  // one, or the label differs in case.
  close_raster_sessions_on_load("main", shell::PageLoadKind::Finished);
  close_raster_sessions_on_load("web-import", shell::PageLoadKind::Started);
  close_raster_sessions_on_load("Main", shell::PageLoadKind::Started);
  EXPECT_EQ(raster_session_ids().size(), 2u);
  EXPECT_EQ(cleared(), 0);
  close_raster_sessions_on_load("main", shell::PageLoadKind::Started);
  EXPECT_TRUE(raster_session_ids().empty());
  EXPECT_EQ(cleared(), 2);
  seven->state.wants.push_back(Want{2, 65536, std::nullopt, true, false});
  raster_session_close(7);  // already gone: nothing
  close_raster_sessions_on_load("main", shell::PageLoadKind::Started);
  // The count of 1 is session one, still empty from the first close. Session seven keeps the wish
  // just added, as neither call can reach it by id or through the registry.
  EXPECT_EQ(cleared(), 1) << "a session no longer registered is not touched";
}

}  // namespace
}  // namespace orvanta
