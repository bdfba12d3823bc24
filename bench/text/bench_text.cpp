// Layout of whole pages of glyph runs (grouping, per-group layout, page-text assembly): pages
// of 2,000 and 20,000 runs, 3,000 fragments on one baseline that all merge, one line drawn as 16
// interleaving streams, and 20,000 runs at random places (overlapping, and as a cloud of tiny
// separate lines). The 20,000-run page is also written as a PDF with the same glyphs
// at the same places; pdftotext of that file runs in the same process run as a separate process
// and the ratio of the two times is printed.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pdf/text/assembly.h"
#include "pdf/text/runs_text.h"

extern char** environ;

namespace {

using namespace folaria::text;

struct Page {
  std::string name;
  RunsPage page;
};

std::vector<Page>& pages() {
  static std::vector<Page> p;
  return p;
}
std::string g_dir;

bool run_process(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_Layout(benchmark::State& st, size_t i) {
  const Page& p = pages()[i];
  size_t items = 0;
  for (auto _ : st) {
    PageText t = text_layout_runs(p.page.runs, p.page.width, p.page.height, 0);
    items = t.items.size();
    benchmark::DoNotOptimize(t);
  }
  st.counters["runs"] = double(p.page.runs.size());
  st.counters["items"] = double(items);
}

void BM_Pdftotext(benchmark::State& st) {
  const std::string pdf = g_dir + "/page20k.pdf";
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!run_process({"pdftotext", "-q", pdf, "/dev/null"})) {
      st.SkipWithError("pdftotext failed or is not installed");
      break;
    }
    st.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.iterations > 0 && !r.error_occurred) {
        std::string name = r.benchmark_name();
        if (auto cut = name.find("/manual_time"); cut != std::string::npos) name.erase(cut);
        ms[name] = r.GetAdjustedRealTime();
      }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/bench_text.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  if (!run_process({"python3", BENCH_TEXT_FIXTURE_SCRIPT, g_dir})) {
    std::fprintf(stderr, "[bench] the fixture script failed\n");
    return 1;
  }
  for (const char* name :
       {"page2k", "page20k", "merge3000", "streams16", "scattered20k", "cloud20k"}) {
    std::ifstream in(g_dir + "/" + name + ".txt");
    std::stringstream ss;
    ss << in.rdbuf();
    auto parsed = parse_runs_text(ss.str());
    if (auto* e = std::get_if<RunsTextError>(&parsed)) {
      std::fprintf(stderr, "[bench] %s line %llu: %s\n", name, (unsigned long long)e->line,
                   e->reason.c_str());
      return 1;
    }
    pages().push_back({name, std::move(std::get<RunsPage>(parsed))});
  }
  for (size_t i = 0; i < pages().size(); ++i)
    benchmark::RegisterBenchmark(("layout/" + pages()[i].name).c_str(), BM_Layout, i)
        ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("pdftotext/page20k", BM_Pdftotext)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const auto ms = [&](const char* n) { return rep.ms.count(n) ? rep.ms[n] : 0.0; };
  std::printf(
      "\ntargets: layout/page20k < 20 ms: %.2f ms; worst cases < 200 ms: merge3000 %.2f ms, "
      "streams16 %.2f ms, scattered20k %.2f ms, cloud20k %.2f ms\n",
      ms("layout/page20k"), ms("layout/merge3000"), ms("layout/streams16"),
      ms("layout/scattered20k"), ms("layout/cloud20k"));
  if (ms("pdftotext/page20k") > 0)
    std::printf("layout/page20k / pdftotext/page20k = %.3f (target under 0.25)\n",
                ms("layout/page20k") / ms("pdftotext/page20k"));
  for (const char* f : {"page2k.txt", "page20k.txt", "page20k.pdf", "merge3000.txt",
                        "streams16.txt", "scattered20k.txt", "cloud20k.txt"})
    std::remove((g_dir + "/" + f).c_str());
  rmdir(g_dir.c_str());
  benchmark::Shutdown();
  return 0;
}
