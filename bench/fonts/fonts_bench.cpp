// Font benchmarks: code-to-glyph lookups of an embedded TrueType font (answers cached per code,
// and the first lookup of every code of a fresh font), the parse of a large UCS-2 CMap, and the
// load of a TrueType program of about a megabyte.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>

#include "pdf/interpret/cmap_parse.h"
#include "pdf/interpret/font.h"

namespace {
using namespace folaria::interpret;

// A file that cannot be opened gives an empty vector, not an error, because the iterator over a
// failed stream equals the end at once. Callers have to test for it.
std::vector<uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}
const FontProgramBytes& dejavu() {
  static const FontProgramBytes b =
      font_bytes(read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
  return b;
}

// Returns a new font on each call, so no benchmark starts with codes another one cached. The
// program has to be loaded before the glyph name map, which is read from it.
std::unique_ptr<TrueTypeFont> winansi_font() {
  auto f = std::make_unique<TrueTypeFont>();
  f->embedded = true;
  f->program = sfnt_program_load(dejavu(), 0);
  f->post = post_glyph_name_map(*f->program);
  f->flags = 32;
  f->encoding.kind = f->effective = EncodingKind::WinAnsi;
  return f;
}

void BM_CodeToGlyphCached(benchmark::State& st) {
  auto f = winansi_font();
  // Looks up all 256 codes before timing starts, so the loop below meets filled cache entries.
  for (uint32_t c = 0; c < 256; ++c) font_truetype_code_to_gid(*f, c);
  uint32_t c = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(font_truetype_code_to_gid(*f, c));
    c = (c + 1) & 0xFF;
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_CodeToGlyphCached);

void BM_CodeToGlyphFirstLookup(benchmark::State& st) {
  auto f = winansi_font();
  uint32_t c = 0;
  for (auto _ : st) {
    // Each time c wraps to 0, at iterations 0, 256, 512 and so on, the cache is emptied with the
    // clock stopped. Between two clearings a code is asked for once, so no timed lookup finds its
    // own earlier answer; without this, iterations after the first 256 would.
    if (c == 0) {
      st.PauseTiming();
      f->code_gid_cache.clear();
      st.ResumeTiming();
    }
    benchmark::DoNotOptimize(font_truetype_code_to_gid(*f, c));
    c = (c + 1) & 0xFF;
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_CodeToGlyphFirstLookup);

void BM_CmapParseUcs2(benchmark::State& st) {
  const std::vector<uint8_t> text =
      read_file("/usr/share/poppler/cMap/Adobe-Japan1/Adobe-Japan1-UCS2");
  // Checked before the loop, since a missing file reads as empty and the parse of nothing would be
  // timed.
  if (text.empty()) {
    st.SkipWithError("poppler-data is not installed");
    return;
  }
  for (auto _ : st) benchmark::DoNotOptimize(cmap_parse(text, nullptr, 0));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_CmapParseUcs2)->Unit(benchmark::kMillisecond);

void BM_TrueTypeLoad(benchmark::State& st) {
  // The file bytes are kept from the first call of dejavu(), while the program and its glyph name
  // map are built again in each iteration.
  for (auto _ : st) {
    auto p = sfnt_program_load(dejavu(), 0);
    benchmark::DoNotOptimize(post_glyph_name_map(*p));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * dejavu()->size()));
}
BENCHMARK(BM_TrueTypeLoad)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
