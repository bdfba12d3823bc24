// Strict base64 decoding of a 50 MiB document, as every upload decodes the UI's text once.
#include <benchmark/benchmark.h>

#include <string>

#include "app/core/base64.h"

namespace {

// Writes four characters for every three bytes, rounded up and never padded: 50 MiB gives
// 69,905,068 characters.
std::string encoded_document(size_t n) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::uint32_t x = 12345;
  for (size_t i = 0; i < n; i += 3) {
    // Unsigned wrap-around is intended, and the fixed seed gives the same text on every run.
    x = x * 1103515245u + 12345u;
    out += {k[(x >> 8) & 63], k[(x >> 14) & 63], k[(x >> 20) & 63], k[(x >> 26) & 63]};
  }
  return out;
}

// The text is static, as the library may call this function several times. The rate counts encoded
// characters, not decoded bytes.
void BM_base64_decode_50MiB(benchmark::State& state) {
  static const std::string text = encoded_document(50u << 20);
  for (auto _ : state) {
    auto r = orvanta::base64_decode(text);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_base64_decode_50MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
