// call_ws_send while the peer has stopped reading: queuing must not wait for the network, so
// the cost per text stays flat however much is already waiting.
#include <benchmark/benchmark.h>

#include <string>

#include "app/calls/call_socket.h"
#include "testing/ws_peer/ws_peer.h"

namespace {

void BM_call_ws_send_peer_not_reading(benchmark::State& state) {
  orvanta::testing::WsPeer peer("/ws/c", {orvanta::testing::WsTurn{{}, std::nullopt}});
  auto s = orvanta::calls::call_ws_connect(
      "ws://127.0.0.1:" + std::to_string(peer.port()) + "/ws/c", "bench", nullptr);
  if (!s) {
    state.SkipWithError(s.error().c_str());
    return;
  }
  peer.stop_reading();
  const std::string text(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto r = orvanta::calls::call_ws_queue_text(text);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  orvanta::calls::call_ws_drop_sender();
  peer.resume_reading();
}
BENCHMARK(BM_call_ws_send_peer_not_reading)->Arg(64)->Arg(4096)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
