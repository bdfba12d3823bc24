// The memory a 300 MB answer costs the request core (it must stop at its cap, far below), and
// the time it takes to give up on it. Peak RSS is the whole process's high-water mark.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "app/api/api_base.h"
#include "app/api/api_request.h"
#include "testing/fake_service/fake_service.h"

namespace {
using namespace orvanta;

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

void BM_HugeJsonAnswer(benchmark::State& state) {
  testing::FakeService svc;
  svc.on("GET", "/huge", testing::Reply::filler(200, size_t{300} << 20));
  set_api_base(svc.base_url());
  for (auto _ : state) {
    auto r = api_request(HttpMethod::Get, "/huge", std::nullopt, false);
    if (r) state.SkipWithError("a 300 MB answer was read whole");
    benchmark::DoNotOptimize(r);
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_HugeJsonAnswer)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
