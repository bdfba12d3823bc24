// Syntax layer benchmarks with their peers in the same run: opening and listing the pages of a
// 10,000-page file and resolving every object of a 50 MB object-stream file (beside mutool info
// and qpdf --show-npages), Flate decoding beside zlib, and the repair scan.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "pdf/syntax/document.h"
#include "pdf/syntax/filter.h"
#include "pdf/syntax/test_pdf_writer.h"

extern char** environ;

namespace {
using namespace folaria::syntax;
using folaria::syntax::testing::PdfWriter;
namespace fs = std::filesystem;

fs::path& dir() {
  static fs::path d = [] {
    char tmpl[] = "/tmp/ov-syntax-bench-XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  return d;
}

void write(const fs::path& p, const std::string& b) {
  std::ofstream f(p, std::ios::binary);
  f << b;
}

const fs::path& many_pages() {
  static fs::path p = [] {
    fs::path f = dir() / "pages-10000.pdf";
    write(f, folaria::syntax::testing::simple_document(10000, "0 0 m 100 100 l S"));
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
        members.push_back({next, "<< /Type /Thing /N " + std::to_string(next) + " /Data <" + data + "> >>"});
        ++next;
      }
      w.object_stream(stm++, members);
      if (stm == 99) stm = next++;
    }
    w.xref_stream(next, " /Root 1 0 R");
    fs::path f = dir() / "objstm-50mb.pdf";
    write(f, w.bytes());
    return f;
  }();
  return p;
}

// Runs a peer tool with its output discarded; false when it cannot be run.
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
  return WIFEXITED(status);
}

void BM_OpenAndListPages_Ours(benchmark::State& st) {
  const fs::path& f = many_pages();
  for (auto _ : st) {
    auto file = FileBytes::map_file(f.string(), nullptr);
    auto r = open_document(file, ByteView());
    if (!r.doc || r.doc->pages.size() != 10000) st.SkipWithError("open failed");
    benchmark::DoNotOptimize(r);
  }
}
void BM_OpenAndListPages_MutoolInfo(benchmark::State& st) {
  for (auto _ : st)
    if (!run_peer({"mutool", "info", many_pages().string()})) st.SkipWithError("mutool missing");
}
void BM_OpenAndListPages_QpdfNpages(benchmark::State& st) {
  for (auto _ : st)
    if (!run_peer({"qpdf", "--show-npages", many_pages().string()})) st.SkipWithError("qpdf missing");
}

void BM_ResolveAllObjStm_Ours(benchmark::State& st) {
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
      std::shared_lock<std::shared_mutex> lk(r.doc->xref->index_lock);
      for (const auto& [id, e] : r.doc->xref->index) ids.push_back(id);
    }
    auto ctx = pdf_parse_context_new(r.doc->xref);
    n = 0;
    for (const PdfObjRef& id : ids) n += resolve_chain<ReadObject>(id, ctx).has_value();
  }
  st.counters["objects"] = static_cast<double>(n);
}
void BM_ResolveAllObjStm_MutoolInfo(benchmark::State& st) {
  for (auto _ : st)
    if (!run_peer({"mutool", "info", big_objstm().string()})) st.SkipWithError("mutool missing");
}
void BM_ResolveAllObjStm_QpdfNpages(benchmark::State& st) {
  for (auto _ : st)
    if (!run_peer({"qpdf", "--show-npages", big_objstm().string()})) st.SkipWithError("qpdf missing");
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

void BM_Flate_ZlibDirect(benchmark::State& st) {
  const std::string& z = flate_input();
  std::vector<uint8_t> out(kFlateOut + 4096);
  for (auto _ : st) {
    uLongf n = out.size();
    uncompress(out.data(), &n, reinterpret_cast<const Bytef*>(z.data()), z.size());
    benchmark::DoNotOptimize(out.data());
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
void BM_Flate_OwnInflater(benchmark::State& st) {
  const std::string& z = flate_input();
  for (auto _ : st) {
    InflateState s = InflateState::for_input(as_bytes(z));
    Bytes out;
    out.reserve(kFlateOut);
    inflate_stream_step(s, as_bytes(z), out, SIZE_MAX);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kFlateOut));
}

void BM_RepairScan(benchmark::State& st) {
  auto file = FileBytes::map_file(big_objstm().string(), nullptr);
  for (auto _ : st) {
    auto r = xref_rebuild_by_scan(file->view(), PdfObjectContext::detached(false), true, ByteView());
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * file->view().size()));
}

BENCHMARK(BM_OpenAndListPages_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAndListPages_MutoolInfo)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenAndListPages_QpdfNpages)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ResolveAllObjStm_Ours)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ResolveAllObjStm_MutoolInfo)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ResolveAllObjStm_QpdfNpages)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Flate_ZlibDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flate_FilterChain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flate_OwnInflater)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepairScan)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(dir(), ec);
  return 0;
}
