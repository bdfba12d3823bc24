// Circle chat: the time from the service flushing a token's event to the UI event for it, over a
// reply of 10,000 tokens on 127.0.0.1, one token in flight at a time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/api/api_base.h"
#include "app/api/sse_stream.h"
#include "app/circles/circles_commands.h"
#include "testing/fake_service/fake_service.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTokens = 10'000;

// Shared by the hooks that send tokens and the handle that receives them; m guards both vectors.
// Entry i of each belongs to token i, as tokens go out in order.
struct Stamps {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Clock::time_point> flushed, emitted;
};

class StampingHandle final : public orvanta::AppHandle {
 public:
  explicit StampingHandle(Stamps& s) : s_(s) {}
  void emit(std::string_view event, const orvanta::Json&) override {
    // Only token events get a stamp: one for another event would make the two sizes differ and
    // upset the wait before the next token.
    if (event != "circle-chat-token") return;
    std::lock_guard l(s_.m);
    s_.emitted.push_back(Clock::now());
    s_.cv.notify_all();
  }
  // Drops the target and stamps like a plain emit, so a token counts whichever of the two calls
  // delivers it.
  void emit_to(std::string_view, std::string_view e, const orvanta::Json& p) override {
    emit(e, p);
  }

 private:
  Stamps& s_;
};

void BM_circle_chat_flush_to_event(benchmark::State& state) {
  orvanta::testing::FakeService svc;
  orvanta::set_api_base(svc.base_url());
  std::vector<double> latencies_us;
  for (auto _ : state) {
    state.PauseTiming();
    Stamps stamps;
    std::vector<orvanta::testing::StreamPiece> pieces;
    pieces.reserve(kTokens + 1);
    for (int i = 0; i < kTokens; ++i) {
      orvanta::testing::StreamPiece p;
      p.data = orvanta::testing::sse_event("token", R"({"delta":"w )" + std::to_string(i) + "\"}");
      // Each token goes out once the one before it has reached the UI: the time measured is
      // one token's way, not a queue behind it.
      p.before = [&stamps] {
        std::unique_lock l(stamps.m);
        // Equal sizes mean no token is under way: token 0 finds both at 0 and leaves at once,
        // token 3 needs both at 3. The wait gives up after a second, so a missing token cannot
        // block the reply for good.
        stamps.cv.wait_for(l, std::chrono::seconds(1),
                           [&] { return stamps.emitted.size() == stamps.flushed.size(); });
        stamps.flushed.push_back(Clock::now());
      };
      pieces.push_back(std::move(p));
    }
    // Has no hook, so it adds no flush stamp and the vectors hold tokens only.
    pieces.push_back({orvanta::testing::sse_event("done", R"({"message":null})")});
    // Registered anew in each iteration because the hooks refer to this iteration's stamps, which
    // die at its end.
    svc.on("POST", "/circles/c/chat/stream", orvanta::testing::Reply::sse(std::move(pieces)));
    auto handle = std::make_shared<StampingHandle>(stamps);
    state.ResumeTiming();
    orvanta::run_sse_stream(orvanta::circles::circle_chat_kind(), handle, "s",
                            "/circles/c/chat/stream",
                            orvanta::Json{{"clientId", "k"}, {"body", "hi"}});
    state.PauseTiming();
    std::lock_guard l(stamps.m);
    if (stamps.emitted.size() != static_cast<size_t>(kTokens)) state.SkipWithError("tokens lost");
    for (size_t i = 0; i < stamps.emitted.size() && i < stamps.flushed.size(); ++i)
      latencies_us.push_back(
          std::chrono::duration<double, std::micro>(stamps.emitted[i] - stamps.flushed[i]).count());
    state.ResumeTiming();
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  // With no samples the mean would divide by zero and the percentiles would read past the end.
  if (!latencies_us.empty()) {
    double sum = 0;
    for (double v : latencies_us) sum += v;
    state.counters["mean_us"] = sum / static_cast<double>(latencies_us.size());
    state.counters["p50_us"] = latencies_us[latencies_us.size() / 2];
    // Three full iterations give 30,000 samples, so this reads index 29,700 of the sorted list.
    state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
  }
  state.counters["tokens"] = kTokens;
}
BENCHMARK(BM_circle_chat_flush_to_event)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
