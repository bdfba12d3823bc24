// Object-layer benchmarks with their peers in the same run: opening and loading every object of a
// 200,000-object object-stream file and of a 2,000-page file, beside "mutool show FILE grep" and
// "qpdf --json", which both read every object too.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "pdf/cos/open.h"
#include "pdf/cos/store.h"
#include "testing/cos_pdf/cos_pdf_writer.h"
#include "testing/process/process.h"

namespace {
using namespace folaria::cos;
namespace fs = std::filesystem;

fs::path& dir() {
  static fs::path d = orvanta::testing::make_temp_dir("ov-cos-bench");
  return d;
}

const fs::path& objstm_file() {
  static fs::path p = [] {
    fs::path f = dir() / "objstm-200000.pdf";
    orvanta::testing::write_file(f, folaria::cos::testing::cos_link_annotations_document(200000));
    return f;
  }();
  return p;
}

const fs::path& pages_file() {
  static fs::path p = [] {
    fs::path f = dir() / "pages-2000.pdf";
    orvanta::testing::write_file(f, folaria::cos::testing::cos_simple_document(2000));
    return f;
  }();
  return p;
}

bool run_peer(std::vector<std::string> argv) {
  return orvanta::testing::run_quietly(std::move(argv)) == 0;
}

// Reads the file, opens it and loads every in-use object, as the peers' runs do.
void load_all(benchmark::State& st, const fs::path& f) {
  size_t loaded = 0;
  for (auto _ : st) {
    std::ifstream in(f, std::ios::binary);
    auto bytes = std::make_shared<CosBytes>((std::istreambuf_iterator<char>(in)),
                                            std::istreambuf_iterator<char>());
    auto d = cos_open_document(std::move(bytes), std::nullopt);
    if (!d) {
      st.SkipWithError("open failed");
      break;
    }
    loaded = 0;
    for (uint32_t n : cos_in_use_object_numbers(*d->xref, d->file()))
      loaded += cos_load_object(*d, n).ok();
  }
  st.counters["objects"] = static_cast<double>(loaded);
}

// One peer run per iteration; a peer that is missing or fails skips the case.
void peer(benchmark::State& st, std::vector<std::string> argv) {
  for (auto _ : st)
    if (!run_peer(argv)) st.SkipWithError("peer missing or failed");
}

void BM_LoadAllObjStm_Ours(benchmark::State& st) { load_all(st, objstm_file()); }
void BM_LoadAllObjStm_MutoolShowGrep(benchmark::State& st) {
  peer(st, {"mutool", "show", objstm_file().string(), "grep"});
}
void BM_LoadAllObjStm_QpdfJson(benchmark::State& st) {
  peer(st, {"qpdf", "--json", objstm_file().string()});
}
void BM_LoadAllPages_Ours(benchmark::State& st) { load_all(st, pages_file()); }
void BM_LoadAllPages_MutoolShowGrep(benchmark::State& st) {
  peer(st, {"mutool", "show", pages_file().string(), "grep"});
}
void BM_LoadAllPages_QpdfJson(benchmark::State& st) {
  peer(st, {"qpdf", "--json", pages_file().string()});
}

BENCHMARK(BM_LoadAllObjStm_Ours)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadAllObjStm_MutoolShowGrep)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadAllObjStm_QpdfJson)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadAllPages_Ours)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadAllPages_MutoolShowGrep)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadAllPages_QpdfJson)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
