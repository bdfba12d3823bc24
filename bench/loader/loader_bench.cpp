// Document-loader benchmarks with their peers in the same run: the whole load of a 2,000-page
// ghostscript export and of a 200,000-object object-stream file, on 1 and 2 threads, beside
// "qpdf --json" and "mutool show FILE grep", which both read every object too.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "pdf/loader/reader.h"
#include "testing/cos_pdf/cos_pdf_writer.h"
#include "testing/process/process.h"

namespace {
using namespace folaria::loader;
namespace fs = std::filesystem;

// The directory is made on the first call, and every fixture then shares it.
fs::path& dir() {
  static fs::path d = orvanta::testing::make_temp_dir("ov-loader-bench");
  return d;
}

bool run_peer(std::vector<std::string> argv) {
  return orvanta::testing::run_quietly(std::move(argv)) == 0;
}

// The initialiser runs once, on first use. Benchmarks call this while building the arguments of
// load_all or peer, before the timed loop starts, so writing the file is not measured.
const fs::path& objstm_file() {
  static fs::path p = [] {
    fs::path f = dir() / "objstm-200000.pdf";
    orvanta::testing::write_file(f, folaria::cos::testing::cos_link_annotations_document(200000));
    return f;
  }();
  return p;
}

// Built once like the object-stream file, but through gs, which must be installed.
const fs::path& pages_file() {
  static fs::path p = [] {
    const fs::path ps = dir() / "pages.ps", f = dir() / "pages-2000.pdf";
    // The stream is a temporary, closed at the end of this statement, so the whole program is on
    // disk before gs opens it. The bar's width varies with the page number: 101 on page 1, 399 on
    // page 299, 100 on page 300.
    std::ofstream(ps)
        << "%!PS\n/Helvetica findfont 11 scalefont setfont\n"
           "1 1 2000 { /n exch def 72 720 moveto (Page ) show n 10 string cvs show\n"
           "  72 700 moveto (Some text of the page, to give it a content stream.) show\n"
           "  0 0 1 setrgbcolor 72 72 n 300 mod 100 add 50 rectfill showpage } for\n";
    run_peer({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite", "-sOutputFile=" + f.string(),
              ps.string()});
    return f;
  }();
  return p;
}

// Reads the file and loads every object into memory, as the peers' runs read every object.
void load_all(benchmark::State& st, const fs::path& f, int threads) {
  size_t loaded = 0;
  for (auto _ : st) {
    // Reading from disk stays inside the timed loop because the peers also open the file on every
    // run.
    std::ifstream in(f, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Declared after the bytes it is given, so the text outlives the reader and the load.
    LoaderReader r;
    r.buffer = bytes;
    r.decode_limit = kLoaderDecodeLimit;
    r.threads = threads;
    auto d = loader_read_document(r);
    if (!d) {
      st.SkipWithError("load failed");
      break;
    }
    // Overwritten by each iteration: the counter shows the object count of one load, not a sum,
    // and stays 0 if the first load fails.
    loaded = d->objects.size();
  }
  st.counters["objects"] = static_cast<double>(loaded);
}

// run_peer takes its arguments by value, so argv is still whole for the next iteration. Each
// iteration includes starting the process and waiting for its exit.
void peer(benchmark::State& st, std::vector<std::string> argv) {
  for (auto _ : st)
    if (!run_peer(argv)) st.SkipWithError("peer missing or failed");
}

void BM_ObjStm_Ours1(benchmark::State& st) { load_all(st, objstm_file(), 1); }
void BM_ObjStm_Ours2(benchmark::State& st) { load_all(st, objstm_file(), 2); }
void BM_ObjStm_QpdfJson(benchmark::State& st) {
  peer(st, {"qpdf", "--json", objstm_file().string()});
}
void BM_ObjStm_MutoolShowGrep(benchmark::State& st) {
  peer(st, {"mutool", "show", objstm_file().string(), "grep"});
}
void BM_Pages_Ours1(benchmark::State& st) { load_all(st, pages_file(), 1); }
void BM_Pages_Ours2(benchmark::State& st) { load_all(st, pages_file(), 2); }
void BM_Pages_QpdfJson(benchmark::State& st) {
  peer(st, {"qpdf", "--json", pages_file().string()});
}
void BM_Pages_MutoolShowGrep(benchmark::State& st) {
  peer(st, {"mutool", "show", pages_file().string(), "grep"});
}

// A fixed iteration count keeps the library from choosing one itself, so each of these slow cases
// loads the file exactly three times.
BENCHMARK(BM_ObjStm_Ours1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ObjStm_Ours2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ObjStm_QpdfJson)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ObjStm_MutoolShowGrep)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Pages_Ours1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Pages_Ours2)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Pages_QpdfJson)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Pages_MutoolShowGrep)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
