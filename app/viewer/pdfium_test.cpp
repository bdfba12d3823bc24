// PDFium loading, drawing and the start-up self-check, against the stand-in library of
// testing/pdfium_standin. The load is once per process, so every case runs in a forked child.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/paths.h"
#include "app/viewer/page_previews.h"
#include "app/viewer/pdfium_document.h"
#include "app/viewer/pdfium_library.h"
#include "testing/pdfium_standin/standin_child.h"
#include "testing/process/process.h"

namespace orvanta {
namespace {
namespace fs = std::filesystem;

using orvanta::testing::ChildOutput;
using orvanta::testing::in_child;

// Holds what the cases share: a fresh temporary directory per test and an environment without
// OV_PDFIUM_DIR. The variable is set only inside children, so a setting from the shell or from one
// case can't decide where another case looks.
class Pdfium : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = orvanta::testing::make_temp_dir("ov-pdfium");
    ASSERT_FALSE(root_.empty());
    ::unsetenv("OV_PDFIUM_DIR");
  }
  void TearDown() override { fs::remove_all(root_); }

  // A directory holding the given library as "libpdfium.so" (copied, or linked).
  fs::path lib_dir(const std::string& name, const fs::path& lib, bool symlink = false) {
    fs::path d = root_ / name;
    fs::create_directories(d);
    // Both calls throw when the target exists, so a name can be used once per test.
    if (symlink)
      fs::create_symlink(lib, d / "libpdfium.so");
    else
      fs::copy_file(lib, d / "libpdfium.so");
    return d;
  }
  fs::path write(const std::string& name, const std::string& content) {
    fs::path p = root_ / name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to a child.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static std::string pdf(std::initializer_list<std::pair<int, int>> pages) {
    std::string s = "%PDF-1.7\n";
    for (auto [w, h] : pages)
      s +=
          "<< /Type /Page /MediaBox [0 0 " + std::to_string(w) + " " + std::to_string(h) + "] >>\n";
    return s;
  }
  fs::path root_;
};

const fs::path kStandin = OV_PDFIUM_STANDIN;
// Opens as a shared library but lacks FPDF_RenderPageBitmapWithMatrix, so the failure LoadOutcomes
// expects comes from looking up the functions and not from opening the file.
const fs::path kIncomplete = OV_PDFIUM_STANDIN_INCOMPLETE;

TEST_F(Pdfium, LibraryIsLookedForInTheVariableThenTheResourceDirectory) {
  fs::path env_dir = lib_dir("env", kStandin);
  fs::path res_dir = lib_dir("res", kStandin);
  fs::path empty = root_ / "empty";
  fs::create_directories(empty);
  // The name exists here but is a directory, so a search that merely tested for existence would
  // stop at it and miss the resource directory.
  fs::path dir_named_like_lib = root_ / "dirlib";
  fs::create_directories(dir_named_like_lib / "libpdfium.so");
  fs::path linked = lib_dir("linked", kStandin, true);
  struct Case {
    const char* what;
    std::optional<fs::path> env, res;
    std::string expect;
  } cases[] = {
      {"both hold it: the variable wins", env_dir, res_dir, env_dir.string()},
      {"variable without the file: resource dir next", empty, res_dir, res_dir.string()},
      {"a directory named libpdfium.so does not count", dir_named_like_lib, res_dir,
       res_dir.string()},
      {"variable only", env_dir, std::nullopt, env_dir.string()},
      {"resource dir only", std::nullopt, res_dir, res_dir.string()},
      {"a symbolic link to the library counts", std::nullopt, linked, linked.string()},
      {"neither holds it", empty, empty, "none"},
      {"nothing recorded, no variable", std::nullopt, std::nullopt, "none"},
  };
  for (const Case& c : cases) {
    // The variable and the resource directory are both process-wide. Setting them in the child
    // lets a case with std::nullopt start with neither, whatever the cases before it set.
    auto out = in_child([&] {
      if (c.env) ::setenv("OV_PDFIUM_DIR", c.env->c_str(), 1);
      if (c.res) set_pdfium_resource_dir(*c.res);
      auto d = pdfium_library_paths();
      return d ? d->string() : std::string("none");
    });
    EXPECT_EQ(out.result, c.expect) << c.what;
  }
}

// The child returns an empty string for a successful load and the error text otherwise, so one
// comparison covers both. Standard error is checked as well, because the reason has to come back
// in the result and not be printed.
TEST_F(Pdfium, LoadOutcomes) {
  fs::path junk = root_ / "junk";
  fs::create_directories(junk);
  std::ofstream(junk / "libpdfium.so") << "not a library\n";
  fs::path incomplete = lib_dir("incomplete", kIncomplete);
  fs::path linked = lib_dir("linked", kStandin, true);
  struct Case {
    const char* what;
    std::optional<fs::path> env;
    std::string expect;  // "" = success; a trailing '*' = prefix only
  } cases[] = {
      {"not installed", std::nullopt, "PDFium is not installed"},
      {"not a loadable file", junk, "PDFium could not be loaded: *"},
      {"a needed function is missing", incomplete,
       "PDFium could not be loaded: missing function FPDF_RenderPageBitmapWithMatrix"},
      {"through a symbolic link", linked, ""},
  };
  for (const Case& c : cases) {
    auto out = in_child([&] {
      if (c.env) ::setenv("OV_PDFIUM_DIR", c.env->c_str(), 1);
      auto s = pdfium_load_library();
      return s ? std::string() : s.error();
    });
    EXPECT_TRUE(out.err.empty()) << c.what << ": the loader writes nothing: " << out.err;
    // What follows the prefix is the system loader's own wording, which differs between systems.
    // The star is cut off, the rest must stand at the very start, and the result must be longer
    // than it, so a missing reason fails too.
    if (!c.expect.empty() && c.expect.back() == '*') {
      std::string prefix = c.expect.substr(0, c.expect.size() - 1);
      // With a start position of 0, rfind can match only at the beginning, which makes this a
      // starts-with test.
      EXPECT_EQ(out.result.rfind(prefix, 0), 0u) << c.what << ": " << out.result;
      EXPECT_GT(out.result.size(), prefix.size()) << c.what << ": the loader's reason follows";
    } else {
      EXPECT_EQ(out.result, c.expect) << c.what;
    }
  }
}

TEST_F(Pdfium, TheOutcomeIsRecordedOnceAndNeverRetried) {
  fs::path later = root_ / "later";
  // The directory exists but is empty at the first load, so that load fails because the file is
  // absent.
  fs::create_directories(later);
  auto out = in_child([&] {
    ::setenv("OV_PDFIUM_DIR", later.c_str(), 1);
    auto first = pdfium_load_library();
    fs::copy_file(kStandin, later / "libpdfium.so");  // installed while the process runs
    auto second = pdfium_load_library();
    // The search looks at the disk afresh while the load keeps its first answer. The third part,
    // "found", proves that the library was in place by the second call, so its repeated error is
    // the recorded one.
    bool found_now = pdfium_library_paths().has_value();
    return (first ? "ok" : first.error()) + "|" + (second ? "ok" : second.error()) + "|" +
           (found_now ? "found" : "absent");
  });
  EXPECT_EQ(out.result, "PDFium is not installed|PDFium is not installed|found");
}

TEST_F(Pdfium, ConcurrentFirstUsesInitialiseOnce) {
  fs::path dir = lib_dir("lib", kStandin);
  auto out = in_child([&] {
    ::setenv("OV_PDFIUM_DIR", dir.c_str(), 1);
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    // Eight threads race for the first load and each adds 1 on success. The joins below must come
    // before the counts are read, or a late thread could be missed.
    for (int i = 0; i < 8; ++i) ts.emplace_back([&] { ok += pdfium_load_library() ? 1 : 0; });
    for (auto& t : ts) t.join();
    // RTLD_NOLOAD gives a handle only if this file is already loaded in the process, so the
    // counter read is that of the copy the loader initialised. A fresh load here would hide a
    // loader that never opened it.
    void* h = ::dlopen((dir / "libpdfium.so").c_str(), RTLD_LAZY | RTLD_NOLOAD);
    auto calls = h ? reinterpret_cast<int (*)()>(::dlsym(h, "ov_standin_init_calls")) : nullptr;
    // -1 marks a library or counter that wasn't found, to keep it apart from a true count of 0.
    // The expected "8 1" means eight successes and one initialisation.
    return std::to_string(ok.load()) + " " + std::to_string(calls ? calls() : -1);
  });
  EXPECT_EQ(out.result, "8 1");
}

TEST_F(Pdfium, OpeningReportsWhyADocumentCannotBeRead) {
  fs::path dir = lib_dir("lib", kStandin);
  // The name ends in .pdf but the content has no PDF header, so the answer must come from the
  // bytes and not from the extension.
  fs::path text = write("notes.pdf", "just some text\n");
  fs::path locked = write("locked.pdf", "%PDF-1.7\n<< /Encrypt 5 0 R >>\n");
  fs::path good = write("good.pdf", pdf({{612, 792}}));
  struct Case {
    fs::path path;
    std::string expect;  // trailing '*' = prefix
  } cases[] = {
      {text, "the file isn't a readable PDF"},
      {locked, "the PDF is password-protected"},
      {root_ / "missing.pdf", "the PDF could not be read: No such file or directory"},
      {good, "opened"},
  };
  for (const Case& c : cases) {
    auto out = in_child([&] {
      ::setenv("OV_PDFIUM_DIR", dir.c_str(), 1);
      auto d = pdfium_open_document(c.path.string());
      return d ? std::string("opened") : d.error();
    });
    EXPECT_EQ(out.result, c.expect) << c.path;
  }
  // Without the library the loader's own text comes back unchanged.
  auto out = in_child([&] {
    // OV_PDFIUM_DIR is unset in this child, since the cases above set it only in their own. The
    // file is the one that opened there, which leaves the absent library as the sole cause of the
    // error.
    auto d = pdfium_open_document(good.string());
    return d ? std::string("opened") : d.error();
  });
  EXPECT_EQ(out.result, "PDFium is not installed");
}

// The height follows from the page's proportions: 800 * 792 / 612 = 1035. Where width times height
// would pass about 12 million pixels, both sides shrink together: page 2 at 1000 wide would be
// 33333 high and comes out as 600 x 20000.
TEST_F(Pdfium, PagesAreDrawnAtTheRequestedWidthUnderThePixelCeiling) {
  fs::path dir = lib_dir("lib", kStandin);
  fs::path file = write("doc.pdf", pdf({{612, 792}, {600, 20000}}));
  struct Case {
    std::uint32_t page;
    std::int32_t width;
    std::string expect;
  } cases[] = {
      {1, 800, "800x1035"},
      {1, 4096, "3045x3941"},  // the ceiling holds, up to rounding
      {2, 1000, "600x20000"},
      {0, 800, "page 0 is outside the document"},
      {3, 800, "page 3 is outside the document"},
      {4000000000u, 800, "page 4000000000"},
  };
  for (const Case& c : cases) {
    auto out = in_child([&] {
      ::setenv("OV_PDFIUM_DIR", dir.c_str(), 1);
      auto d = pdfium_open_document(file.string());
      if (!d) return d.error();
      auto img = pdfium_render_page(*d, c.page, c.width);
      if (!img) return img.error();
      std::string r = std::to_string(img->width) + "x" + std::to_string(img->height);
      // Four bytes per pixel and no padding between rows. The cast comes first so that the whole
      // product is computed in size_t.
      if (img->pixels.size() != static_cast<size_t>(img->width) * 4 * img->height)
        r += " wrong byte count";
      return r;
    });
    EXPECT_EQ(out.result, c.expect) << c.page << " @ " << c.width;
  }
}

// Only the last extension of the file name is replaced: a dot in a directory name doesn't count,
// and a name that merely starts with a dot has no extension. The case of the extension doesn't
// matter.
TEST(PreviewPath, ExtensionIsReplacedByPreviewJpg) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/tmp/a.pdf", "/tmp/a.preview.jpg"},           {"/tmp/doc", "/tmp/doc.preview.jpg"},
      {"/tmp/.doc", "/tmp/.doc.preview.jpg"},         {"/tmp/x.tar.gz", "/tmp/x.tar.preview.jpg"},
      {"/tmp/d.v1/doc", "/tmp/d.v1/doc.preview.jpg"}, {"rel.PDF", "rel.preview.jpg"},
  };
  for (const Case& c : cases) EXPECT_EQ(preview_output_path(c.in), c.out) << c.in;
}

struct Decoded {
  int width = 0, height = 0;
  // Three bytes per pixel, rows packed from the top down without padding.
  std::vector<std::uint8_t> rgb;
  std::uint8_t jfif_major = 0, jfif_minor = 0;
  // True only after a complete decode of an image with 4:2:0 sampling; a header that isn't
  // accepted leaves it false.
  bool ok = false;
};

Decoded decode(const std::vector<std::uint8_t>& jpeg) {
  Decoded d;
  jpeg_decompress_struct c;
  jpeg_error_mgr e;
  c.err = jpeg_std_error(&e);
  jpeg_create_decompress(&c);
  // The decoder reads straight from the caller's buffer, so the vector has to outlive the
  // decoding.
  jpeg_mem_src(&c, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  if (jpeg_read_header(&c, TRUE) != JPEG_HEADER_OK) return d;
  d.jfif_major = c.JFIF_major_version;
  d.jfif_minor = c.JFIF_minor_version;
  // Luma sampled twice in both directions against once for chroma is 4:2:0. The factors are known
  // once the header is read, and are taken now because the structure is destroyed before the
  // result is returned.
  bool subsampled = c.comp_info[0].h_samp_factor == 2 && c.comp_info[0].v_samp_factor == 2 &&
                    c.comp_info[1].h_samp_factor == 1 && c.comp_info[2].v_samp_factor == 1;
  // Reading the header sets a default colour space, so the choice has to come after it and before
  // decompression starts.
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  d.width = static_cast<int>(c.output_width);
  d.height = static_cast<int>(c.output_height);
  d.rgb.resize(static_cast<size_t>(d.width) * 3 * d.height);
  // The library advances output_scanline itself, and the row address is computed from it. All rows
  // must be read before jpeg_finish_decompress, which treats an early call as an error.
  while (c.output_scanline < c.output_height) {
    JSAMPROW r = d.rgb.data() + static_cast<size_t>(c.output_scanline) * d.width * 3;
    jpeg_read_scanlines(&c, &r, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  d.ok = subsampled;
  return d;
}

TEST_F(Pdfium, PreviewsAre640WideJpegsOfThePage) {
  fs::path dir = lib_dir("lib", kStandin);
  fs::path file = write("doc.pdf", pdf({{612, 792}, {306, 396}}));
  std::vector<std::uint8_t> bytes;
  auto out = in_child([&] {
    ::setenv("OV_PDFIUM_DIR", dir.c_str(), 1);
    // The document has two pages, so 0 and 9 can't be drawn. Asking for 2 before 1 shows that the
    // answer keeps the caller's order and isn't sorted.
    const std::uint32_t pages[] = {2, 0, 9, 1};
    auto r = pdf_render_previews_jpeg(file.string(), pages);
    if (!r) return r.error();
    std::string s;
    for (auto& p : *r) {
      s += std::to_string(p.page) + " ";
      // The child hands back only text, so the image travels through a file that the parent
      // decodes once the child is done.
      if (p.page == 1)
        std::ofstream(root_ / "p1.jpg", std::ios::binary)
            .write(reinterpret_cast<const char*>(p.jpeg.data()), static_cast<long>(p.jpeg.size()));
    }
    return s;
  });
  ASSERT_EQ(out.result, "2 1 ") << "pages in the given order, undrawable ones left out";
  std::ifstream in(root_ / "p1.jpg", std::ios::binary);
  std::vector<std::uint8_t> jpeg((std::istreambuf_iterator<char>(in)), {});
  Decoded d = decode(jpeg);
  ASSERT_TRUE(d.ok) << "4:2:0 YCbCr";
  EXPECT_EQ(d.width, 640);
  EXPECT_EQ(d.height, 828);  // 792 * 640 / 612
  EXPECT_EQ(d.jfif_major, 1);
  EXPECT_EQ(d.jfif_minor, 2);
  auto px = [&](int x, int y) {
    const std::uint8_t* p = &d.rgb[(static_cast<size_t>(y) * d.width + x) * 3];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  // JPEG is lossy, so a channel may be off by up to 40. Swapped red and blue would differ by about
  // 255 and still fail.
  auto near = [](std::array<int, 3> a, std::array<int, 3> b) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(a[i] - b[i]) > 40) return false;
    return true;
  };
  // The points at x = 100 and x = 540 lie far from the middle at 320, where the colours meet and
  // halved chroma would blend them.
  EXPECT_TRUE(near(px(320, 20), {255, 255, 255})) << "the white fill shows where nothing is drawn";
  EXPECT_TRUE(near(px(100, 400), {255, 0, 0})) << "left half red: bytes come out as RGBA";
  EXPECT_TRUE(near(px(540, 400), {0, 0, 255})) << "right half blue";
}

// At 640 wide the 10 x 4000 page would be 256000 high. The pixel ceiling narrows it to 173, yet
// its 69200 rows still exceed the 65535 that a JPEG header can state, so it is the encoding that
// fails.
TEST_F(Pdfium, APreviewTooLargeForAJpegIsLeftOutAlone) {
  fs::path dir = lib_dir("lib", kStandin);
  // 10 x 4000 points come out 173 x 69200 pixels: taller than a JPEG can be.
  fs::path tall = write("tall.pdf", pdf({{612, 792}, {10, 4000}, {306, 396}}));
  struct Case {
    std::vector<std::uint32_t> pages;
    std::string expect;
  } cases[] = {
      {{1, 2, 3}, "1 3 "},  // the pages beside it are still drawn
      {{2}, "too tall"},    // alone, its fault is the answer
      {{2, 9}, "too tall"},
  };
  for (const Case& c : cases) {
    auto out = in_child([&] {
      ::setenv("OV_PDFIUM_DIR", dir.c_str(), 1);
      auto r = pdf_render_previews_jpeg(tall.string(), c.pages);
      if (!r) return r.error();
      std::string s;
      for (auto& p : *r) s += std::to_string(p.page) + " ";
      return s;
    });
    EXPECT_EQ(out.result, c.expect) << ::testing::PrintToString(c.pages);
  }

  // No pixels and a height of 0 must give an error and not an empty image. This needs no library
  // load, so it runs in the parent.
  auto empty = encode_preview_jpeg({}, 10, 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().rfind("a page preview couldn't be encoded: ", 0), 0u) << empty.error();
  EXPECT_GT(empty.error().size(), std::string("a page preview couldn't be encoded: ").size());
}

TEST_F(Pdfium, SelfCheckWritesItsLinesAndThePreviewBesideTheFile) {
  fs::path dir = lib_dir("lib", kStandin);
  fs::path file = write("lecture.notes.pdf", pdf({{612, 792}}));
  fs::path text = write("plain.txt", "no pdf here");
  fs::path empty_doc = write("blank.pdf", "%PDF-1.7\n");
  // The first line reports the library alone, whatever the value is. A value that is empty, a
  // directory or a missing file adds nothing to it, while an existing file adds a second line with
  // the outcome.
  const std::string found = "[pdfium] dir=" + dir.string() + " loaded=true\n";
  struct Case {
    const char* what;
    bool installed;
    std::string value;
    std::string expect_err;  // "{n}" stands for the size of the written preview
    std::optional<fs::path> preview;
  } cases[] = {
      {"a PDF is drawn beside itself", true, file.string(),
       found + "[pdfium] page 1 drawn: " + (root_ / "lecture.notes.preview.jpg").string() +
           " ({n} bytes)\n",
       root_ / "lecture.notes.preview.jpg"},
      {"a directory: only the first line", true, root_.string(), found, std::nullopt},
      {"no such file: only the first line", true, (root_ / "gone.pdf").string(), found,
       std::nullopt},
      {"empty value", true, "", found, std::nullopt},
      {"not a PDF", true, text.string(), found + "[pdfium] the file isn't a readable PDF\n",
       std::nullopt},
      {"no first page", true, empty_doc.string(), found + "[pdfium] page 1 not drawn\n",
       std::nullopt},
      {"not installed", false, file.string(),
       "[pdfium] dir=none loaded=false\n[pdfium] PDFium is not installed\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // The first case leaves its preview on disk; without this the later cases, which expect none,
    // would find it.
    fs::remove(root_ / "lecture.notes.preview.jpg");
    auto out = in_child([&] {
      if (c.installed) ::setenv("OV_PDFIUM_DIR", dir.c_str(), 1);
      // The self-check's outcome is read from standard error and from the preview file, so the
      // child returns an empty string.
      pdfium_self_check(c.value);
      return std::string();
    });
    std::string expect = c.expect_err;
    if (c.preview) {
      ASSERT_TRUE(fs::exists(*c.preview)) << c.what;
      auto n = fs::file_size(*c.preview);
      EXPECT_GT(n, 100u);
      // The size is known only after the child has written the file, so it is filled in here: a
      // file of 5000 bytes turns "({n} bytes)" into "(5000 bytes)".
      expect.replace(expect.find("{n}"), 3, std::to_string(n));
      std::ifstream in(*c.preview, std::ios::binary);
      std::vector<std::uint8_t> jpeg((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(decode(jpeg).width, 640) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(root_ / "lecture.notes.preview.jpg")) << c.what;
    }
    EXPECT_EQ(out.err, expect) << c.what;
  }
}

}  // namespace
}  // namespace orvanta
