// Page images and page previews: the PNG encoder, the "pdf-pages" worker and its document cache,
// the two commands in-process, and the same commands through the real program (ov-invoke).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/core/base64.h"
#include "app/viewer/page_png.h"
#include "app/viewer/page_previews.h"
#include "app/viewer/page_worker.h"
#include "app/viewer/pdfium_library.h"
#include "app/viewer/viewer_commands.h"
#include "testing/pdfium_standin/standin_child.h"
#include "testing/process/process.h"

namespace orvanta {
namespace {
namespace fs = std::filesystem;
using testing::in_child;
using testing::standin_counter;
using testing::standin_pdf;
using testing::write_fixture;

// Baked in at build time. SetUp copies it into each test's own folder as libpdfium.so, so a test
// reads its counters from its own copy.
const fs::path kStandin = OV_PDFIUM_STANDIN;

using ByteVec = std::vector<std::uint8_t>;

// Only ok tells whether the file passed: rgb, width and height may already be filled when the
// later IDAT check fails.
struct Png {
  bool ok = false;
  std::string error;
  std::uint32_t width = 0, height = 0;
  ByteVec rgb;
  std::vector<std::string> chunks;  // chunk types in file order
  ByteVec filters;                  // each row's filter byte
};

// Each of the first three bytes is widened before its shift, because a byte of 0x80 or more
// shifted by 24 as a plain int would run into the sign bit. The bytes 00 00 03 20 give 800.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// Decoded by libpng; the chunk list and the row filters are read from the file itself.
Png read_png(const ByteVec& file) {
  Png out;
  png_image img{};
  // libpng refuses an image whose version is unset, and it expects the other fields to be zero
  // before the read begins.
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, file.data(), file.size())) {
    out.error = img.message;
    return out;
  }
  // This has to come between the two libpng calls: the first one stores the file's own format
  // here, and both PNG_IMAGE_SIZE and the final read go by this field.
  img.format = PNG_FORMAT_RGB;
  out.rgb.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.rgb.data(), 0, nullptr)) {
    out.error = img.message;
    return out;
  }
  out.width = img.width;
  out.height = img.height;
  ByteVec idat;
  // Starts after the 8-byte signature. A chunk takes 4 bytes of length, 4 of type, the data and 4
  // of CRC, so IHDR with 13 data bytes at offset 8 puts the next chunk at 33.
  for (std::size_t at = 8; at + 12 <= file.size();) {
    std::uint32_t len = be32(&file[at]);
    std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
    out.chunks.push_back(type);
    // The IDAT pieces form one zlib stream however they are cut, so they must be joined before
    // inflating.
    if (type == "IDAT") idat.insert(idat.end(), &file[at + 8], &file[at + 8] + len);
    at += 12 + len;
  }
  // The size holds for 8-bit RGB without interlacing: one filter byte plus three bytes per pixel
  // in each row, so 8x6 needs 25 * 6 = 150 bytes. A file with an alpha channel would inflate to
  // more than that, and uncompress would fail.
  ByteVec raw((static_cast<std::size_t>(out.width) * 3 + 1) * out.height);
  uLongf n = static_cast<uLongf>(raw.size());
  if (uncompress(raw.data(), &n, idat.data(), static_cast<uLong>(idat.size())) != Z_OK) {
    out.error = "IDAT does not inflate";
    return out;
  }
  for (std::uint32_t y = 0; y < out.height; ++y)
    out.filters.push_back(raw[y * (static_cast<std::size_t>(out.width) * 3 + 1)]);
  out.ok = true;
  return out;
}

// The chunk types collapsed: consecutive IDATs count once.
std::string chunk_shape(const std::vector<std::string>& chunks) {
  std::string s;
  // Chunk types are four characters long, so comparing the last four of the text is enough to spot
  // a repeat: IHDR, IDAT, IDAT, IEND becomes "IHDR IDAT IEND".
  for (const auto& c : chunks)
    if (s.size() < 4 || s.substr(s.size() - 4) != c) s += (s.empty() ? "" : " ") + c;
  return s;
}

// A file that can't be opened gives an empty vector, which read_png then reports as an error.
ByteVec read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return ByteVec((std::istreambuf_iterator<char>(in)), {});
}

// The shapes cover the filter edges: one pixel has neither a left nor an upper neighbour, and one
// column has no left neighbour in any of its 40 rows.
TEST(PagePng, ImagesRoundTripThroughLibpng) {
  struct Case {
    const char* what;
    std::uint32_t w, h;
    // Gives the sample for channel c at column x and row y. The casts wrap modulo 256: the ramp's
    // last sample is 36 * 7 + 4 * 3 + 2 = 266, stored as 10.
    std::function<std::uint8_t(std::uint32_t x, std::uint32_t y, int c)> px;
  } cases[] = {
      {"one pixel", 1, 1, [](auto, auto, int c) { return std::uint8_t(40 * (c + 1)); }},
      {"a ramp", 37, 5, [](auto x, auto y, int c) { return std::uint8_t(x * 7 + y * 3 + c); }},
      {"noise", 17, 9,
       [](auto x, auto y, int c) { return std::uint8_t((x * 2654435761u) ^ (y * 40503u) ^ c); }},
      {"one column", 1, 40, [](auto, auto y, int) { return std::uint8_t(y * 6); }},
  };
  for (const Case& c : cases) {
    ByteVec rgb;
    for (std::uint32_t y = 0; y < c.h; ++y)
      for (std::uint32_t x = 0; x < c.w; ++x)
        for (int k = 0; k < 3; ++k) rgb.push_back(c.px(x, y, k));
    auto file = encode_page_png(rgb, c.w, c.h);
    ASSERT_TRUE(file) << c.what << ": " << file.error();
    Png png = read_png(*file);
    ASSERT_TRUE(png.ok) << c.what << ": " << png.error;
    EXPECT_EQ(png.width, c.w) << c.what;
    EXPECT_EQ(png.height, c.h) << c.what;
    EXPECT_EQ(png.rgb, rgb) << c.what;
    EXPECT_EQ(chunk_shape(png.chunks), "IHDR IDAT IEND") << c.what << ": no other chunks";
    // The IHDR data begins at 16, after the signature, the length and the type. Width and height
    // fill its first 8 bytes, so the five compared next are bit depth, colour type, compression,
    // filter method and interlace.
    const std::uint8_t* ihdr = file->data() + 16;
    EXPECT_EQ(ByteVec(ihdr + 8, ihdr + 13), (ByteVec{8, 2, 0, 0, 0})) << c.what;
    // Filter 0, which stores a row unchanged, is not among the encoder's candidates, so its
    // appearance would be an error.
    for (auto f : png.filters) EXPECT_TRUE(f >= 1 && f <= 4) << c.what << ": filter " << int(f);
  }
  // A flat image filters to zeros under Up and Paeth alike (Sub too on the first row): the
  // later filter of the order wins every tie.
  ByteVec flat(3 * 8 * 6, 77);
  // On the first row Sub and Paeth both leave 77, 77, 77 and then zeros, a sum of 231. On later
  // rows Up and Paeth both sum to 0. Paeth is tried last, so all six rows carry 4.
  Png png = read_png(*encode_page_png(flat, 8, 6));
  EXPECT_EQ(png.filters, ByteVec(6, 4));

  EXPECT_FALSE(encode_page_png({}, 0, 0));
  auto rgba = ByteVec{1, 2, 3, 255, 4, 5, 6, 255};
  EXPECT_EQ(drop_alpha(rgba), (ByteVec{1, 2, 3, 4, 5, 6}));
}

// Gives each test a temporary tree with its own PDFium library copy and its own data directory.
// SetUp only builds the files; the environment is changed by use_env, which the tests call first
// inside an in_child body.
class PageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = orvanta::testing::make_temp_dir("ov-pages");
    ASSERT_FALSE(root_.empty());
    lib_ = root_ / "lib";
    fs::create_directories(lib_);
    fs::copy_file(kStandin, lib_ / "libpdfium.so");
    // use_env points XDG_DATA_HOME at the parent folder, so the program must add the last
    // component itself. A document under data_ is accepted, while one elsewhere under root_ is
    // refused.
    data_ = root_ / "data" / "com.orvanta.desktop";
    fs::create_directories(data_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The environment of a child that finds PDFium and the data directory.
  void use_env(bool installed = true) const {
    // The variable is removed rather than left alone, since an inherited value could still lead
    // the child to a library.
    if (installed)
      ::setenv("OV_PDFIUM_DIR", lib_.c_str(), 1);
    else
      ::unsetenv("OV_PDFIUM_DIR");
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  // A running total that also counts failed loads: in the cache test an unreadable file moves it
  // from 8 to 9. open_docs is the number held at that moment and can fall.
  int loads() const { return standin_counter(lib_, "ov_standin_document_loads"); }
  int open_docs() const { return standin_counter(lib_, "ov_standin_open_documents"); }

  // Sets access and modification time to a whole second. Tests call it after writing, because a
  // write moves the time again, and they use explicit times so that a change doesn't depend on how
  // fast the test runs.
  static void set_mtime(const fs::path& p, long sec) {
    const timespec t[2] = {{sec, 0}, {sec, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
  }

  fs::path root_, lib_, data_;
};

// The worker alone, on a channel of its own: one request answered at a time.
struct WorkerRun {
  PdfPageSender tx;
  std::thread thread;
  // The long default keeps documents from being dropped for idleness between the steps of a test
  // that counts loads; the idle test passes 30 ms instead.
  explicit WorkerRun(std::chrono::milliseconds idle = std::chrono::seconds(60)) {
    auto [s, r] = Channel<PdfPageRequest>::make();
    tx = std::move(s);
    // The receiver moves into the thread, and the lambda is mutable so that it can be moved on
    // into the loop. After this, tx is the one end WorkerRun keeps.
    thread = std::thread(
        [rx = std::move(r), idle]() mutable { pdfium_worker_loop(std::move(rx), idle); });
  }
  ~WorkerRun() {
    // Replacing the sender closes the channel, which is what ends the loop. It must come before
    // join, which would otherwise wait for a thread that has no reason to stop.
    tx = PdfPageSender();
    thread.join();
  }
  std::future<PdfPageAnswer> send(const fs::path& path, std::uint32_t page, std::uint32_t width) {
    PdfPageRequest r;
    r.path = path.string();
    r.page = page;
    r.width = width;
    // The future has to be taken before the request, and the promise in it, is moved into the
    // channel.
    auto f = r.reply.get_future();
    tx.send(std::move(r));
    return f;
  }
  // "WxH" of the PNG, or the error text.
  std::string ask(const fs::path& path, std::uint32_t page = 1, std::uint32_t width = 300) {
    // Waits for the answer, so the steps of a test run strictly one after another.
    auto a = send(path, page, width).get();
    if (!a) return a.error();
    Png png = read_png(*a);
    return png.ok ? std::to_string(png.width) + "x" + std::to_string(png.height) : png.error;
  }
};

// Heights follow the page's 612:792 shape with rounding: 200 * 792 / 612 = 258.8 gives 259. The
// largest request clamps to 4096, which would make 4096x5301, about 21.7 million pixels. The
// expected 3045x3941, about 12 million, shows that the total size is limited too, with the shape
// kept.
TEST_F(PageCommands, TheWorkerDrawsClampedWidthsAsOpaquePngs) {
  fs::path doc = write_fixture(root_ / "doc.pdf", standin_pdf({{612, 792}}));
  struct Case {
    std::uint32_t width;
    std::string size;
  } cases[] = {
      {0, "200x259"},
      {201, "201x260"},
      {800, "800x1035"},
      {4000000000u, "3045x3941"},
  };
  struct Clamp {
    std::uint32_t in, out;
  } clamps[] = {{0, 200},     {1, 200},     {200, 200},         {201, 201},
                {4095, 4095}, {4096, 4096}, {4000000000u, 4096}};
  // Widths outside 200 to 4096 move to the nearer bound, and the bounds themselves are allowed.
  for (const Clamp& c : clamps) EXPECT_EQ(clamp_page_width(c.in), c.out) << c.in;
  // The body hands back only a string, so the PNGs travel through files under root_ and are
  // decoded afterwards. An empty string means that each width was drawn; otherwise it holds the
  // first error.
  auto out = in_child([&] {
    use_env();
    WorkerRun w;
    std::string s;
    for (const Case& c : cases) {
      auto a = w.send(doc, 1, c.width).get();
      if (!a) return a.error();
      std::ofstream(root_ / ("w" + std::to_string(c.width) + ".png"), std::ios::binary)
          .write(reinterpret_cast<const char*>(a->data()), static_cast<long>(a->size()));
    }
    return s;
  });
  ASSERT_EQ(out.result, "");
  for (const Case& c : cases) {
    Png png = read_png(read_bytes(root_ / ("w" + std::to_string(c.width) + ".png")));
    ASSERT_TRUE(png.ok) << c.width << ": " << png.error;
    EXPECT_EQ(std::to_string(png.width) + "x" + std::to_string(png.height), c.size) << c.width;
    EXPECT_EQ(chunk_shape(png.chunks), "IHDR IDAT IEND");
    // The sample points below are coordinates in the 800x1035 image and would hit other places at
    // another width.
    if (c.width != 800) continue;
    auto at = [&](std::uint32_t x, std::uint32_t y) {
      // Rows are packed without padding, so pixel (100, 500) starts at (500 * 800 + 100) * 3 =
      // 1200300.
      const std::uint8_t* p = &png.rgb[(static_cast<std::size_t>(y) * png.width + x) * 3];
      return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
    };
    EXPECT_EQ(at(400, 10), "255,255,255") << "the white fill where nothing is drawn";
    EXPECT_EQ(at(100, 500), "255,0,0") << "red, green, blue in that order";
    EXPECT_EQ(at(700, 500), "0,0,255");
  }
}

// Each step logs the answer with the load total and the number of open documents. An unchanged
// total means the request was served from a held document; a total that rises while four stay open
// means that one was released.
TEST_F(PageCommands, TheWorkerKeepsFourDocumentsByPathAndModificationTime) {
  std::vector<fs::path> docs;
  for (char c : std::string("abcde"))
    docs.push_back(
        write_fixture(root_ / "docs" / (std::string(1, c) + ".pdf"), standin_pdf({{612, 792}})));
  // This document opens but fails while its page is drawn: its step raises both counters and still
  // answers with an error.
  fs::path faulty =
      write_fixture(root_ / "docs" / "fault.pdf", standin_pdf({{612, 792}}, "/OvThrow\n"));
  const fs::path& a = docs[0];
  set_mtime(a, 1'700'000'000);
  auto out = in_child([&] {
    use_env();
    WorkerRun w;
    std::string log;
    // The answer argument is evaluated before the body runs, so the counters are read after the
    // request has finished.
    auto step = [&](const std::string& what, const std::string& answer) {
      log += what + ": " + answer + " loads=" + std::to_string(loads()) +
             " open=" + std::to_string(open_docs()) + "\n";
    };
    step("a", w.ask(a));
    // The width is not part of the cache key: another width draws from the same open document.
    step("a again", w.ask(a, 1, 500));
    // The path is resolved before the lookup, so the doubled slash and the dot still find the
    // entry for a.
    step("a spelled otherwise", w.ask((root_ / "docs//./a.pdf")));
    // The documents b, c and d fill the four places. Loading e then releases a, so loads reaches 5
    // while open stays at 4.
    for (int i = 1; i < 5; ++i) step(docs[i].filename().string(), w.ask(docs[i]));
    // Loading a again releases b, the one held longest without use. The next two steps confirm it:
    // c needs no load, b does.
    step("a after four others", w.ask(a));
    step("c still held", w.ask(docs[2]));
    step("b was released", w.ask(docs[1]));
    // The bytes are the same and only the time differs, yet the document is loaded again. The old
    // copy is released, so open stays at 4.
    set_mtime(a, 1'700'000'100);
    step("a changed", w.ask(a));
    // The failed load also drops the older copy of a, so open falls to 3 instead of the cache
    // answering with outdated content.
    write_fixture(a, "no longer a pdf");
    set_mtime(a, 1'700'000'200);
    step("a unreadable", w.ask(a));
    // A deleted file is noticed before PDFium is asked to load anything, so the load total stays
    // at 9.
    fs::remove(docs[3]);
    step("d deleted", w.ask(docs[3]));
    // Page numbers start at 1. Both range errors come from the held e, without a load.
    step("page 0", w.ask(docs[4], 0));
    step("page 2 of 1", w.ask(docs[4], 2));
    step("fault", w.ask(faulty));
    { auto gone = w.send(docs[4], 1, 300); }  // the requester gave up
    // Shows that neither the failed drawing nor an answer whose future was already destroyed stops
    // the worker, and that e is still held: loads stays at 10.
    step("after both", w.ask(docs[4]));
    return log;
  });
  EXPECT_EQ(out.result,
            "a: 300x388 loads=1 open=1\n"
            "a again: 500x647 loads=1 open=1\n"
            "a spelled otherwise: 300x388 loads=1 open=1\n"
            "b.pdf: 300x388 loads=2 open=2\n"
            "c.pdf: 300x388 loads=3 open=3\n"
            "d.pdf: 300x388 loads=4 open=4\n"
            "e.pdf: 300x388 loads=5 open=4\n"
            "a after four others: 300x388 loads=6 open=4\n"
            "c still held: 300x388 loads=6 open=4\n"
            "b was released: 300x388 loads=7 open=4\n"
            "a changed: 300x388 loads=8 open=4\n"
            "a unreadable: the file isn't a readable PDF loads=9 open=3\n"
            "d deleted: No such file or directory (os error 2) loads=9 open=3\n"
            "page 0: page 0 is outside the document loads=9 open=3\n"
            "page 2 of 1: page 2 is outside the document loads=9 open=3\n"
            "fault: the page could not be drawn loads=10 open=4\n"
            "after both: 300x388 loads=10 open=4\n");
}

// The idle time releases documents but doesn't end the worker: the second request is answered by
// the same thread after a fresh load, hence loads=2.
TEST_F(PageCommands, AnIdleWorkerLetsGoOfItsDocuments) {
  fs::path doc = write_fixture(root_ / "doc.pdf", standin_pdf({{612, 792}}));
  auto out = in_child([&] {
    use_env();
    WorkerRun w(std::chrono::milliseconds(30));
    std::string first = w.ask(doc);
    // Polls for up to 20 seconds instead of sleeping for a fixed time, so a slow machine only
    // makes the test slower.
    bool closed = orvanta::testing::wait_until(
        [&] { return open_docs() == 0; }, std::chrono::seconds(20), std::chrono::milliseconds(5));
    std::string again = w.ask(doc);
    return first + " " + (closed ? "closed" : "still open") + " " + again +
           " loads=" + std::to_string(loads());
  });
  EXPECT_EQ(out.result, "300x388 closed 300x388 loads=2");
}

// The JSON is copied into shared ownership, so the arguments don't depend on the caller's object
// staying alive.
CommandArgs args_of(const std::string& command, const Json& json) {
  return CommandArgs(command, std::make_shared<const Json>(json), {}, nullptr, "main");
}

std::string answer_text(const CommandResult& r) {
  if (r.is_error()) return r.error_text();
  if (r.is_bytes()) return "bytes " + std::to_string(r.raw().size());
  return r.to_json_text();
}

// Each entry of /proc/self/task is one thread of this process, and its comm file holds the
// thread's name. Linux cuts such names at 15 characters, so a longer name would never match.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    n += comm == name;
  }
  return n;
}

// The thread count shows how far a request got: one refused earlier leaves it at 0. After the
// first request that gets through, it stays at 1 for the rest of that child.
TEST_F(PageCommands, ThePageThreadStartsOnlyForARequestThatReachesIt) {
  fs::path inside = write_fixture(data_ / "doc.pdf", standin_pdf({{612, 792}}));
  fs::path outside = write_fixture(root_ / "elsewhere" / "doc.pdf", standin_pdf({{612, 792}}));
  struct Step {
    Json args;
    std::string answer;
    int threads;  // "pdf-pages" threads afterwards
  };
  auto run = [&](bool installed, const std::vector<Step>& steps) {
    // All steps of one run share a child, so their order matters. Each run gets a new child, which
    // starts without the thread.
    auto out = in_child([&] {
      use_env(installed);
      std::string log;
      for (const Step& s : steps) {
        std::string got = answer_text(pdf_page_image(args_of("pdf_page_image", s.args)));
        // The PNG's size depends on the compression, so only the kind of answer is compared.
        if (got.rfind("bytes ", 0) == 0) got = "bytes";
        log += got + " threads=" + std::to_string(threads_named("pdf-pages")) + "\n";
      }
      return log;
    });
    std::string expect;
    for (const Step& s : steps) expect += s.answer + " threads=" + std::to_string(s.threads) + "\n";
    EXPECT_EQ(out.result, expect);
  };
  const std::string in = inside.string(), out = outside.string();
  // Without the library, even the path outside the data directory answers "unsupported", so that
  // check comes before the path check.
  run(false, {
                 {{{"path", in}, {"page", 1}, {"width", 800}}, "unsupported", 0},
                 {{{"path", out}, {"page", 1}, {"width", 800}}, "unsupported", 0},
             });
  run(true,
      {
          {{{"path", out}, {"page", 1}, {"width", 800}},
           "refused: path is outside the app data directory",
           0},
          {{{"path", (data_ / "none.pdf").string()}, {"page", 1}, {"width", 800}},
           "No such file or directory (os error 2)",
           0},
          {{{"path", in}, {"page", 1}, {"width", 800}}, "bytes", 1},
          {{{"path", in}, {"page", 0}, {"width", 0}}, "page 0 is outside the document", 1},
          {{{"path", in}, {"page", 4294967295u}, {"width", 4294967295u}}, "page 4294967295", 1},
      });
}

TEST_F(PageCommands, ArgumentsMustBeUnsignedThirtyTwoBitIntegers) {
  struct Case {
    const char* command;
    Json args;
    std::string error;
  } cases[] = {
      {"pdf_page_image",
       {{"path", "/x.pdf"}, {"page", -1}, {"width", 800}},
       "invalid args `page` for command `pdf_page_image`: invalid value: integer `-1`, expected "
       "u32"},
      {"pdf_page_image",
       {{"path", "/x.pdf"}, {"page", 1}, {"width", 2.5}},
       "invalid args `width` for command `pdf_page_image`: invalid type: floating point `2.5`, "
       "expected u32"},
      {"pdf_page_image",
       {{"path", "/x.pdf"}, {"page", "1"}, {"width", 800}},
       "invalid args `page` for command `pdf_page_image`: invalid type: string \"1\", expected "
       "u32"},
      {"pdf_page_image",
       {{"path", "/x.pdf"}, {"page", 4294967296u}, {"width", 800}},
       "invalid args `page` for command `pdf_page_image`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"pdf_page_previews",
       {{"path", "/x.pdf"}, {"pages", {1, 5.0}}},
       "invalid args `pages` for command `pdf_page_previews`: invalid type: floating point `5.0`, "
       "expected u32"},
      {"pdf_page_previews",
       {{"path", "/x.pdf"}, {"pages", {1, -1}}},
       "invalid args `pages` for command `pdf_page_previews`: invalid value: integer `-1`, "
       "expected u32"},
      {"pdf_page_previews",
       {{"path", "/x.pdf"}, {"pages", 3}},
       "invalid args `pages` for command `pdf_page_previews`: invalid type: integer `3`, "
       "expected a sequence"},
  };
  for (const Case& c : cases) {
    auto a = args_of(c.command, c.args);
    CommandResult r =
        std::string(c.command) == "pdf_page_image" ? pdf_page_image(a) : pdf_page_previews(a);
    EXPECT_EQ(answer_text(r), c.error) << c.args.dump();
  }
}

// PDFium is not thread-safe, so page images and previews have to take turns. Two threads ask for
// images and two for previews, three times each, which makes 12 answers.
TEST_F(PageCommands, PageThreadAndPreviewsNeverEnterPdfiumTogether) {
  fs::path doc =
      write_fixture(data_ / "doc.pdf", standin_pdf({{612, 792}, {306, 396}, {200, 200}}));
  auto out = in_child([&] {
    use_env();
    std::atomic<int> answered{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < 3; ++i) {
          if (t % 2) {
            Json args = {{"path", doc.string()}, {"page", 1 + i}, {"width", 300}};
            answered += pdf_page_image(args_of("pdf_page_image", args)).is_bytes();
          } else {
            // Called directly instead of through the command, so PDFium is entered on the calling
            // thread's side while the page thread is busy. It counts as one answer only if both
            // pages came back.
            auto r = pdf_render_previews_jpeg(doc.string(), std::vector<std::uint32_t>{1, 2});
            answered += r && r->size() == 2;
          }
        }
      });
    for (auto& th : ts) th.join();
    return std::to_string(answered.load()) +
           " overlaps=" + std::to_string(standin_counter(lib_, "ov_standin_overlaps"));
  });
  EXPECT_EQ(out.result, "12 overlaps=0");
}

// --- The real program ---------------------------------------------------------------------

struct Bundle {
  // Records stay in the order of the answer, with repeated pages kept, because the tests check
  // both.
  std::vector<std::pair<std::uint32_t, ByteVec>> records;
  bool ok = true;
};

// A record is a page number and a byte count, both 32-bit little-endian, followed by that many
// bytes. Empty input is a valid bundle without records; a cut header or cut data gives ok = false.
Bundle parse_bundle(const std::string& bytes) {
  Bundle b;
  std::size_t at = 0;
  auto u32 = [&](std::size_t i) {
    std::uint32_t v = 0;
    // Goes from the highest byte down. The cast matters because char may be signed, and a byte
    // such as 0xE8 would otherwise set all the higher bits.
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<std::uint8_t>(bytes[i + k]);
    return v;
  };
  while (at < bytes.size()) {
    if (at + 8 > bytes.size()) return {{}, false};
    std::uint32_t page = u32(at), n = u32(at + 4);
    if (at + 8 + n > bytes.size()) return {{}, false};
    b.records.emplace_back(page, ByteVec(bytes.begin() + static_cast<long>(at + 8),
                                         bytes.begin() + static_cast<long>(at + 8 + n)));
    at += 8 + n;
  }
  return b;
}

// Adds runs of the separate ov-invoke program to the fixture, along with helpers that look at the
// preview folders it leaves on disk. Those folders persist between runs, so a later call can find
// what an earlier one cached.
class PageCommandsInvoke : public PageCommands {
 protected:
  // Runs the calls in one ov-invoke process; one result line each.
  std::vector<std::string> invoke(const std::vector<std::pair<std::string, Json>>& calls,
                                  bool installed = true) {
    std::vector<std::string> argv = {OV_INVOKE_BINARY};
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (i) argv.push_back("--");
      argv.push_back(calls[i].first);
      argv.push_back(calls[i].second.dump());
    }
    if (calls.size() == 1) argv.push_back("--");  // the one-line-per-call form
    std::map<std::string, std::string> env = {{"XDG_DATA_HOME", (root_ / "data").string()},
                                              {"HOME", root_.string()}};
    env["OV_PDFIUM_DIR"] = installed ? lib_.string() : "\x01unset";
    orvanta::testing::Child child;
    // The rising number gives each run within a test a name of its own.
    EXPECT_TRUE(child.start(argv, env, root_.string(), "invoke-" + std::to_string(runs_++)));
    EXPECT_TRUE(child.wait(std::chrono::seconds(60)).has_value());
    std::vector<std::string> lines;
    std::string all = child.stdout_text();
    for (std::size_t at = 0; at < all.size();) {
      std::size_t nl = all.find('\n', at);
      if (nl == std::string::npos) nl = all.size();
      lines.push_back(all.substr(at, nl - at));
      at = nl + 1;
    }
    EXPECT_EQ(lines.size(), calls.size()) << child.stderr_text();
    // Tests index the lines by call, so after a wrong count the list is still brought to the
    // expected length, with empty strings for missing answers.
    lines.resize(calls.size());
    return lines;
  }
  // "pages 2 1 3" for a bundle answer, the error text otherwise.
  static std::string pages_of(const std::string& line) {
    if (line.rfind("bytes:", 0) != 0) return line;
    auto raw = base64_decode(line.substr(6));
    if (!raw) return "bad base64";
    Bundle b = parse_bundle(*raw);
    if (!b.ok) return "bad bundle";
    std::string s = "pages";
    for (auto& [p, jpeg] : b.records) {
      s += " " + std::to_string(p);
      // Looks only at the length and the two bytes that start a JPEG. The cache test relies on
      // this: its damaged 10-byte file still passes as a page.
      if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) s += "(not a JPEG)";
    }
    return s;
  }
  fs::path previews() const { return data_ / "pdf-previews"; }
  // Lists plain files as well as folders. A missing preview directory counts as empty, and the
  // names are sorted because directory order is unspecified.
  std::vector<std::string> folders() const {
    std::vector<std::string> names;
    if (!fs::exists(previews())) return names;
    for (const auto& e : fs::directory_iterator(previews())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> files_in(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(previews() / folder))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  static Json previews_args(const fs::path& p, const std::vector<std::uint32_t>& pages) {
    return {{"path", p.string()}, {"pages", pages}};
  }
  int runs_ = 0;
};

// The third path contains ".." but resolves to a place inside the data directory, so it gets as
// far as the page check instead of being refused.
TEST_F(PageCommandsInvoke, PageImagesThroughTheProgram) {
  fs::path doc = write_fixture(data_ / "doc.pdf", standin_pdf({{612, 792}}));
  fs::path outside = write_fixture(root_ / "outside.pdf", standin_pdf({{612, 792}}));
  auto lines = invoke({
      {"pdf_page_image", {{"path", doc.string()}, {"page", 1}, {"width", 800}}},
      {"pdf_page_image", {{"path", outside.string()}, {"page", 1}, {"width", 800}}},
      {"pdf_page_image",
       {{"path", (data_ / ".." / "com.orvanta.desktop" / "doc.pdf").string()},
        {"page", 2},
        {"width", 800}}},
  });
  ASSERT_EQ(lines[0].rfind("bytes:", 0), 0u) << lines[0];
  auto raw = base64_decode(lines[0].substr(6));
  ASSERT_TRUE(raw);
  Png png = read_png(ByteVec(raw->begin(), raw->end()));
  ASSERT_TRUE(png.ok) << png.error;
  EXPECT_EQ(png.width, 800u);
  EXPECT_EQ(png.height, 1035u);
  EXPECT_EQ(lines[1], "error:refused: path is outside the app data directory");
  EXPECT_EQ(lines[2], "error:page 2 is outside the document");
  // Without the library, neither the outside path nor the small width matters: "unsupported" comes
  // first.
  EXPECT_EQ(
      invoke({{"pdf_page_image", {{"path", outside.string()}, {"page", 1}, {"width", 9}}}}, false),
      std::vector<std::string>{"error:unsupported"});
}

TEST_F(PageCommandsInvoke, PreviewsComeFromTheCacheFirstAndFillIt) {
  fs::path doc =
      write_fixture(data_ / "doc.pdf", standin_pdf({{612, 792}, {306, 396}, {200, 300}}));
  set_mtime(doc, 1'700'000'000);
  const std::string key =
      preview_key(fs::canonical(doc).string(), fs::file_size(doc), 1'700'000'000);
  auto first = invoke({{"pdf_page_previews", previews_args(doc, {2})}});
  EXPECT_EQ(pages_of(first[0]), "pages 2");
  ASSERT_EQ(folders(), std::vector<std::string>{key});
  EXPECT_EQ(files_in(key), std::vector<std::string>{"2.jpg"});
  // A damaged cached file is answered as stored.
  write_fixture(previews() / key / "2.jpg", std::string("\xFF\xD8 damaged", 10));

  // Cached pages come before newly drawn ones, so 1, 2, 3 is answered as 2, 1, 3. Repeats are
  // kept, and an empty page list gives an empty bundle, though the file must still exist.
  auto lines = invoke({
      {"pdf_page_previews", previews_args(doc, {1, 2, 3})},
      {"pdf_page_previews", previews_args(doc, {5, 0, 3, 3})},
      {"pdf_page_previews", previews_args(doc, {})},
      {"pdf_page_previews", previews_args(root_ / "outside.pdf", {})},
  });
  EXPECT_EQ(pages_of(lines[0]), "pages 2 1 3");
  EXPECT_EQ(pages_of(lines[1]), "pages 3 3") << "page 5 and page 0 have no record";
  EXPECT_EQ(lines[2], "bytes:");
  EXPECT_EQ(lines[3], "error:No such file or directory (os error 2)");
  EXPECT_EQ(files_in(key), (std::vector<std::string>{"1.jpg", "2.jpg", "3.jpg"}))
      << "no temporary file is left";
  auto raw = base64_decode(lines[0].substr(6));
  const std::string damaged("\xFF\xD8 damaged", 10);
  EXPECT_EQ(parse_bundle(*raw).records[0].second, ByteVec(damaged.begin(), damaged.end()));

  // A new version of the file: its old folder goes, a new one is drawn.
  write_fixture(doc, standin_pdf({{612, 792}, {306, 396}}));
  set_mtime(doc, 1'700'000'500);
  // Page 2 is asked for twice and answered twice, but stored as a single file.
  EXPECT_EQ(pages_of(invoke({{"pdf_page_previews", previews_args(doc, {2, 2})}})[0]), "pages 2 2");
  const std::string key2 =
      preview_key(fs::canonical(doc).string(), fs::file_size(doc), 1'700'000'500);
  EXPECT_EQ(folders(), std::vector<std::string>{key2});
  EXPECT_EQ(files_in(key2), std::vector<std::string>{"2.jpg"});

  EXPECT_EQ(invoke({{"pdf_page_previews", previews_args(doc, {1})}}, false),
            std::vector<std::string>{"error:unsupported"})
      << "even when the page is cached";
}

// Both failures come back as errors for the whole request, not as bundles without records.
TEST_F(PageCommandsInvoke, PreviewsOfDocumentsPdfiumCannotOpen) {
  fs::path locked = write_fixture(data_ / "locked.pdf", "%PDF-1.7\n<< /Encrypt 5 0 R >>\n");
  fs::path text = write_fixture(data_ / "notes.pdf", "plain text\n");
  auto lines = invoke({
      {"pdf_page_previews", previews_args(locked, {1})},
      {"pdf_page_previews", previews_args(text, {1, 2})},
  });
  EXPECT_EQ(lines[0], "error:the PDF is password-protected");
  EXPECT_EQ(lines[1], "error:the file isn't a readable PDF");
  EXPECT_TRUE(folders().empty()) << "no empty folder is left behind";
}

TEST_F(PageCommandsInvoke, SixteenDocumentFoldersRemain) {
  fs::create_directories(previews());
  // Sixteen older folders, the first the oldest; one whose time cannot matter is a plain file.
  for (int i = 0; i < 16; ++i) {
    fs::path f = previews() / ("old" + std::to_string(i));
    fs::create_directories(f);
    // The times are 10 seconds apart, so old0 is clearly the oldest. The new document makes 17
    // folders and pushes out just that one; the plain file is neither counted nor removed.
    set_mtime(f, 1'600'000'000 + i * 10);
  }
  write_fixture(previews() / "a-plain-file", "kept");
  fs::path doc = write_fixture(data_ / "doc.pdf", standin_pdf({{612, 792}}));
  EXPECT_EQ(pages_of(invoke({{"pdf_page_previews", previews_args(doc, {1})}})[0]), "pages 1");
  auto names = folders();
  EXPECT_EQ(std::count(names.begin(), names.end(), "old0"), 0) << "the oldest went";
  EXPECT_EQ(std::count(names.begin(), names.end(), "old1"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "a-plain-file"), 1);
  EXPECT_EQ(names.size(), 17u);  // 16 folders and the plain file
}

TEST(PreviewKey, NamesAFolderByPathDigestSizeAndSecond) {
  const std::string k = preview_key("/data/doc.pdf", 1024, 1'700'000'000);
  // The first 8 bytes of SHA-256("/data/doc.pdf").
  EXPECT_EQ(k, "8bdfba3b3ac388c3-1024-1700000000");
  // The digest takes 16 hex characters, 8 bytes at two each, so the rest of the name starts at 16.
  EXPECT_EQ(preview_key("/data/doc.pdf", 7, -5).substr(16), "-7-0") << "before 1970 counts as 0";
  EXPECT_NE(preview_key("/data/doc2.pdf", 1024, 1'700'000'000).substr(0, 16), k.substr(0, 16));
  // An ill-formed path is hashed as its text with U+FFFD in place of the bad byte.
  EXPECT_EQ(preview_key("/d/\xFF.pdf", 1, 1), preview_key("/d/\xEF\xBF\xBD.pdf", 1, 1));

  std::vector<PagePreview> one = {{3, ByteVec(1000, 0xAB)}};
  auto b = encode_preview_bundle(one);
  // Eight header bytes plus 1000 of data. The length 1000 is 0x03E8, stored low byte first as E8
  // 03 00 00.
  ASSERT_EQ(b.size(), 1008u);
  EXPECT_EQ(ByteVec(b.begin(), b.begin() + 8), (ByteVec{3, 0, 0, 0, 0xE8, 3, 0, 0}));
}

}  // namespace
}  // namespace orvanta
