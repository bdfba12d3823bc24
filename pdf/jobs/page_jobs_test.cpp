/*
 * Checks the planning of rasters, the translation of options and warnings into interpreter
 * settings, and whole jobs run on small generated documents. The planning tests need no document:
 * they build a bare page and a key and compare the plan or the exact failure message. The run
 * tests open a PDF from memory, derive settings from DocumentOptions and pass both with a render
 * cache to pool_run_page_job. The queue functions aren't exercised here.
 */
#include "pdf/jobs/page_jobs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "pdf/syntax/document.h"
#include "testing/pdf/test_pdf_writer.h"

namespace folaria::jobs {

using namespace folaria::text;
namespace {

// Media and crop box are the same, so their overlap is the whole box unless a case changes one of
// them afterwards.
syntax::PdfPage page_of(std::array<double, 4> media, uint8_t rotation = 0, float unit = 1) {
  syntax::PdfPage p;
  p.media_box = p.crop_box = media;
  p.rotation = rotation;
  p.user_unit = unit;
  return p;
}

// Without a tile the key asks for the whole page; page_index stays 0, which is why messages speak
// of page 1.
PageJobKey key_of(float scale, std::optional<JobTile> tile = std::nullopt) {
  PageJobKey k;
  k.scale = scale;
  k.tile = tile;
  return k;
}

TEST(PagePlan, SizesScalesAndMessages) {
  struct Case {
    const char* name;
    syntax::PdfPage page;
    PageJobKey key;
    bool strict;
    uint32_t width, height;
    float scale;
    std::string error;
  };
  const std::array<double, 4> letter{0, 0, 612, 792};
  // The side limit for a height of 792, about 10.343434. The width then is 612 * 10.343434 =
  // 6330.18, rounded up to 6331, and the height is exactly 8192.
  const float limit = 8192.0f / 792.0f;
  // A case with an error text expects a failure, and its sizes and scale are then not looked at.
  // In the last case 1e39 is beyond the range of float and becomes infinite; rotation 1 moves it
  // from the width to the height, hence "700" first in the message.
  const std::vector<Case> cases = {
      {"scale 20 held to the side limit", page_of(letter), key_of(20), false, 6331, 8192, limit,
       ""},
      {"strict scale 20 refused", page_of(letter), key_of(20), true, 0, 0, 0,
       "requested page 1 raster scale 20 exceeds renderer limits (maximum scale 10.343434)"},
      {"scale 0 renders at the maximum", page_of(letter), key_of(0), false, 6331, 8192, limit, ""},
      {"NaN renders at the maximum", page_of(letter), key_of(NAN), false, 6331, 8192, limit, ""},
      {"scale 1", page_of(letter), key_of(1), false, 612, 792, 1, ""},
      {"crop box outside the media box counts as Letter",
       [] {
         auto p = page_of({0, 0, 100, 100});
         p.crop_box = {200, 200, 300, 300};
         return p;
       }(),
       key_of(1), false, 612, 792, 1, ""},
      {"tile width 0 is one column", page_of(letter), key_of(1, JobTile{5, 6, 0, 10}), false, 1, 10,
       1, ""},
      {"tile scale 1000 is 400", page_of(letter), key_of(1000, JobTile{0, 0, 16, 16}), false, 16,
       16, 400, ""},
      {"tile scale 0.001 is 0.01", page_of(letter), key_of(0.001f, JobTile{0, 0, 16, 16}), false,
       16, 16, 0.01f, ""},
      {"tile side at most 4096", page_of(letter), key_of(1, JobTile{0, 0, 5000, 9}), false, 4096, 9,
       1, ""},
      {"an infinite page box, rotated", page_of({0, 0, 1e39, 700}, 1), key_of(1), false, 0, 0, 0,
       "page 1 has an empty or invalid page box (700\u00D7inf pt)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentOptions opt;
    opt.strict_scale = c.strict;
    // The display record is an argument of its own because a plain job passes a different one from
    // that in its options.
    auto r = pool_plan_raster(c.page, opt, opt.display, c.key);
    if (!c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<RasterPlanFailure>(r));
      EXPECT_EQ(std::get<RasterPlanFailure>(r).message, c.error);
      continue;
    }
    // An ASSERT, since std::get below would throw on the other alternative.
    ASSERT_TRUE(std::holds_alternative<RasterPlan>(r));
    const RasterPlan& p = std::get<RasterPlan>(r);
    EXPECT_EQ(p.width, c.width);
    EXPECT_EQ(p.height, c.height);
    EXPECT_FLOAT_EQ(p.scale, c.scale);
  }
  // A rotated page reports its box turned; a transparent background wins over the display record.
  DocumentOptions opt;
  opt.transparent_background = true;
  // Mode 0 would give a background of 255, 0, 0 by itself, so the zeros expected below can only
  // come from the transparent option.
  opt.display = {0, 0, 0, 0, 0, 255, 0, 0};
  auto r = pool_plan_raster(page_of(letter), opt, opt.display, key_of(1));
  ASSERT_TRUE(std::holds_alternative<RasterPlan>(r));
  EXPECT_EQ(std::get<RasterPlan>(r).background, (std::array<float, 4>{0, 0, 0, 0}));
}

TEST(PageJobSettings, OptionsAndWarningCodes) {
  DocumentOptions opt;
  EXPECT_EQ(pool_interpreter_settings(opt).decode_budget, 1073741824u);
  // An explicit 0 must arrive as 0 and not be taken for "no limit given", which yields the
  // 1073741824 above.
  opt.decode_limit = 0;
  opt.only_links_and_widgets = true;
  opt.ignore_layer_usage = true;
  interpret::InterpreterSettings s = pool_interpreter_settings(opt);
  EXPECT_EQ(s.decode_budget, 0u);
  EXPECT_TRUE(s.links_and_widgets_only);
  EXPECT_FALSE(s.apply_usage);
  EXPECT_TRUE(s.render_annotations);
  auto collector = std::make_shared<WarningCollector>();
  interpret::InterpreterSettings job = pool_job_settings(s, collector);
  // Kind 3 gives code 1 and its repeat is dropped, 2 gives 0, 5 gives 3, while 6 and 1 lie outside
  // 2 to 5. The result keeps the order of first report: 1, 0, 3.
  for (uint8_t k : {3, 3, 2, 6, 5, 1}) job.warn(k);
  EXPECT_EQ(collector->take(), (std::vector<uint8_t>{1, 0, 3}));
  // The first take left the collector empty.
  EXPECT_TRUE(collector->take().empty());
}

syntax::PdfDocument open_bytes(const std::string& pdf) {
  auto file = syntax::FileBytes::from_vector(syntax::Bytes(pdf.begin(), pdf.end()));
  auto r = syntax::open_document(file, {});
  // EXPECT and not ASSERT: the latter returns without a value and can't be used in a function that
  // returns one. On failure the caller gets an empty document.
  EXPECT_TRUE(r.doc.has_value());
  return r.doc ? std::move(*r.doc) : syntax::PdfDocument{};
}

TEST(PageJobRun, TextAndTileJobsOnARealDocument) {
  const syntax::PdfDocument doc =
      open_bytes(syntax::testing::simple_document(2, "BT /F1 12 Tf 72 700 Td (Hello) Tj ET"));
  render::RenderCache cache = render::pdf_render_cache_new();
  DocumentOptions opt;
  const interpret::InterpreterSettings s = pool_interpreter_settings(opt);
  PageJobKey text;
  text.job_kind = JobKind::Text;
  text.scale = NAN;  // never consulted by a text job
  PageJobResult r = pool_run_page_job(doc, cache, s, opt, text);
  ASSERT_TRUE(r.ok) << r.message;
  ASSERT_TRUE(r.text);
  EXPECT_TRUE(r.pixels.empty());
  EXPECT_EQ(r.width, 0u);
  // The document has two pages, so index 2 is the first one past the end. It is an ordinary
  // failure and not an exception, so crashed stays false.
  text.page_index = 2;
  PageJobResult beyond = pool_run_page_job(doc, cache, s, opt, text);
  EXPECT_FALSE(beyond.ok);
  EXPECT_EQ(beyond.message, "page 3 does not exist");
  EXPECT_FALSE(beyond.crashed);
  // The width of 0 is raised to 1, so the raster is 1 x 7 and holds 7 pixels.
  PageJobKey tile = key_of(2, JobTile{10, 10, 0, 7});
  PageJobResult t = pool_run_page_job(doc, cache, s, opt, tile);
  ASSERT_TRUE(t.ok) << t.message;
  EXPECT_EQ(t.width, 1u);
  EXPECT_EQ(t.height, 7u);
  EXPECT_EQ(t.pixels.size(), 7u);
  // The same message must come from the render path, which checks the index itself instead of
  // leaving it to the text extractor.
  tile.page_index = 9;
  EXPECT_EQ(pool_run_page_job(doc, cache, s, opt, tile).message, "page 10 does not exist");
}

TEST(PageJobRun, DisplayRecordReachesTheRendererWhole) {
  // Mode 0 with scope 1 maps every colour between the record's dark and light colours, so a
  // black fill comes out as the dark colour of bytes 2 to 4.
  const syntax::PdfDocument doc =
      open_bytes(syntax::testing::simple_document(1, "0 g 0 0 612 792 re f"));
  render::RenderCache cache = render::pdf_render_cache_new();
  DocumentOptions opt;
  // Mode 0, scope 1, then the dark colour 10, 20, 30 and the light colour 200, 210, 220. All
  // values differ, so a swapped or shifted byte would show.
  opt.display = {0, 1, 10, 20, 30, 200, 210, 220};
  const interpret::InterpreterSettings s = pool_interpreter_settings(opt);
  PageJobResult r = pool_run_page_job(doc, cache, s, opt, key_of(0.1f));
  ASSERT_TRUE(r.ok) << r.message;
  ASSERT_FALSE(r.pixels.empty());
  uint8_t px[4];
  // Copies the middle pixel out byte by byte, so the checks follow the order in memory and not the
  // value of the 32-bit word.
  std::memcpy(px, &r.pixels[r.pixels.size() / 2], 4);
  EXPECT_EQ(px[0], 10);
  EXPECT_EQ(px[1], 20);
  EXPECT_EQ(px[2], 30);
}

}  // namespace
}  // namespace folaria::jobs
