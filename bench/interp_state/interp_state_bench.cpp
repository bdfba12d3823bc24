/*
 * Times image decoding and the save and restore of graphics state in the page interpreter. For
 * images, a small PDF is written in memory with one stream of repeatable random bytes, opened
 * through the real parser, and turned into an image record once; the timed loop then decodes that
 * record by either the usual entry point or the general one. The colour space comes from the
 * caller, not from the PDF. Image results are rates in megapixels, so cases of different size can
 * be compared. The save and restore case uses no document and draws on a device that does nothing.
 */
#include <benchmark/benchmark.h>

#include <random>

#include "pdf/interpret/context.h"
#include "pdf/interpret/device_space.h"
#include "pdf/interpret/image.h"
#include "pdf/syntax/document.h"
#include "testing/pdf/test_pdf_writer.h"

namespace {
using namespace folaria::syntax;
using namespace folaria::interpret;

struct Doc {
  std::string bytes;
  PdfDocument doc;
  // Object 10 holds the image. The page does not refer to it, so it is reached by number alone.
  // The table goes in after the objects because it records where they are.
  explicit Doc(const std::string& dict, const std::string& data) {
    testing::PdfWriter w;
    w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 10 10] >>");
    w.object(3, "<< /Type /Page /Parent 2 0 R >>");
    w.stream(10, " " + dict, data);
    w.xref_table(" /Root 1 0 R");
    bytes = w.bytes();
    // The parser gets its own copy of the text, so the document does not point into the bytes
    // member.
    doc = *open_document(FileBytes::from_vector(Bytes(bytes.begin(), bytes.end())), ByteView()).doc;
  }
  ImageXObject image(PageState& page, ColorSpaceRef cs) const {
    auto s = resolve_chain<ReadStream>(PdfObjRef{10, 0}, pdf_parse_context_new(doc.xref));
    return *image_record_from_stream(page, *s, std::move(cs));
  }
};

// The fixed seed gives the same bytes for the same n on any run, so timings of two runs or two
// paths rest on equal input.
std::string noise(size_t n) {
  std::mt19937 rng(1);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// No filter is named, so the stream data is the raw samples and its length must fit these numbers:
// 2000 pixels of 2 bits take 500 bytes a row.
std::string dict(uint32_t w, uint32_t h, int bpc, const char* extra = "") {
  return "/Subtype /Image /Width " + std::to_string(w) + " /Height " + std::to_string(h) +
         " /BitsPerComponent " + std::to_string(bpc) + " " + extra;
}

void run_image(benchmark::State& state, const Doc& d, ColorSpaceRef cs, bool general) {
  PageState page;
  ImageXObject img = d.image(page, std::move(cs));
  // Widened before multiplying, so the product is formed in 64 bits.
  uint64_t pixels = uint64_t{img.width} * img.height;
  for (auto _ : state) {
    // Set again in each iteration, so that whatever one decode takes from the budget, the next
    // does not start short.
    page.decode.budget = UINT64_MAX;
    auto out = general ? image_decode_color_general(img, std::nullopt)
                       : image_decode_color(img, std::nullopt);
    benchmark::DoNotOptimize(out);
  }
  state.counters["Mpixel/s"] = benchmark::Counter(
      static_cast<double>(pixels) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void BM_Image8BitRgbFastPath(benchmark::State& state) {
  // Static because the function may be called several times while the library settles on an
  // iteration count; the 9,000,000 bytes are made once.
  static Doc d(dict(2000, 1500, 8), noise(2000 * 1500 * 3));
  run_image(state, d, color_space_device_rgb(), false);
}
void BM_Image2BitGrayLookupTable(benchmark::State& state) {
  static Doc d(dict(2000, 1500, 2), noise(500 * 1500));
  run_image(state, d, color_space_device_gray(), false);
}
void BM_Image2BitGrayGeneralPath(benchmark::State& state) {
  // Same dictionary and, through the fixed seed, same samples as the lookup table case, so the two
  // differ in the decoding path alone.
  static Doc d(dict(2000, 1500, 2), noise(500 * 1500));
  run_image(state, d, color_space_device_gray(), true);
}
void BM_Image8BitRgbDecodeGeneralPath(benchmark::State& state) {
  // The Decode array maps samples 0 to 255 onto 0 to 0.5, so 255 becomes 0.5 and the samples
  // cannot be passed on unchanged.
  static Doc d(dict(1000, 750, 8, "/Decode [0 0.5 0 0.5 0 0.5]"), noise(1000 * 750 * 3));
  run_image(state, d, color_space_device_rgb(), true);
}

void BM_SaveRestorePairs(benchmark::State& state) {
  struct NullDevice : ClipDevice {
    void push_clip(const PathElements&, FillRule) override {}
    void pop_clip() override {}
  } dev;
  InterpretCache cache = interp_cache_new();
  auto settings = std::make_shared<InterpreterSettings>();
  PageState page;
  InterpretContext ctx =
      interp_context_new(page, Affine{}, Rect{0, 0, 612, 792}, cache, nullptr, settings);
  // A dash pattern makes the saved state differ from a default one.
  ctx.top().paint.dash = {3, 1};
  for (auto _ : state) {
    // The save and its restore stay in one iteration, so the stack is as deep after it as before;
    // saves alone would let it grow with the iteration count.
    interp_save_state(ctx);
    interp_restore_operator(ctx, dev);
  }
  state.counters["pairs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Image8BitRgbFastPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Image2BitGrayLookupTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Image2BitGrayGeneralPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Image8BitRgbDecodeGeneralPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveRestorePairs);

}  // namespace

BENCHMARK_MAIN();
