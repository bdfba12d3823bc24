// Syntax layer benchmarks with their peers in the same run: opening and listing the pages of a
// 10,000-page file, opening generated books (`ovpdf info` as a process beside the peers, with
// time and peak memory) and resolving every object of a 50 MB object-stream file (beside mutool
// info and qpdf --show-npages), Flate decoding beside zlib, and the repair scan.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "pdf/syntax/document.h"
#include "pdf/syntax/filter.h"
#include "testing/pdf/test_pdf_writer.h"
#include "testing/process/process.h"

namespace {
using namespace folaria::syntax;
using folaria::syntax::testing::PdfWriter;
namespace fs = std::filesystem;

fs::path& dir() {
  static fs::path d = orvanta::testing::make_temp_dir("ov-syntax-bench");
  return d;
}

const fs::path& many_pages() {
  static fs::path p = [] {
    fs::path f = dir() / "pages-10000.pdf";
    orvanta::testing::write_file(
        f, folaria::syntax::testing::simple_document(10000, "0 0 m 100 100 l S"));
    return f;
  }();
  return p;
}

const fs::path& big_objstm() {
  static fs::path p = [] {
    std::mt19937 rng(1);
    PdfWriter w;
    w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
    uint32_t next = 100;
    uint32_t stm = 3;
    static const char* hex = "0123456789abcdef";
    while (w.size() < (50u << 20)) {
      std::vector<std::pair<uint32_t, std::string>> members;
      for (int i = 0; i < 2000; ++i) {
        std::string data;
        for (int k = 0; k < 96; ++k) data.push_back(hex[rng() & 15]);
        members.push_back(
            {next, "<< /Type /Thing /N " + std::to_string(next) + " /Data <" + data + "> >>"});
        ++next;
      }
      w.object_stream(stm++, members);
      if (stm == 99) stm = next++;
    }
    w.xref_stream(next, " /Root 1 0 R");
    fs::path f = dir() / "objstm-50mb.pdf";
    orvanta::testing::write_file(f, w.bytes());
    return f;
  }();
  return p;
}

// A book-like file: page-tree nodes of 100 kids, pages sharing one font, a content stream each,
// and `extra` annotation-like objects; with object streams every non-stream object is a member
// of a stream of 100 (as `qpdf --object-streams=generate` writes them), else all lie at offsets.
std::string book(int pages, int extra, bool objstm) {
  PdfWriter w("%PDF-1.5\n%\xE2\xE3\xCF\xD3\n");
  std::vector<std::pair<uint32_t, std::string>> members;
  uint32_t next = 1;
  auto add = [&](uint32_t num, std::string body) {
    if (objstm) {
      members.push_back({num, std::move(body)});
    } else {
      w.object(num, body);
    }
  };
  const uint32_t catalog = next++, root = next++, font = next++;
  const int nodes = (pages + 99) / 100;
  const uint32_t first_node = next;
  next += nodes;
  const uint32_t first_page = next;
  next += pages;
  const uint32_t first_content = next;
  next += pages;
  const uint32_t first_extra = next;
  next += extra;
  add(catalog, "<< /Type /Catalog /Pages " + std::to_string(root) + " 0 R >>");
  std::string kids;
  for (int n = 0; n < nodes; ++n) kids += std::to_string(first_node + n) + " 0 R ";
  add(root, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) +
                " /MediaBox [0 0 612 792] >>");
  add(font, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int n = 0; n < nodes; ++n) {
    std::string k;
    int count = 0;
    for (int p = n * 100; p < std::min(pages, n * 100 + 100); ++p, ++count)
      k += std::to_string(first_page + p) + " 0 R ";
    add(first_node + n, "<< /Type /Pages /Parent " + std::to_string(root) + " 0 R /Kids [" + k +
                            "] /Count " + std::to_string(count) + " >>");
  }
  const int per_page = pages ? (extra + pages - 1) / pages : 0;
  for (int p = 0; p < pages; ++p) {
    std::string annots;
    for (int a = p * per_page; a < std::min(extra, p * per_page + per_page); ++a)
      annots += std::to_string(first_extra + a) + " 0 R ";
    add(first_page + p, "<< /Type /Page /Parent " + std::to_string(first_node + p / 100) +
                            " 0 R /Resources << /Font << /F1 " + std::to_string(font) +
                            " 0 R >> >> /Contents " + std::to_string(first_content + p) + " 0 R" +
                            (annots.empty() ? "" : " /Annots [" + annots + "]") + " >>");
    w.stream(first_content + p, "",
             "BT /F1 12 Tf 72 720 Td (Page " + std::to_string(p) + ") Tj ET");
  }
  for (int a = 0; a < extra; ++a)
    add(first_extra + a, "<< /Type /Annot /Subtype /Link /Rect [" + std::to_string(a % 500) +
                             " 10 " + std::to_string(a % 500 + 20) + " 30] /Border [0 0 0] >>");
  if (!objstm) {
    w.xref_table(" /Root " + std::to_string(catalog) + " 0 R");
    return w.bytes();
  }
  for (size_t i = 0; i < members.size(); i += 100) {
    std::vector<std::pair<uint32_t, std::string>> chunk(
        members.begin() + static_cast<std::ptrdiff_t>(i),
        members.begin() + static_cast<std::ptrdiff_t>(std::min(members.size(), i + 100)));
    w.object_stream(next++, chunk);
  }
  w.xref_stream(next, " /Root " + std::to_string(catalog) + " 0 R");
  return w.bytes();
}

struct BookCase {
  const char* file;
  int pages, extra;
  bool objstm;
};
constexpr BookCase kBooks[] = {
    // About 41,650 objects, as a real book of that length has.
    {"book-12075-objstm.pdf", 12075, 17250, true},
    {"book-12075-plain.pdf", 12075, 17250, false},
    {"book-60000-objects-objstm.pdf", 2000, 54000, true},
};
const fs::path& book_file(int i) {
  static fs::path paths[std::size(kBooks)];
  if (paths[i].empty()) {
    paths[i] = dir() / kBooks[i].file;
    orvanta::testing::write_file(paths[i],
                                 book(kBooks[i].pages, kBooks[i].extra, kBooks[i].objstm));
  }
  return paths[i];
}

// Runs a tool with its output discarded; false when it cannot be run.
bool run_peer(std::vector<std::string> argv) {
  auto status = orvanta::testing::run_quietly(std::move(argv));
  return status && *status != 127;
}

// The peak resident size of one run of a tool, in bytes (0 when unknown). A child's peak counts
// the memory of the process it was spawned from, so the run goes through the small GNU time.
double peak_of(const std::vector<std::string>& argv) {
  const std::string out = (dir() / "peak.txt").string();
  std::vector<std::string> a = {"/usr/bin/time", "-f", "%M", "-o", out};
  a.insert(a.end(), argv.begin(), argv.end());
  if (!run_peer(a)) return 0;
  // A tool that exits non-zero gets a line of GNU time's before the figure: the last word counts.
  std::ifstream f(out);
  std::string word, last;
  while (f >> word) last = word;
  return std::strtod(last.c_str(), nullptr) * 1024.0;
}

// Our command-line tool, beside this program in the build tree (or $OVPDF).
std::string ovpdf_path() {
  if (const char* e = std::getenv("OVPDF")) return e;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path().parent_path() / "tools" / "ovpdf").string();
}

// Each tool as a process of its own, as a user runs it: wall time (the benchmark's), the CPU time
// of the child per run and its peak resident size.
void process_case(benchmark::State& st, std::vector<std::string> argv) {
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  for (auto _ : st)
    if (!run_peer(argv)) st.SkipWithError((argv[0] + " missing or failed").c_str());
  getrusage(RUSAGE_CHILDREN, &after);
  auto secs = [](const rusage& r) {
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6;
  };
  st.counters["child_cpu_ms"] =
      (secs(after) - secs(before)) * 1e3 / double(std::max<int64_t>(1, st.iterations()));
  st.counters["peak_bytes"] = peak_of(argv);
}

// Open and list the pages in this process, ours alone (no peer does this work in-process).
void open_in_process(benchmark::State& st, const fs::path& f, size_t pages) {
  for (auto _ : st) {
    auto file = FileBytes::map_file(f.string(), nullptr);
    auto r = open_document(file, ByteView());
    if (!r.doc || r.doc->pages.size() != pages) st.SkipWithError("open failed");
    benchmark::DoNotOptimize(r);
  }
}
void BM_OpenAndListPages_InProcess(benchmark::State& st) {
  open_in_process(st, many_pages(), 10000);
}
void BM_OpenBook_InProcess(benchmark::State& st) {
  const int i = static_cast<int>(st.range(0));
  open_in_process(st, book_file(i), static_cast<size_t>(kBooks[i].pages));
}

// Open and list the pages, a whole process of each tool: BM_<case>_<tool>.
struct Tool {
  const char* name;
  std::vector<std::string> argv;
};
std::vector<Tool> tools() {
  return {{"OvpdfInfo", {ovpdf_path(), "info"}},
          {"MutoolInfo", {"mutool", "info"}},
          {"QpdfNpages", {"qpdf", "--show-npages"}}};
}
void register_processes() {
  struct File {
    const char* name;
    const fs::path& (*path)();
  };
  // The 10,000-page file, and the 50 MB object-stream file (an empty page tree).
  for (File f : {File{"OpenAndListPages", many_pages}, File{"OpenObjStm", big_objstm}})
    for (const Tool& t : tools())
      benchmark::RegisterBenchmark((std::string("BM_") + f.name + "_" + t.name).c_str(),
                                   [f, t](benchmark::State& st) {
                                     std::vector<std::string> a = t.argv;
                                     a.push_back(f.path().string());
                                     process_case(st, a);
                                   })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1)
          ->Repetitions(9);
  for (const Tool& t : tools())
    benchmark::RegisterBenchmark((std::string("BM_OpenBook_") + t.name).c_str(),
                                 [t](benchmark::State& st) {
                                   std::vector<std::string> a = t.argv;
                                   a.push_back(book_file(static_cast<int>(st.range(0))).string());
                                   process_case(st, a);
                                 })
        ->DenseRange(0, std::size(kBooks) - 1)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(9);
}

// Every object of that file resolved in this process: ours alone, no peer does this work.
void BM_ResolveAllObjStm_InProcess(benchmark::State& st) {
  const fs::path& f = big_objstm();
  size_t n = 0;
  for (auto _ : st) {
    auto file = FileBytes::map_file(f.string(), nullptr);
    auto r = open_document(file, ByteView());
    if (!r.doc) {
      st.SkipWithError("open failed");
      break;
    }
    std::vector<PdfObjRef> ids;
    {
      std::shared_lock<PdfIndexLock> lk(r.doc->xref->index_lock);
      for (const auto& [id, e] : r.doc->xref->index) ids.push_back(id);
    }
    auto ctx = pdf_parse_context_new(r.doc->xref);
    n = 0;
    for (const PdfObjRef& id : ids) n += resolve_chain<ReadObject>(id, ctx).has_value();
  }
  st.counters["objects"] = static_cast<double>(n);
}

const std::string& flate_input() {
  static std::string z = [] {
    std::mt19937 rng(5);
    std::string text;
    while (text.size() < (16u << 20)) {
      text += "BT /F1 12 Tf " + std::to_string(rng() % 600) + " " + std::to_string(rng() % 800) +
              " Td (Some text of a page) Tj ET\n";
    }
    return folaria::syntax::testing::zlib_compress(text, 6);
  }();
  return z;
}
constexpr size_t kFlateOut = 16u << 20;
constexpr size_t kStep = 64u << 10;

// zlib as a plain program inflates a stream whose size it knows, doing the work ours does: one
// new buffer of that size per stream, not zero-filled (ours hands back a new buffer each time,
// unfilled), and raw deflate after the two header bytes, so no Adler-32 (ours checks none).
void BM_Flate_ZlibDirect(benchmark::State& st) {
  const std::string& z = flate_input();
  for (auto _ : st) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[kFlateOut + 4096]);
    z_stream zs{};
    inflateInit2(&zs, -15);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data() + 2));
    zs.avail_in = static_cast<uInt>(z.size() - 2);
    zs.next_out = out.get();
    zs.avail_out = static_cast<uInt>(kFlateOut + 4096);
    inflate(&zs, Z_FINISH);
    inflateEnd(&zs);
    benchmark::DoNotOptimize(out.get());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kFlateOut));
}
void BM_Flate_FilterChain(benchmark::State& st) {
  const std::string& z = flate_input();
  for (auto _ : st) {
    Bytes b = decode_flate(as_bytes(z), kNoLimit);
    benchmark::DoNotOptimize(b.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kFlateOut));
}
// The page-content reader's inflater as the reader uses it: the stream in 64 KiB steps into one
// buffer that the consumer empties after each; beside it zlib in the same steps (raw deflate after
// the header, so it skips the checksum as ours does).
void BM_Flate_OwnInflater(benchmark::State& st) {
  const std::string& z = flate_input();
  Bytes out;
  out.reserve(kStep + 8);
  for (auto _ : st) {
    InflateState s = InflateState::for_input(as_bytes(z));
    while (!s.used_up(as_bytes(z))) {
      out.clear();
      inflate_stream_step(s, as_bytes(z), out, kStep);
      if (out.empty()) break;
      benchmark::DoNotOptimize(out.data());
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kFlateOut));
}
void BM_Flate_ZlibSteps(benchmark::State& st) {
  const std::string& z = flate_input();
  std::vector<uint8_t> out(kStep);
  for (auto _ : st) {
    z_stream zs{};
    inflateInit2(&zs, -15);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data() + 2));
    zs.avail_in = static_cast<uInt>(z.size() - 2);
    int rc;
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(kStep);
      rc = inflate(&zs, Z_NO_FLUSH);
      benchmark::DoNotOptimize(out.data());
    } while (rc == Z_OK);
    inflateEnd(&zs);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kFlateOut));
}

void BM_RepairScan(benchmark::State& st) {
  auto file = FileBytes::map_file(big_objstm().string(), nullptr);
  for (auto _ : st) {
    auto r = xref_rebuild_by_scan(file->view(), ByteView());
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * file->view().size()));
}

BENCHMARK(BM_OpenAndListPages_InProcess)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_OpenBook_InProcess)
    ->DenseRange(0, std::size(kBooks) - 1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5);
BENCHMARK(BM_ResolveAllObjStm_InProcess)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Flate_ZlibDirect)->Unit(benchmark::kMillisecond)->Repetitions(7);
BENCHMARK(BM_Flate_FilterChain)->Unit(benchmark::kMillisecond)->Repetitions(7);
BENCHMARK(BM_Flate_OwnInflater)->Unit(benchmark::kMillisecond)->Repetitions(7);
BENCHMARK(BM_Flate_ZlibSteps)->Unit(benchmark::kMillisecond)->Repetitions(7);
BENCHMARK(BM_RepairScan)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Processes: repetitions (interleaved by run.sh) whose medians make the ratios.
  register_processes();
  benchmark::Initialize(&argc, argv);
  // The files first, so that no repetition times their making.
  many_pages();
  big_objstm();
  for (int i = 0; i < static_cast<int>(std::size(kBooks)); ++i) book_file(i);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(dir(), ec);
  return 0;
}
