// The folder scan beside its peers on one home folder of 100,020 entries: course folders of
// real PDF, Word and PowerPoint files, downloads, a photo folder, and a web project with its
// node_modules and .git trees. One peer lists the same tree with `find` and hashes every study
// file with `sha256sum` (it reads no text); the fair peer also reads the text it would classify,
// as the scan does: `pdftotext -l 2` of each PDF and the text part of each Word and PowerPoint
// file, four files at a time as the scan's four readers. bench/auto_import/run.sh runs them
// interleaved and prints the ratios of the medians and our peak memory.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/auto_import/scan.h"
#include "testing/app/office_fixture.h"
#include "testing/pdf/test_pdf_writer.h"
#include "testing/process/process.h"

namespace {

namespace fs = std::filesystem;
using namespace orvanta::auto_import;

constexpr long kEntries = 100020;

long status_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return 0;
}

// Words that make each file's text its own.
std::string words(unsigned seed, size_t n) {
  static const char* w[] = {"cell",    "membrane", "enzyme", "market", "price", "empire",
                            "theorem", "vector",   "poem",   "neuron", "river", "climate",
                            "protein", "lecture",  "week",   "module", "exam",  "reading"};
  std::string out;
  for (size_t i = 0; i < n; ++i, seed = seed * 1103515245u + 12345u) {
    out += w[(seed >> 16) % 18];
    out += ' ';
  }
  return out;
}

// A PDF of `pages` pages of text, padded to about `bytes` by an uncompressed stream of data, as
// a scanned figure would be.
std::string text_pdf(unsigned seed, int pages, size_t bytes) {
  folaria::syntax::testing::PdfWriter w;
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(10 + 2 * i) + " 0 R ";
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  w.object(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < pages; ++i) {
    std::string content = "BT /F1 11 Tf 72 720 Td 14 TL\n";
    for (int line = 0; line < 30; ++line)
      content += "(" + words(seed + static_cast<unsigned>(i * 31 + line), 9) + ") '\n";
    content += "ET\n";
    w.object(10 + 2 * i,
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 "
             "0 R >> >> /Contents " +
                 std::to_string(11 + 2 * i) + " 0 R >>");
    w.stream(11 + 2 * i, "", content);
  }
  std::string fill(bytes > 4096 ? bytes - 4096 : 1, 'x');
  for (size_t i = 0; i < fill.size(); i += 97) fill[i] = static_cast<char>('a' + (seed + i) % 26);
  w.stream(4, "", fill);
  w.xref_table(" /Root 1 0 R");
  return w.bytes();
}

void put(const fs::path& p, const std::string& bytes, long& made) {
  std::ofstream(p, std::ios::binary) << bytes;
  ++made;
}
void dir(const fs::path& p, long& made) {
  fs::create_directories(p);
  ++made;
}

// The tree, made once per run (or kept at $OV_SCAN_BENCH_TREE for later runs, so that a traced
// run sees the scan's calls only); the entries below it number exactly kEntries.
const fs::path& home_tree() {
  static fs::path root = [] {
    const char* kept = std::getenv("OV_SCAN_BENCH_TREE");
    fs::path home = kept ? fs::path(kept) : orvanta::testing::make_temp_dir("ov-scan-peer");
    const fs::path done = home.string() + ".done";
    if (kept && fs::exists(done)) return home;
    fs::create_directories(home);
    long made = 0;
    fs::path docs = home / "Documents", dl = home / "Downloads", desk = home / "Desktop";
    dir(docs, made);
    dir(dl, made);
    dir(desk, made);
    // 40 courses: a syllabus, ten lecture PDFs, four slide decks and five other files each.
    dir(docs / "Courses", made);
    for (unsigned c = 0; c < 40; ++c) {
      fs::path course = docs / "Courses" / ("BIO " + std::to_string(100 + c));
      dir(course, made);
      (void)orvanta::testutil::write_docx(
          course / "Syllabus.docx", {"BIO " + std::to_string(100 + c) + " Syllabus",
                                     "Course Title: Biology " + std::to_string(c), words(c, 400)});
      ++made;
      for (unsigned l = 0; l < 10; ++l)
        put(course / ("Lecture " + std::to_string(l + 1) + ".pdf"),
            text_pdf(c * 100 + l, 6, 150000 + 20000 * l), made);
      for (unsigned s = 0; s < 4; ++s) {
        orvanta::testutil::ZipParts parts = {{"[Content_Types].xml", "<Types/>"}};
        for (int k = 1; k <= 8; ++k)
          parts.push_back({"ppt/slides/slide" + std::to_string(k) + ".xml",
                           orvanta::testutil::slide_xml(words(c * 10 + s + k, 60))});
        parts.push_back({"ppt/media/image1.bin", std::string(200000, static_cast<char>(s))});
        (void)orvanta::testutil::write_zip(course / ("Week " + std::to_string(s + 1) + ".pptx"),
                                           parts);
        ++made;
      }
      for (unsigned o = 0; o < 5; ++o)
        put(course / ("notes " + std::to_string(o) + ".txt"), words(c + o, 200), made);
    }
    // Downloads: 150 PDFs among 350 other files.
    for (unsigned i = 0; i < 500; ++i) {
      if (i % 10 < 3)
        put(dl / ("paper " + std::to_string(i) + ".pdf"), text_pdf(7000 + i, 3, 60000), made);
      else
        put(dl / ("download " + std::to_string(i) + ".zip"), std::string(3000, 'z'), made);
    }
    // A web project: its package.json makes it a project root; node_modules and .git trees.
    fs::path app = docs / "code" / "webapp";
    dir(docs / "code", made);
    dir(app, made);
    put(app / "package.json", "{}", made);
    dir(app / "src", made);
    for (int i = 0; i < 20; ++i) put(app / "src" / ("m" + std::to_string(i) + ".js"), "x", made);
    dir(app / ".git", made);
    dir(app / ".git" / "objects", made);
    for (int d = 0; d < 256; ++d) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", d);
      fs::path o = app / ".git" / "objects" / hex;
      dir(o, made);
      for (int k = 0; k < 30; ++k) put(o / ("obj" + std::to_string(k)), "blob", made);
    }
    fs::path nm = app / "node_modules";
    dir(nm, made);
    // Photos: one folder of pictures fills the tree up to its size.
    fs::path photos = home / "Pictures";
    dir(photos, made);
    const long photo_count = 25000;
    for (long i = 0; i < photo_count; ++i)
      put(photos / ("IMG_" + std::to_string(i) + ".jpg"), "jpg", made);
    for (int p = 0; made < kEntries; ++p) {
      fs::path pkg = nm / ("pkg" + std::to_string(p));
      dir(pkg, made);
      for (int k = 0; k < 19 && made < kEntries; ++k)
        put(pkg / ("f" + std::to_string(k) + (k % 5 == 0 ? ".pdf" : ".js")), "module", made);
    }
    if (kept) std::ofstream(done) << made;
    return home;
  }();
  return root;
}

std::vector<std::string> scanned_folders() {
  const fs::path& h = home_tree();
  return {(h / "Documents").string(), (h / "Downloads").string(), (h / "Desktop").string(),
          (h / "Pictures").string()};
}

void BM_scan_home_100020_entries(benchmark::State& state) {
  const auto folders = scanned_folders();
  long peak = 0;
  size_t files = 0;
  for (auto _ : state) {
    long rest = status_kib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    auto r = auto_import_scan_folders(nullptr, folders, 0);
    files = r.files->size();
    peak = std::max(peak, status_kib("VmHWM:") - rest);
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["peak_above_rest_MiB"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_scan_home_100020_entries)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs `find` over the scanned folders' study files, piped into `then`.
void run_peer(benchmark::State& state, const std::string& then) {
  std::string cmd = "find";
  for (const auto& f : scanned_folders()) cmd += " '" + f + "'";
  cmd +=
      " -type f \\( -iname '*.pdf' -o -iname '*.docx' -o -iname '*.pptx' \\) -size +1023c "
      "-print0 | " +
      then + " > /dev/null";
  for (auto _ : state) {
    int status = std::system(cmd.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError(("the peer failed: " + then).c_str());
      break;
    }
  }
}

// The peer: every study file of the same folders listed by find and hashed by sha256sum.
void BM_peer_find_sha256sum(benchmark::State& state) { run_peer(state, "xargs -0 -r sha256sum"); }
BENCHMARK(BM_peer_find_sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fair peer: the same files hashed and their text read, four at a time.
void BM_peer_find_sha256sum_pdftotext(benchmark::State& state) {
  run_peer(state,
           "xargs -0 -r -n 8 -P 4 sh -c 'for f; do sha256sum \"$f\"; case \"$f\" in "
           "*.[pP][dD][fF]) pdftotext -q -l 2 \"$f\" - ;; *.[dD][oO][cC][xX]) unzip -p \"$f\" "
           "word/document.xml ;; *) unzip -p \"$f\" \"ppt/slides/slide[123].xml\" ;; esac; "
           "done' sh");
}
BENCHMARK(BM_peer_find_sha256sum_pdftotext)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
