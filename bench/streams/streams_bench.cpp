// The server-sent event reader over a real loopback connection to the fake service:
// - throughput: 10,000 small events written back to back, events per second handed on;
// - latency: events written one at a time with a pause between them, the time from the
//   service's write of an event to its hand-over by the reader (mean and worst).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/api/request_helpers.h"
#include "testing/fake_service/fake_service.h"

namespace {

using namespace orvanta;
using Clock = std::chrono::steady_clock;
using orvanta::testing::FakeService;
using orvanta::testing::Reply;
using orvanta::testing::StreamPiece;

std::string small_event(int i) {
  return "event: card\ndata: {\"index\":" + std::to_string(i) +
         ",\"card\":{\"f\":\"q\",\"b\":\"a\"}}\n\n";
}

void BM_sse_reader_throughput(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  FakeService svc;
  // A few events per write, as a service flushing often would send them.
  std::vector<StreamPiece> pieces;
  for (int i = 0; i < n; i += 4) {
    std::string chunk;
    for (int j = i; j < std::min(n, i + 4); ++j) chunk += small_event(j);
    pieces.push_back({chunk, 0});
  }
  svc.on("POST", "/s", Reply::sse(pieces));
  size_t events = 0;
  for (auto _ : state) {
    auto stream = send_stream_request(svc.base_url() + "/s", Json::object(), std::nullopt);
    if (!stream) {
      state.SkipWithError(stream.error().description.c_str());
      break;
    }
    auto s = read_sse_events(**stream, [&](const SseEvent& e) {
      ++events;
      benchmark::DoNotOptimize(e.data.data());
    });
    if (!s) {
      state.SkipWithError(s.error().c_str());
      break;
    }
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_sse_reader_throughput)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_sse_flush_to_emit_latency(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  FakeService svc;
  auto written = std::make_shared<std::vector<Clock::time_point>>(n);
  std::vector<StreamPiece> pieces;
  for (int i = 0; i < n; ++i) {
    pieces.push_back({small_event(i), 1, [written, i] { (*written)[i] = Clock::now(); }});
  }
  svc.on("POST", "/s", Reply::sse(pieces));
  std::vector<double> latencies_us;
  for (auto _ : state) {
    auto stream = send_stream_request(svc.base_url() + "/s", Json::object(), std::nullopt);
    if (!stream) {
      state.SkipWithError(stream.error().description.c_str());
      break;
    }
    int i = 0;
    auto s = read_sse_events(**stream, [&](const SseEvent&) {
      auto now = Clock::now();
      if (i < n) {
        latencies_us.push_back(
            std::chrono::duration<double, std::micro>(now - (*written)[i]).count());
      }
      ++i;
    });
    if (!s) {
      state.SkipWithError(s.error().c_str());
      break;
    }
  }
  if (latencies_us.empty()) return;
  std::sort(latencies_us.begin(), latencies_us.end());
  double sum = 0;
  for (double v : latencies_us) sum += v;
  state.counters["mean_us"] = sum / static_cast<double>(latencies_us.size());
  state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
  state.counters["max_us"] = latencies_us.back();
}
BENCHMARK(BM_sse_flush_to_emit_latency)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
