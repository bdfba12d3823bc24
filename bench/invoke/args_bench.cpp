// The IPC argument reader (with its duplicate-key check) against nlohmann's plain parse of the
// same text, in process: 100,000 {"k": i} objects (1.4 MB) and a 20 MB string argument.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/shell/ipc_message.h"

namespace {

std::string many_objects() {
  std::string text = "{\"modules\": [";
  for (int i = 0; i < 100000; ++i) text += (i ? ", " : "") + ("{\"k\": " + std::to_string(i) + "}");
  return text + "]}";
}

std::string long_string() { return "{\"s\": \"" + std::string(20u << 20, 'x') + "\"}"; }

const std::string& text_of(int which) {
  static const std::string objects = many_objects(), string = long_string();
  return which == 0 ? objects : string;
}

void BM_ReadIpcArgs(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = orvanta::shell::read_ipc_args("bench", text);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadIpcArgs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The peer: the library's own parse, which keeps the last of two equal keys without a word.
void BM_PlainParse(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
