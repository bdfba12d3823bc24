/*
 * Checks how patterns are read from objects and how the current state turns into a paint. Each
 * case writes a small PDF in memory, opens it and reads a pattern back through PatDoc. Objects and
 * streams have to be filled in before open(), while changes to the context or its paint state have
 * to come after it, because open() replaces the context. The expected matrices follow from the
 * fixed base transform that open() installs.
 */
#include "pdf/interpret/pattern.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "pdf/interpret/settings.h"
#include "pdf/interpret/shading.h"
#include "pdf/syntax/document.h"
#include "testing/pdf/test_pdf_writer.h"

namespace folaria::interpret {
namespace {

using namespace syntax;
using syntax::testing::PdfWriter;

// A black to white ramp along x. Its 10 by 10 box is what the placement test follows into device
// space.
constexpr const char* kAxial =
    "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 10 0] /BBox [0 0 10 10]"
    " /Function << /FunctionType 2 /Domain [0 1] /C0 [0 0 0] /C1 [1 1 1] /N 1 >> >>";

// A one-page document with pattern objects from 10 on, drawn under the base transform
// [2 0 0 2 10 0] and a clip box of (1, 2, 30, 40).
struct PatDoc {
  // Keyed by object number. Numbers 1 to 3 belong to the catalog, the page tree and the page that
  // open() writes.
  std::map<uint32_t, std::string> objects;
  // The first string holds the dictionary entries without the enclosing brackets, the second the
  // stream body.
  std::map<uint32_t, std::pair<std::string, std::string>> streams;
  std::string bytes;
  PdfDocument doc;
  InterpretCache cache = interp_cache_new();
  SettingsRef settings = std::make_shared<InterpreterSettings>();
  // Declared before the context that is built on it, so it is destroyed after the context.
  PageState state;  // the page its context works on
  InterpretContext ctx;
  DefaultColorSpaces defaults;

  // Has to return void, because ASSERT_TRUE leaves the function without a value.
  void open() {
    PdfWriter w;
    w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 10 10] >>");
    w.object(3, "<< /Type /Page /Parent 2 0 R /Resources << >> >>");
    for (auto& [n, body] : objects) w.object(n, body);
    for (auto& [n, s] : streams) w.stream(n, " " + s.first, s.second);
    w.xref_table(" /Root 1 0 R");
    bytes = w.bytes();
    auto r = open_document(FileBytes::from_vector(Bytes(bytes.begin(), bytes.end())), ByteView());
    ASSERT_TRUE(r.doc);
    doc = std::move(*r.doc);
    // Built only once the document sits in its member, so the context works with the
    // cross-reference data of the document kept here.
    ctx = interp_context_new(state, Affine{2, 0, 0, 2, 10, 0}, Rect{1, 2, 30, 40}, cache, doc.xref,
                             settings);
    // Shares the context's colour space cache and looks up default spaces in the page's own
    // resources, which are empty here.
    defaults.cache = cache.color_spaces;
    defaults.resources = doc.pages.at(0).resources;
  }
  // An object that can't be resolved is reported with its number, and a default object is returned
  // so that the caller can go on.
  PdfObject get(uint32_t num) const {
    auto o = resolve_chain<ReadObject>(PdfObjRef{num, 0}, pdf_parse_context_new(doc.xref));
    EXPECT_TRUE(o.has_value()) << num;
    return o ? *o : PdfObject{};
  }
  // Every call builds a new pattern from the state as it is at that moment, so paint settings have
  // to be in place before it.
  std::optional<PdfPattern> read(uint32_t num) {
    return pattern_from_object(get(num), ctx, *doc.pages.at(0).resources, defaults);
  }
};

// The pointer belongs to the pattern in the optional and is valid only as long as that lives. Null
// stands for both no pattern and a shading pattern.
const TilingPattern* tiling_of(const std::optional<PdfPattern>& p) {
  if (!p || p->index() != 0) return nullptr;
  return std::get<0>(*p).get();
}
// Takes a pointer, so the result of PdfPaint::pattern() can be passed straight in, null included.
const ShadingPattern* shading_of(const PdfPattern* p) {
  return p && p->index() == 1 ? &std::get<1>(*p) : nullptr;
}

TEST(TilingPatterns, CellStepsPaintTypeAndMatrix) {
  struct Case {
    std::string dict;
    bool built;
    // Compared only for rows that build. Paint type 1 alone counts as coloured, so 2 and 3 both
    // expect false.
    bool coloured;
    Affine matrix;
  };
  const std::string cell = "/PatternType 1 /TilingType 1 /BBox [0 0 10 10] ";
  const Affine id;
  // The step 0.00390625 is exactly 1/256 and must fail, while 0.0039063 lies just above it and
  // passes. Matrices of five or seven numbers fall back to the identity without failing the
  // pattern.
  const std::vector<Case> cases = {
      {cell + "/XStep 10 /YStep 10 /PaintType 1", true, true, id},
      {cell + "/XStep 0.00390625 /YStep 10 /PaintType 1", false, false, id},
      {cell + "/XStep 10 /YStep -0.00390625 /PaintType 1", false, false, id},
      {cell + "/XStep 0.0039063 /YStep 10 /PaintType 1", true, true, id},
      {cell + "/XStep -12 /YStep -0.5 /PaintType 1", true, true, id},
      {cell + "/XStep 20 0 R /YStep 10 /PaintType 1", true, true, id},
      {cell + "/XStep /A /YStep 10 /PaintType 1", false, false, id},
      {cell + "/YStep 10 /PaintType 1", false, false, id},
      {cell + "/XStep 10 /YStep 10 /PaintType 2", true, false, id},
      {cell + "/XStep 10 /YStep 10 /PaintType 3", true, false, id},
      {cell + "/XStep 10 /YStep 10", false, false, id},
      {cell + "/XStep 10 /YStep 10 /PaintType 300", false, false, id},
      {"/BBox [0 0 0 10] /XStep 10 /YStep 10 /PaintType 1", false, false, id},
      {"/BBox [10 10 0 0] /XStep 10 /YStep 10 /PaintType 1", true, true, id},
      {"/BBox [0 0 10] /XStep 10 /YStep 10 /PaintType 1", false, false, id},
      {"/XStep 10 /YStep 10 /PaintType 1", false, false, id},
      {cell + "/XStep 10 /YStep 10 /PaintType 1 /Matrix [1 0 0 1 5]", true, true, id},
      {cell + "/XStep 10 /YStep 10 /PaintType 1 /Matrix [1 0 0 1 5 6 7]", true, true, id},
      {cell + "/XStep 10 /YStep 10 /PaintType 1 /Matrix [1 0 0 1 5 6]", true, true,
       Affine{1, 0, 0, 1, 5, 6}},
      // A stream is a tiling pattern whatever its pattern type says.
      {"/PatternType 2 /BBox [0 0 1 1] /XStep 1 /YStep 1 /PaintType 1", true, true, id},
  };
  for (const Case& c : cases) {
    PatDoc d;
    // The number that the row with an indirect XStep refers to.
    d.objects[20] = "7";
    d.streams[10] = {c.dict, "0 0 1 1 re f"};
    d.open();
    auto p = d.read(10);
    EXPECT_EQ(p.has_value(), c.built) << c.dict;
    // Rows that must fail end here, since there is no pattern to look into.
    if (!p) continue;
    const TilingPattern* t = tiling_of(p);
    ASSERT_TRUE(t) << c.dict;
    EXPECT_EQ(t->paint_type == 1, c.coloured) << c.dict;
    EXPECT_EQ(t->matrix, c.matrix) << c.dict;
  }
}

// The state is set up first and the pattern read second, because the read is what takes the
// colours, clip box and depth.
TEST(TilingPatterns, CapturesWhatTheCellIsDrawnWithLater) {
  PatDoc d;
  d.streams[10] = {"/BBox [0 0 4 5] /XStep 6 /YStep -7 /PaintType 2", "0 0 1 1 re f"};
  d.open();
  // Set after open(), which would otherwise overwrite it with a new context.
  d.ctx.form_depth = 3;
  PaintState& ps = d.ctx.top().paint;
  // scn 1 0 0 /P under a Pattern space over DeviceRGB; the stroke side is DeviceCMYK.
  ps.fill_space =
      std::make_shared<const ColorSpace>(ColorSpace{PatternSpace{color_space_device_rgb()}});
  ps.fill_components = Components{1.0f, 0.0f, 0.0f};
  ps.fill_alpha = 0.5f;
  ps.stroke_space = std::make_shared<const ColorSpace>(ColorSpace{DeviceCmykSpace{}});
  // Four components in a space that is not a Pattern space, to show what the capture does with
  // such a side.
  ps.stroke_components = Components{0.1f, 0.2f, 0.3f, 0.4f};

  // The same object is read twice, to show that the id belongs to the read and not to the object.
  auto a = d.read(10);
  auto b = d.read(10);
  const TilingPattern* t = tiling_of(a);
  ASSERT_TRUE(t);
  ASSERT_TRUE(tiling_of(b));
  EXPECT_NE(t->pattern_id, tiling_of(b)->pattern_id);
  EXPECT_EQ(t->bbox, (Rect{0, 0, 4, 5}));
  EXPECT_EQ(t->x_step, 6);
  // The negative step keeps its sign; only its size is checked on reading.
  EXPECT_EQ(t->y_step, -7);
  EXPECT_EQ(t->clip_bounds, (Rect{1, 2, 30, 40}));
  EXPECT_EQ(t->form_depth, 4u);
  ASSERT_TRUE(t->fill_color.space);
  // The space under the Pattern space is captured, not the Pattern space itself.
  EXPECT_EQ(t->fill_color.space->kind(), ColorSpaceKind::DeviceRGB);
  EXPECT_EQ(std::vector<float>(t->fill_color.components.begin(), t->fill_color.components.end()),
            (std::vector<float>{1, 0, 0}));
  EXPECT_EQ(t->fill_color.alpha, 0.5f);
  ASSERT_TRUE(t->stroke_color.space);
  // With no underlying space to take, the capture falls back to DeviceGray but keeps all four
  // components.
  EXPECT_EQ(t->stroke_color.space->kind(), ColorSpaceKind::DeviceGray);
  EXPECT_EQ(t->stroke_color.components.size(), 4u);
  ASSERT_TRUE(t->resources);
  // The pattern holds a clone of the page's resources, not the same object.
  EXPECT_NE(t->resources.get(), d.doc.pages.at(0).resources.get());
  EXPECT_EQ(t->settings, d.settings);
  EXPECT_EQ(t->document, d.doc.xref);
  ASSERT_TRUE(t->stream.dict);
}

TEST(ShadingPatterns, ObjectKindDecidesAndTheShadingMustRead) {
  struct Case {
    std::string object;
    bool built;
  };
  // Both dictionary rows with a readable shading build, although their pattern types differ. The
  // array and the number fail on their kind alone.
  const std::vector<Case> cases = {
      {std::string("<< /PatternType 2 /Shading ") + kAxial + " >>", true},
      // A dictionary is a shading pattern whatever its pattern type says.
      {std::string("<< /PatternType 1 /Shading ") + kAxial + " >>", true},
      {"<< /PatternType 2 /Shading 21 0 R >>", true},
      {"<< /PatternType 2 >>", false},
      {"<< /PatternType 2 /Shading [1 2] >>", false},
      {"<< /PatternType 2 /Shading << /ShadingType 9 /ColorSpace /DeviceRGB >> >>", false},
      {"[/Pattern]", false},
      {"12", false},
  };
  for (const Case& c : cases) {
    PatDoc d;
    d.objects[10] = c.object;
    // Written for every row, though only the row with an indirect shading refers to it.
    d.objects[21] = kAxial;
    d.open();
    auto p = d.read(10);
    ASSERT_EQ(p.has_value(), c.built) << c.object;
    if (!p) continue;
    const ShadingPattern* s = shading_of(&*p);
    ASSERT_TRUE(s) << c.object;
    EXPECT_TRUE(s->shading);
    // A pattern that has only been read carries neither transfer nor alpha; both are added when it
    // becomes a paint.
    EXPECT_FALSE(s->transfer);
    EXPECT_EQ(s->opacity, 1.0f);
  }
}

// Covers what placement changes in the paint and, just as much, what it must leave alone in the
// state.
TEST(CurrentPaint, PatternsArePlacedInDeviceSpace) {
  PatDoc d;
  d.objects[10] = std::string("<< /PatternType 2 /Matrix [1 0 0 1 5 0] /Shading ") + kAxial + " >>";
  d.streams[11] = {"/BBox [0 0 1 1] /XStep 1 /YStep 1 /PaintType 1 /Matrix [1 0 0 1 5 0]",
                   "0 0 1 1 re f"};
  d.open();
  GraphicsState& gs = d.ctx.top();
  gs.paint.fill_alpha = 0.5f;
  gs.paint.stroke_alpha = 0.25f;
  // The slot is filled while the fill space is still the initial one, so the filled slot alone is
  // enough to select the pattern.
  gs.paint.fill_pattern = d.read(10);
  gs.paint.stroke_pattern = d.read(10);
  ASSERT_TRUE(gs.paint.fill_pattern);
  TransferFunctions tr;
  tr.single = function_from_object(d.get(10), nullptr);  // not a function: only presence matters
  gs.paint.transfer = tr;

  // The base transform [2 0 0 2 10 0] after the pattern matrix: (0, 0) -> (5, 0) -> (20, 0).
  const Affine placed{2, 0, 0, 2, 20, 0};
  PdfPaint fill = gstate_current_paint(d.ctx, false);
  const ShadingPattern* f = shading_of(fill.pattern());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->matrix, placed);
  EXPECT_EQ(f->opacity, 0.5f);
  EXPECT_TRUE(f->transfer);
  ASSERT_TRUE(f->shading && f->shading->bbox);
  // The paint's bounding path is placed; the state's own shading keeps its own.
  const ShadingPattern& own = std::get<1>(*gs.paint.fill_pattern);
  EXPECT_NE(f->shading.get(), own.shading.get());
  // The bounding path is copied, but both shadings still point to one kind.
  EXPECT_EQ(f->shading->kind, own.shading->kind);
  ASSERT_TRUE(own.shading->bbox);
  EXPECT_EQ((*own.shading->bbox)[0].p[0].x, 0);
  // The corner (0, 0) lands on x = 20, and the corner (10, 10) gets y = 10 * 2 = 20.
  EXPECT_EQ((*f->shading->bbox)[0].p[0].x, 20);
  EXPECT_EQ((*f->shading->bbox)[2].p[0].y, 20);
  // Were this matrix changed, the next paint would be placed twice.
  EXPECT_EQ(own.matrix, (Affine{1, 0, 0, 1, 5, 0}));
  EXPECT_EQ(own.opacity, 1.0f);

  const PdfPaint stroke = gstate_current_paint(d.ctx, true);
  const ShadingPattern* s = shading_of(stroke.pattern());
  ASSERT_TRUE(s);
  // The same shading object as on the fill side, but with the stroke alpha.
  EXPECT_EQ(s->opacity, 0.25f);

  // A tiling pattern takes only the placement, under any alpha.
  gs.paint.fill_pattern = d.read(11);
  // Lowered after the read, so the captured fill alpha must still be the 0.5 of that earlier
  // moment.
  gs.paint.fill_alpha = 0.1f;
  PdfPaint tiling = gstate_current_paint(d.ctx, false);
  ASSERT_TRUE(tiling.pattern() && tiling.pattern()->index() == 0);
  const TilingPattern& t = *std::get<0>(*tiling.pattern());
  EXPECT_EQ(t.matrix, placed);
  EXPECT_EQ(t.fill_color.alpha, 0.5f);
}

TEST(CurrentPaint, PatternSpaceWithoutPatternPaintsNothing) {
  PatDoc d;
  d.open();
  PaintState& ps = d.ctx.top().paint;
  // Only the space is set and the pattern slot stays empty.
  ps.fill_space =
      std::make_shared<const ColorSpace>(ColorSpace{PatternSpace{color_space_device_rgb()}});
  PdfPaint p = gstate_current_paint(d.ctx, false);
  ASSERT_TRUE(p.color());
  EXPECT_EQ(p.color()->space->kind(), ColorSpaceKind::DeviceGray);
  EXPECT_EQ(p.color()->alpha, 0.0f);
  // g 0 installs DeviceGray and clears the slot: black again.
  ps.fill_space = color_space_device_gray();
  ps.fill_components = Components{0.0f};
  p = gstate_current_paint(d.ctx, false);
  ASSERT_TRUE(p.color());
  EXPECT_EQ(p.color()->space->kind(), ColorSpaceKind::DeviceGray);
  // The alpha of 0 belonged to the returned paint alone; the state still has its full alpha.
  EXPECT_EQ(p.color()->alpha, 1.0f);
  EXPECT_EQ(p.color()->components.data()[0], 0.0f);
}

TEST(CurrentPaint, CmykAsGrayInLuminosityGroupsOfCmykMasks) {
  struct Case {
    std::vector<float> cmyk;
    float gray;
  };
  // (2, -1, NaN, 0) is read as (1, 0, 0, 0), giving 0.7, and a lone 0.5 is filled up with zeros,
  // giving 0.85. Four halves add up to 0.5 + 0.5 = 1, which is black.
  const std::vector<Case> cases = {
      {{0, 0, 0, 1}, 0.0f},    {{0, 0, 0, 0}, 1.0f}, {{0.5f, 0, 0, 0}, 0.85f},
      {{2, -1, NAN, 0}, 0.7f}, {{0.5f}, 0.85f},      {{0.5f, 0.5f, 0.5f, 0.5f}, 0.0f},
  };
  for (const Case& c : cases) {
    // With the flag off the colour must come back in DeviceCMYK, and alpha is kept either way.
    for (bool flag : {false, true}) {
      PatDoc d;
      d.open();
      d.ctx.cmyk_as_gray = flag;
      PaintState& ps = d.ctx.top().paint;
      ps.fill_space = std::make_shared<const ColorSpace>(ColorSpace{DeviceCmykSpace{}});
      // Emptied first and then filled one by one, since the rows differ in their number of
      // components.
      ps.fill_components = Components{};
      for (float v : c.cmyk) ps.fill_components.push_back(v);
      ps.fill_alpha = 0.75f;
      PdfPaint p = gstate_current_paint(d.ctx, false);
      ASSERT_TRUE(p.color());
      EXPECT_EQ(p.color()->alpha, 0.75f);
      if (!flag) {
        EXPECT_EQ(p.color()->space->kind(), ColorSpaceKind::DeviceCMYK);
        continue;
      }
      EXPECT_EQ(p.color()->space->kind(), ColorSpaceKind::DeviceGray);
      ASSERT_EQ(p.color()->components.size(), 1u);
      EXPECT_NEAR(p.color()->components.data()[0], c.gray, 1e-6) << c.cmyk[0];
    }
  }
}

TEST(CurrentPaint, TransferTurnsAColourIntoDeviceRgb) {
  PatDoc d;
  // Maps x to 1 - x, so gray 0.2 comes out as 0.8 in all three channels.
  d.objects[10] = "<< /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >>";
  d.open();
  PaintState& ps = d.ctx.top().paint;
  ps.fill_components = Components{0.2f};
  TransferFunctions tr;
  tr.single = function_from_object(d.get(10), nullptr);
  ASSERT_TRUE(tr.single);
  ps.transfer = tr;
  PdfPaint p = gstate_current_paint(d.ctx, false);
  ASSERT_TRUE(p.color());
  EXPECT_EQ(p.color()->space->kind(), ColorSpaceKind::DeviceRGB);
  ASSERT_EQ(p.color()->components.size(), 3u);
  // The tolerance is wider than one step of 1/255, which leaves room for rounding to eight bits.
  for (float v : p.color()->components) EXPECT_NEAR(v, 0.8f, 0.01f);
  // Without the transfer the same state gives its colour in the original space again.
  ps.transfer.reset();
  p = gstate_current_paint(d.ctx, false);
  EXPECT_EQ(p.color()->space->kind(), ColorSpaceKind::DeviceGray);
}

}  // namespace
}  // namespace folaria::interpret
