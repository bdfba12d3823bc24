// JBIG2 decoding speed: generic regions (template 0, nominal and odd AT pixels), text regions
// and halftone regions, each decoded by our decoder and by jbig2dec from the same file in the
// same run. jbig2dec runs as a separate process; its start-up time (the median of runs on a
// 1 x 1 page) is subtracted. Ratios come from the median repetition of each. At the end, whole
// processes side by side on every file: `ovpdf jbig2` and jbig2dec, one process each, runs
// interleaved, median wall and CPU time. A file that jbig2dec cannot decode (it reports a fatal
// error and still exits 0) gets no ratio: the peer's failure is printed instead.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "pdf/codec/jbig2/jbig2.h"
#include "testing/jbig2/encoder.h"

extern char** environ;

namespace {

using namespace ovtest::jbig2;

struct Fixture {
  std::string name;
  std::string unit;  // what the rate counts
  double units = 0;
  std::vector<uint8_t> file;
  std::string path;
  bool kept = false;         // a file of the source tree: never removed
  bool peer_decodes = true;  // jbig2dec decodes it without a fatal error
};

Fixture generic_fixture(const char* name, std::vector<At> at) {
  std::mt19937 rng(1);
  StreamBuilder b;
  const uint32_t w = 2048, h = 2048;
  b.page_info(w, h);
  b.generic_region(random_img(rng, w, h, 70, true), 0, 0, 0, 0, false, at);
  return {name, "Mpixel", w * double(h) / 1e6, b.file(true), ""};
}

Fixture text_fixture() {
  std::mt19937 rng(2);
  StreamBuilder b;
  const uint32_t w = 2400, h = 3200;
  b.page_info(w, h);
  std::vector<std::vector<NewSymbol>> classes;
  for (uint32_t ch : {14u, 18u, 22u, 26u}) {
    std::vector<NewSymbol> c;
    for (uint32_t i = 0; i < 16; ++i) {
      NewSymbol s;
      s.bitmap = random_img(rng, 6 + i, ch, 110, false);
      c.push_back(s);
    }
    classes.push_back(c);
  }
  uint32_t d = b.symbol_dictionary({}, classes, std::vector<bool>(64, true), {});
  const int regions = 4, per = 10000;
  for (int r = 0; r < regions; ++r) {
    std::vector<Instance> inst;
    int t = 30, s = 0;
    for (int i = 0; i < per; ++i) {
      if (s > int(w) - 60) {
        s = 0;
        t += 30;
      }
      Instance in;
      in.id = rng() % 64;
      in.s = s;
      in.t = t;
      inst.push_back(in);
      s += 22 + int(rng() % 6);
    }
    b.text_region({d}, w, h / regions, 0, uint32_t(r) * (h / regions), 0, inst, {});
  }
  return {"text_region", "instances", double(regions * per), b.file(true), ""};
}

Fixture halftone_fixture() {
  std::mt19937 rng(3);
  StreamBuilder b;
  const uint32_t w = 2400, h = 3200, hgw = 600, hgh = 800;
  b.page_info(w, h);
  std::vector<Img> pats;
  for (int g = 0; g < 16; ++g) {
    Img p(4, 4);
    for (int k = 0; k < g; ++k) p.set(k % 4, (k / 4 + k) % 4, 1);
    pats.push_back(p);
  }
  uint32_t pd = b.pattern_dictionary(pats, 0);
  std::vector<uint32_t> gray(size_t(hgw) * hgh);
  for (uint32_t y = 0; y < hgh; ++y)
    for (uint32_t x = 0; x < hgw; ++x)
      gray[size_t(y) * hgw + x] = ((x / 40 + y / 50) + (rng() % 3 == 0)) % 16;
  b.halftone_region(pd, pats, w, h, 0, 0, 0, hgw, hgh, 0, 0, 4 * 256, 0, gray, 0, false, 0, 0);
  return {"halftone", "cells", double(hgw) * hgh, b.file(true), ""};
}

std::vector<Fixture>& fixtures() {
  static std::vector<Fixture> f;
  return f;
}
std::string g_dir;
std::string g_tiny;

struct ProcessTime {
  double wall = -1;  // negative: the process failed or could not start
  double cpu = 0;    // user + system of the child
};

ProcessTime run_process(std::vector<std::string> args, const char* err_path = "/dev/null") {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return {};
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  ProcessTime t;
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  t.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) t.wall = -1;
  return t;
}

// Both write their PBM to a file of the bench's directory.
std::vector<std::string> jbig2dec_args(const std::string& path) {
  return {"jbig2dec", "-q", "-t", "pbm", "-o", g_dir + "/jbig2dec.pbm", path};
}
std::vector<std::string> ovpdf_args(const std::string& path) {
  return {OV_OVPDF_PATH, "jbig2", path, "-o", g_dir + "/ovpdf.pbm"};
}

double run_jbig2dec(const std::string& path) { return run_process(jbig2dec_args(path)).wall; }

// Whether jbig2dec decodes the file: it says FATAL ERROR on standard error and exits 0 when it
// gives up part way.
bool jbig2dec_decodes(const std::string& path) {
  const std::string err = g_dir + "/jbig2dec.err";
  ProcessTime t =
      run_process({"jbig2dec", "-t", "pbm", "-o", g_dir + "/jbig2dec.pbm", path}, err.c_str());
  std::ifstream in(err);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(err.c_str());
  return t.wall >= 0 && text.find("FATAL ERROR") == std::string::npos;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median wall and CPU time of `runs` runs of each command, the two alternating so that both see
// the same load; a failed run makes its side's wall negative.
std::pair<ProcessTime, ProcessTime> interleaved(const std::vector<std::string>& a,
                                                const std::vector<std::string>& b, int runs) {
  std::vector<double> aw, ac, bw, bc;
  bool a_ok = true, b_ok = true;
  for (int i = 0; i < runs; ++i) {
    ProcessTime x = run_process(a), y = run_process(b);
    a_ok = a_ok && x.wall >= 0;
    b_ok = b_ok && y.wall >= 0;
    aw.push_back(x.wall);
    ac.push_back(x.cpu);
    bw.push_back(y.wall);
    bc.push_back(y.cpu);
  }
  return {{a_ok ? median(aw) : -1, median(ac)}, {b_ok ? median(bw) : -1, median(bc)}};
}

void print_processes(const char* what, const std::string& path) {
  auto [o, j] = interleaved(ovpdf_args(path), jbig2dec_args(path), 21);
  if (o.wall < 0 || j.wall < 0) {
    std::printf("%-34s a process failed (is jbig2dec installed?)\n", what);
    return;
  }
  std::printf("%-34s ovpdf %6.2f ms wall %6.2f ms CPU  jbig2dec %6.2f ms wall %6.2f ms CPU  ", what,
              o.wall * 1e3, o.cpu * 1e3, j.wall * 1e3, j.cpu * 1e3);
  if (!jbig2dec_decodes(path))
    std::printf("no ratio: jbig2dec stops with a fatal error\n");
  else
    std::printf("ratio %.2f wall %.2f CPU\n", o.wall / j.wall, j.cpu > 0 ? o.cpu / j.cpu : 0.0);
}

double g_startup = 0;

void BM_Ours(benchmark::State& st, size_t i) {
  const Fixture& f = fixtures()[i];
  for (auto _ : st) {
    uint64_t budget = uint64_t(1) << 40;
    auto r = folaria::jbig2::jbig2_decode(f.file, std::nullopt, budget,
                                          folaria::jbig2::Jbig2OutputMode::Packed);
    if (!r.ok()) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  st.counters[f.unit + "/s"] =
      benchmark::Counter(f.units * double(st.iterations()), benchmark::Counter::kIsRate);
}

void BM_Jbig2dec(benchmark::State& st, size_t i) {
  const Fixture& f = fixtures()[i];
  if (!f.peer_decodes) {
    // Its time would be that of giving up, not of decoding.
    st.SkipWithError("jbig2dec stops with a fatal error");
    return;
  }
  for (auto _ : st) {
    double t = run_jbig2dec(f.path);
    if (t < 0) {
      st.SkipWithError("jbig2dec failed or is not installed");
      break;
    }
    st.SetIterationTime(std::max(1e-6, t - g_startup));
  }
  st.counters[f.unit + "/s"] =
      benchmark::Counter(f.units * double(st.iterations()), benchmark::Counter::kIsRate);
}

// Records each repetition's time per iteration so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::vector<double>> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred)
        seconds[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/bench_jbig2.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  auto& f = fixtures();
  f.push_back(generic_fixture("generic_t0_nominal", {}));
  f.push_back(generic_fixture("generic_t0_odd_at", {{2, -1}, {-2, -1}, {1, -2}, {-4, -2}}));
  f.push_back(text_fixture());
  f.push_back(halftone_fixture());
  // Public conformance streams with refinement and aggregate dictionaries (one 1728 x 2339 page).
  for (const char* name : {"042_13", "042_14"}) {
    Fixture c;
    c.name = std::string("conformance_") + name;
    c.unit = "pages";
    c.units = 1;
    c.path = std::string(OV_JBIG2_TESTDATA) + "/" + name + ".jb2";
    std::ifstream in(c.path, std::ios::binary);
    c.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    c.kept = true;
    f.push_back(std::move(c));
  }
  for (auto& x : f) {
    if (x.kept) continue;
    x.path = g_dir + "/" + x.name + ".jb2";
    std::ofstream(x.path, std::ios::binary)
        .write(reinterpret_cast<const char*>(x.file.data()), std::streamsize(x.file.size()));
  }
  {
    StreamBuilder tiny;
    tiny.page_info(1, 1);
    auto bytes = tiny.file(true);
    g_tiny = g_dir + "/tiny.jb2";
    std::ofstream(g_tiny, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    std::vector<double> runs;
    for (int i = 0; i < 11; ++i)
      if (double t = run_jbig2dec(g_tiny); t >= 0) runs.push_back(t);
    g_startup = median(runs);
  }
  for (auto& x : f) x.peer_decodes = jbig2dec_decodes(x.path);
  for (size_t i = 0; i < f.size(); ++i) {
    benchmark::RegisterBenchmark(("ours/" + f[i].name).c_str(), BM_Ours, i)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("jbig2dec/" + f[i].name).c_str(), BM_Jbig2dec, i)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\njbig2dec start-up subtracted: %.2f ms (median of 11 runs on a 1 x 1 page)\n",
              g_startup * 1e3);
  std::printf(
      "median repetitions; jbig2dec decodes the same file to PBM as a process of its own\n");
  for (size_t i = 0; i < f.size(); ++i) {
    const Fixture& x = f[i];
    auto o = rep.seconds.find("ours/" + x.name), p = rep.seconds.find("jbig2dec/" + x.name);
    if (o == rep.seconds.end()) continue;
    if (!x.peer_decodes) {
      std::printf("%-24s ours %9.2f ms  no ratio: jbig2dec stops with a fatal error\n",
                  x.name.c_str(), median(o->second));
      continue;
    }
    if (p == rep.seconds.end()) continue;
    const double ours = median(o->second), peer = median(p->second);
    std::printf("%-24s ours %9.2f ms  jbig2dec %9.2f ms  ours is %.2fx as fast\n", x.name.c_str(),
                ours, peer, peer / ours);
  }
  std::printf("\nwhole processes, one per file, median of 21 interleaved runs:\n");
  print_processes("start-up (1 x 1 page)", g_tiny);
  {
    std::mt19937 rng(3);
    StreamBuilder small;
    small.page_info(256, 256);
    small.generic_region(random_img(rng, 256, 256, 70, true), 0, 0, 0, 0, false, {});
    auto bytes = small.file(true);
    std::string path = g_dir + "/small.jb2";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    print_processes("small generic region 256^2", path);
    std::remove(path.c_str());
  }
  for (auto& x : f) print_processes(x.name.c_str(), x.path);
  for (auto& x : f)
    if (!x.kept) std::remove(x.path.c_str());
  for (const char* out : {"/jbig2dec.pbm", "/ovpdf.pbm"}) std::remove((g_dir + out).c_str());
  std::remove(g_tiny.c_str());
  rmdir(g_dir.c_str());
  return 0;
}
