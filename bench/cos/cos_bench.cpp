// Object-layer benchmarks with their peers in the same run: opening and loading every object of a
// 200,000-object object-stream file and of a 2,000-page file, beside "mutool show FILE grep" and
// "qpdf --json", which both read every object too.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "pdf/cos/open.h"
#include "pdf/cos/store.h"
#include "testing/cos_pdf/cos_pdf_writer.h"

extern char** environ;

namespace {
using namespace folaria::cos;
using folaria::cos::testing::CosPdfWriter;
namespace fs = std::filesystem;

fs::path& dir() {
  static fs::path d = [] {
    char tmpl[] = "/tmp/ov-cos-bench-XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  return d;
}

void write(const fs::path& p, const std::string& b) {
  std::ofstream f(p, std::ios::binary);
  f << b;
}

const fs::path& objstm_file() {
  static fs::path p = [] {
    CosPdfWriter w;
    w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
    uint32_t n = 3;
    while (n < 200000) {
      const uint32_t stream = n++;
      std::vector<std::pair<uint32_t, std::string>> members;
      for (int k = 0; k < 200 && n < 200000; ++k, ++n)
        members.emplace_back(n, "<< /Type /Annot /Subtype /Link /Rect [0 0 " +
                                    std::to_string(n % 600) + " 20] /Border [0 0 0] /Dest [" +
                                    std::to_string(n) + " 0 R /XYZ 0 792 0] /NM (link " +
                                    std::to_string(n) + ") >>");
      w.object_stream(stream, members);
    }
    w.xref_stream(n, " /Root 1 0 R");
    fs::path f = dir() / "objstm-200000.pdf";
    write(f, w.bytes());
    return f;
  }();
  return p;
}

const fs::path& pages_file() {
  static fs::path p = [] {
    fs::path f = dir() / "pages-2000.pdf";
    write(f, folaria::cos::testing::cos_simple_document(2000));
    return f;
  }();
  return p;
}

bool run_peer(std::vector<std::string> argv) {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
    for (uint32_t n : cos_in_use_object_numbers(*d->xref, d->file())) loaded += cos_load_object(*d, n).ok();
  }
  st.counters["objects"] = static_cast<double>(loaded);
}

void BM_LoadAllObjStm_Ours(benchmark::State& st) { load_all(st, objstm_file()); }
void BM_LoadAllObjStm_MutoolShowGrep(benchmark::State& st) {
  for (auto _ : st)
    if (!run_peer({"mutool", "show", objstm_file().string(), "grep"})) st.SkipWithError("mutool missing");
}
void BM_LoadAllObjStm_QpdfJson(benchmark::State& st) {
  for (auto _ : st)
    if (!run_peer({"qpdf", "--json", objstm_file().string()})) st.SkipWithError("qpdf missing");
}
void BM_LoadAllPages_Ours(benchmark::State& st) { load_all(st, pages_file()); }
void BM_LoadAllPages_MutoolShowGrep(benchmark::State& st) {
  for (auto _ : st)
    if (!run_peer({"mutool", "show", pages_file().string(), "grep"})) st.SkipWithError("mutool missing");
}
void BM_LoadAllPages_QpdfJson(benchmark::State& st) {
  for (auto _ : st)
    if (!run_peer({"qpdf", "--json", pages_file().string()})) st.SkipWithError("qpdf missing");
}

BENCHMARK(BM_LoadAllObjStm_Ours)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadAllObjStm_MutoolShowGrep)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadAllObjStm_QpdfJson)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadAllPages_Ours)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadAllPages_MutoolShowGrep)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadAllPages_QpdfJson)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
