/*
 * Parses small parameter dictionaries from a PDF built in memory, applies them with
 * interp_apply_ext_gstate and checks what the innermost graphics state holds afterwards. GsDoc
 * writes the given dictionaries as objects, opens the bytes and keeps a single context, so what
 * one apply leaves behind is what the next one starts from. Tests therefore set the state they
 * need before an apply, often to a value that makes "kept" and "cleared" tell apart. The masks
 * hold part of the page's content budget while they live, which ties their lifetime to PageState.
 * Backdrop conversion is tested by direct calls, without a document.
 */
#include "pdf/interpret/ext_gstate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "pdf/interpret/font.h"
#include "pdf/interpret/settings.h"
#include "pdf/syntax/document.h"
#include "testing/pdf/test_pdf_writer.h"

namespace folaria::interpret {
namespace {

using namespace syntax;
using syntax::testing::PdfWriter;

// A one-page document with its parameter dictionaries as numbered objects from 100 on, an
// exponential function (10) and mask groups: 11 under DeviceCMYK, 12 under DeviceRGB, both with
// compressed content so that they are charged to the content budget.
struct GsDoc {
  // Well above the fixed objects 1 to 12, so dictionary i is object 100 + i and can refer to 10,
  // 11 and 12 by number however many dictionaries a test passes.
  static constexpr uint32_t kFirst = 100;
  // The budget test expects the charge to equal this decoded length, trailing spaces included, not
  // the length of the compressed stream.
  static constexpr const char* kGroupContent = "0 0 10 10 re f                                  ";
  PdfDocument doc;
  InterpretCache cache = interp_cache_new();
  SettingsRef settings = std::make_shared<InterpreterSettings>();
  PageState state;  // the page its context works on
  // Declared after state and therefore destroyed before it: a mask still installed here gives its
  // charge back to state.content_budget when it goes.
  InterpretContext ctx;

  explicit GsDoc(const std::vector<std::string>& dicts) {
    PdfWriter w;
    w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 10 10] >>");
    w.object(3, "<< /Type /Page /Parent 2 0 R /Resources << /ExtGState << >> >> >>");
    w.object(10, "<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >>");
    std::string z = syntax::testing::zlib_compress(kGroupContent);
    w.stream(11,
             " /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Filter /FlateDecode"
             " /Group << /S /Transparency /CS /DeviceCMYK >>",
             z);
    w.stream(12,
             " /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Filter /FlateDecode"
             " /Group << /S /Transparency /CS /DeviceRGB >>",
             z);
    for (size_t i = 0; i < dicts.size(); ++i) w.object(kFirst + uint32_t(i), dicts[i]);
    w.xref_table(" /Root 1 0 R");
    std::string b = w.bytes();
    auto r = open_document(FileBytes::from_vector(Bytes(b.begin(), b.end())), ByteView());
    EXPECT_TRUE(r.doc);
    doc = std::move(*r.doc);
    // Built after the move, from the xref of the member, so that the context and later dict()
    // calls look objects up in the same document.
    ctx = interp_context_new(state, Affine{}, Rect{0, 0, 10, 10}, cache, doc.xref, settings);
  }
  // Goes through an indirect reference, so the dictionary is read from the file bytes as a real
  // one would be. A failed lookup is reported with the index i.
  DictRef dict(size_t i) const {
    auto d = resolve_chain<ReadDict>(PdfObjRef{kFirst + uint32_t(i), 0},
                                     pdf_parse_context_new(doc.xref));
    EXPECT_TRUE(d) << i;
    return *d;
  }
  void apply(size_t i) { interp_apply_ext_gstate(*dict(i), ctx, *doc.pages.at(0).resources); }
  // Refers into the innermost state itself, so a test can write its starting values through it as
  // well as read results.
  PaintState& paint() { return ctx.top().paint; }
};

// Loads object 10 separately from any gs dictionary. The transfer test relies on this pointer
// differing from those of the functions that apply loads from the same object.
FunctionRef function_10(const GsDoc& d) {
  auto o = resolve_chain<ReadObject>(PdfObjRef{10, 0}, pdf_parse_context_new(d.doc.xref));
  return o ? function_from_object(*o, nullptr) : nullptr;
}

std::vector<float> dash_of(const PaintState& p) { return {p.dash.begin(), p.dash.end()}; }

// Caps and joins are stored under other numbers than the dictionary uses: /LC 1 is kept as 2, /LC
// 2 as 1 and the other values tried as 0, while /LJ 2 is kept as 0, /LJ 1 as 2 and 5 as 1. A real
// number is cut to an integer first, so /LC 1.9 counts as 1 and gives 2.
TEST(ExtGState, KeysAppliedToAStateThatIsNotInitial) {
  struct Case {
    const char* dict;
    // Takes the whole state, not just its paint part, because the font and its size lie outside
    // paint.
    std::function<void(const GraphicsState&)> check;
  };
  // Every case starts from the same non-initial state, so "changes nothing" is visible.
  const std::vector<Case> cases = {
      {"<< /LW -2 >>", [](auto& s) { EXPECT_EQ(s.paint.line_width, 0.0f); }},
      {"<< /LW 0 >>", [](auto& s) { EXPECT_EQ(s.paint.line_width, 0.0f); }},
      {"<< /LW 0.5 >>", [](auto& s) { EXPECT_EQ(s.paint.line_width, 0.5f); }},
      {"<< /LW /Thick >>", [](auto& s) { EXPECT_EQ(s.paint.line_width, 7.0f); }},
      {"<< /LC 1 >>", [](auto& s) { EXPECT_EQ(s.paint.line_cap, 2); }},  // round
      {"<< /LC 2 >>", [](auto& s) { EXPECT_EQ(s.paint.line_cap, 1); }},  // square
      {"<< /LC 7 >>", [](auto& s) { EXPECT_EQ(s.paint.line_cap, 0); }},
      {"<< /LC -1 >>", [](auto& s) { EXPECT_EQ(s.paint.line_cap, 0); }},
      {"<< /LC 1.9 >>", [](auto& s) { EXPECT_EQ(s.paint.line_cap, 2); }},
      {"<< /LJ 2 >>", [](auto& s) { EXPECT_EQ(s.paint.line_join, 0); }},  // bevel
      {"<< /LJ 5 >>", [](auto& s) { EXPECT_EQ(s.paint.line_join, 1); }},  // miter
      {"<< /LJ 1 >>", [](auto& s) { EXPECT_EQ(s.paint.line_join, 2); }},  // round
      {"<< /ML 2.5 >>", [](auto& s) { EXPECT_EQ(s.paint.miter_limit, 2.5f); }},
      {"<< /D [[3 0 2] 1] >>",
       [](auto& s) {
         // A zero length among positive ones is raised to 0.01, and the other entries stay as they
         // are.
         EXPECT_EQ(dash_of(s.paint), (std::vector<float>{3, 0.01f, 2}));
         EXPECT_EQ(s.paint.dash_phase, 1.0f);
       }},
      {"<< /D [[0 0] 4] >>",
       [](auto& s) {
         // A pattern of nothing but zeros becomes an empty one instead of two 0.01 dashes, yet its
         // phase of 4 is still taken.
         EXPECT_TRUE(dash_of(s.paint).empty());
         EXPECT_EQ(s.paint.dash_phase, 4.0f);
       }},
      {"<< /D [[3 -1] 0] >>",
       [](auto& s) {
         // One negative length empties the pattern. The starting dash of 9 is gone too, so the key
         // was applied, not skipped.
         EXPECT_TRUE(dash_of(s.paint).empty());
         EXPECT_EQ(s.paint.dash_phase, 0.0f);
       }},
      {"<< /D [[3 -0.0 2] 0] >>",
       [](auto& s) {
         // Negative zero counts as zero, not as a negative length, so it is raised to 0.01 and the
         // pattern survives.
         EXPECT_EQ(dash_of(s.paint), (std::vector<float>{3, 0.01f, 2}));
       }},
      {"<< /D [[3 /x 5] 0] >>",
       [](auto& s) { EXPECT_EQ(dash_of(s.paint), (std::vector<float>{3})); }},
      {"<< /D [3 2] >>",
       [](auto& s) {
         // The first element is a number where an array is needed, so both the pattern and the
         // phase keep their starting 9.
         EXPECT_EQ(dash_of(s.paint), (std::vector<float>{9}));
         EXPECT_EQ(s.paint.dash_phase, 9.0f);
       }},
      {"<< /CA 1.5 /ca 0.25 >>",
       [](auto& s) {
         // Alphas are stored as given: 1.5 is not clamped to 1 here.
         EXPECT_EQ(s.paint.stroke_alpha, 1.5f);
         EXPECT_EQ(s.paint.fill_alpha, 0.25f);
       }},
      {"<< /BM /Multiply >>", [](auto& s) { EXPECT_EQ(s.paint.blend_mode, 1); }},
      {"<< /BM /Luminosity >>", [](auto& s) { EXPECT_EQ(s.paint.blend_mode, 15); }},
      {"<< /BM [/Foo /Screen /Darken] >>", [](auto& s) { EXPECT_EQ(s.paint.blend_mode, 2); }},
      {"<< /BM [/Foo] >>", [](auto& s) { EXPECT_EQ(s.paint.blend_mode, 0); }},
      {"<< /BM [] >>", [](auto& s) { EXPECT_EQ(s.paint.blend_mode, 0); }},
      {"<< /BM [5 /Screen] >>", [](auto& s) { EXPECT_EQ(s.paint.blend_mode, 0); }},
      {"<< /BM /Compatible >>", [](auto& s) { EXPECT_EQ(s.paint.blend_mode, 0); }},
      {"<< /BM 5 >>", [](auto& s) { EXPECT_EQ(s.paint.blend_mode, 0); }},
      {"<< /Font [<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> 12] >>",
       [](auto& s) {
         // The array may hold the font dictionary directly. With a name in its place, as in the
         // next case, the size stays at 3 as well.
         EXPECT_EQ(s.font_size, 12.0f);
         EXPECT_TRUE(s.font);
       }},
      {"<< /Font [/F1 12] >>", [](auto& s) { EXPECT_EQ(s.font_size, 3.0f); }},
      {"<< /OP true /HT /Default /SA true /Unknown 1 >>",
       [](auto& s) {
         EXPECT_EQ(s.paint.line_width, 7.0f);
         // Without /BM the starting mode 3 remains. A /BM that is present but yields no known
         // mode, such as 5, [] or [/Foo], resets it to 0 instead.
         EXPECT_EQ(s.paint.blend_mode, 3);
       }},
  };
  std::vector<std::string> dicts;
  for (auto& c : cases) dicts.push_back(c.dict);
  GsDoc d(dicts);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].dict);
    // Replaces the whole state, since a /Font case would otherwise leave its font and size for the
    // cases after it.
    d.ctx.states.back() = GraphicsState{};
    PaintState& p = d.paint();
    p = gstate_initial();
    p.line_width = 7;
    p.line_cap = 2;
    p.line_join = 1;
    p.dash = SmallVec<float, 4>{9};
    p.dash_phase = 9;
    p.blend_mode = 3;
    d.ctx.top().font_size = 3;
    d.apply(i);
    cases[i].check(d.ctx.top());
  }
}

// /TR2 hides /TR as soon as it is present, even when its own value is unusable: /TR2 5 leaves the
// state alone although /TR names a good function. Any name removes the transfer, and an array sets
// it only when its first four elements are functions; a fifth is ignored.
TEST(ExtGState, TransferReadsTr2BeforeTrAndNeedsFourFunctionsInAnArray) {
  enum Expect { Unchanged, Removed, Single, Four };
  struct Case {
    const char* dict;
    Expect expect;
  };
  const std::vector<Case> cases = {
      {"<< /TR /Identity >>", Removed},
      {"<< /TR /Whatever >>", Removed},
      {"<< /TR 10 0 R >>", Single},
      {"<< /TR [10 0 R 10 0 R 10 0 R] >>", Unchanged},
      {"<< /TR [10 0 R 10 0 R 10 0 R /Identity] >>", Unchanged},
      {"<< /TR [10 0 R 10 0 R 10 0 R 10 0 R /Junk] >>", Four},
      {"<< /TR /Identity /TR2 10 0 R >>", Single},
      {"<< /TR2 /Default /TR 10 0 R >>", Removed},
      {"<< /TR2 5 /TR 10 0 R >>", Unchanged},
      {"<< /TR 5 >>", Unchanged},
  };
  std::vector<std::string> dicts;
  for (auto& c : cases) dicts.push_back(c.dict);
  GsDoc d(dicts);
  FunctionRef f = function_10(d);
  ASSERT_TRUE(f);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].dict);
    // Starts from four copies of f, so a kept transfer can be told both from a removed one and
    // from four functions freshly loaded.
    TransferFunctions before;
    before.kind = TransferFunctions::Four;
    before.four = {f, f, f, f};
    d.paint().transfer = before;
    d.apply(i);
    const auto& t = d.paint().transfer;
    switch (cases[i].expect) {
      case Unchanged:
        ASSERT_TRUE(t);
        EXPECT_EQ(t->kind, TransferFunctions::Four);
        EXPECT_EQ(t->four[0], f);
        break;
      case Removed:
        EXPECT_FALSE(t);
        break;
      case Single:
        ASSERT_TRUE(t);
        EXPECT_EQ(t->kind, TransferFunctions::Single);
        EXPECT_TRUE(t->single);
        break;
      case Four:
        ASSERT_TRUE(t);
        EXPECT_EQ(t->kind, TransferFunctions::Four);
        // A pointer other than f proves that the functions came from the dictionary and are not
        // the ones installed before the call.
        for (auto& g : t->four) EXPECT_TRUE(g && g != f);
        break;
    }
  }
}

// The steps share one state, and their order matters: the RGB mask of dictionary 2 has to be in
// place when dictionary 4 is applied to show that an unknown name keeps it.
TEST(ExtGState, SoftMasksCarryTheirGroupBackdropAndIdentity) {
  GsDoc d({
      "<< /SMask << /S /Luminosity /G 11 0 R /BC [0 0 0 1] /TR 10 0 R >> >>",     // 0
      "<< /SMask << /S /Alpha /G 11 0 R /BC [0 0 0 1] >> >>",                     // 1
      "<< /SMask << /S /Luminosity /G 12 0 R /BC [1 0.5 0] /TR /Identity >> >>",  // 2
      "<< /SMask /None >>",                                                       // 3
      "<< /SMask /Foo >>",                                                        // 4
      "<< /SMask 3 >>",                                                           // 5
      "<< /SMask << /G 11 0 R >> >>",                                             // 6: no /S
      "<< /SMask << /S /Luminosity /G << /Subtype /Form >> >> >>",                // 7: direct G
      "<< /SMask << /S /Luminosity /G 10 0 R >> >>",                              // 8: not a stream
  });
  d.apply(0);
  auto lum = d.paint().soft_mask;
  ASSERT_TRUE(lum);
  EXPECT_EQ(lum->kind, SoftMaskKind::Luminosity);
  // Set for a luminosity mask whose group names DeviceCMYK; the same group under /S /Alpha leaves
  // it false below.
  EXPECT_TRUE(lum->cmyk_as_gray);
  EXPECT_EQ(lum->backdrop.space->kind(), ColorSpaceKind::DeviceGray);
  // The backdrop [0 0 0 1] is full black in CMYK, which becomes the single gray level 0.
  EXPECT_EQ(std::vector<float>(lum->backdrop.components.begin(), lum->backdrop.components.end()),
            std::vector<float>{0.0f});
  EXPECT_TRUE(lum->transfer);
  // One more than the context's form_depth, which is 0 here.
  EXPECT_EQ(lum->depth, 1u);
  EXPECT_EQ(lum->clip_box, (Rect{0, 0, 10, 10}));
  EXPECT_EQ(std::string(lum->form.content.begin(), lum->form.content.end()), GsDoc::kGroupContent);

  d.apply(1);
  auto alpha = d.paint().soft_mask;
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->kind, SoftMaskKind::Alpha);
  EXPECT_FALSE(alpha->cmyk_as_gray);
  EXPECT_EQ(alpha->backdrop.space->kind(), ColorSpaceKind::DeviceGray);
  EXPECT_EQ(alpha->backdrop.components.data()[0], 0.0f);

  d.apply(2);
  auto rgb = d.paint().soft_mask;
  ASSERT_TRUE(rgb);
  EXPECT_FALSE(rgb->cmyk_as_gray);
  // /TR /Identity is kept as no function at all, so a null transfer means the mask values are used
  // unchanged.
  EXPECT_FALSE(rgb->transfer);
  // A group that is not CMYK keeps its own space, and the three /BC values arrive unconverted.
  EXPECT_EQ(rgb->backdrop.space->kind(), ColorSpaceKind::DeviceRGB);
  EXPECT_EQ(std::vector<float>(rgb->backdrop.components.begin(), rgb->backdrop.components.end()),
            (std::vector<float>{1, 0.5f, 0}));

  d.apply(4);  // another name keeps the mask
  EXPECT_EQ(d.paint().soft_mask, rgb);
  d.apply(3);
  EXPECT_FALSE(d.paint().soft_mask);
  // A number, a missing /S, a direct /G and a /G that is not a stream each clear the mask, unlike
  // the unknown name above. The mask is put back before each one because the previous dictionary
  // removed it.
  for (size_t i : {5, 6, 7, 8}) {
    SCOPED_TRACE(i);
    d.paint().soft_mask = rgb;
    d.apply(i);
    EXPECT_FALSE(d.paint().soft_mask);
  }
}

TEST(ExtGState, SoftMaskIdsFollowDictionaryTransformAndDepth) {
  GsDoc d(
      {"<< /SMask << /S /Luminosity /G 11 0 R >> >>", "<< /SMask << /S /Alpha /G 11 0 R >> >>"});
  // Returns a counted reference, so an earlier mask stays alive for comparison after the next
  // apply has replaced it in the state.
  auto mask_after = [&](size_t i) {
    d.apply(i);
    return d.paint().soft_mask;
  };
  auto a = mask_after(0);
  auto b = mask_after(0);
  ASSERT_TRUE(a && b);
  // Each gs builds a new record; the equal id is what lets two of them be recognised as the same
  // mask.
  EXPECT_NE(a, b);
  EXPECT_EQ(a->id, b->id);
  auto other_dict = mask_after(1);
  ASSERT_TRUE(other_dict);
  EXPECT_NE(other_dict->id, a->id);

  d.ctx.top().ctm = Affine{2, 0, 0, 2, 0, 0};
  auto scaled = mask_after(0);
  ASSERT_TRUE(scaled);
  EXPECT_NE(scaled->id, a->id);
  EXPECT_EQ(scaled->transform, (Affine{2, 0, 0, 2, 0, 0}));

  // Puts the transform back first, so that depth is the one input that differs from the first
  // mask.
  d.ctx.top().ctm = Affine{};
  d.ctx.form_depth = 3;
  auto deeper = mask_after(0);
  ASSERT_TRUE(deeper);
  EXPECT_EQ(deeper->depth, 4u);
  EXPECT_NE(deeper->id, a->id);
}

TEST(ExtGState, MaskGroupContentIsChargedWhileTheMaskLives) {
  GsDoc d({"<< /SMask << /S /Luminosity /G 11 0 R >> >>"});
  const uint64_t full = d.state.content_budget;
  const uint64_t size = std::string(GsDoc::kGroupContent).size();
  d.apply(0);
  ASSERT_TRUE(d.paint().soft_mask);
  // Charged by decoded size, which is why the group streams are compressed.
  EXPECT_EQ(d.state.content_budget, full - size);
  // Drops the last reference to the mask, and with it the form that holds the charge, so the
  // budget is whole again.
  d.paint().soft_mask.reset();
  EXPECT_EQ(d.state.content_budget, full);

  // With nothing left to charge against, the group cannot be read: no mask is installed and the
  // page is marked incomplete.
  d.state.content_budget = 0;
  EXPECT_FALSE(d.state.incomplete);
  d.apply(0);
  EXPECT_FALSE(d.paint().soft_mask);
  EXPECT_TRUE(d.state.incomplete);
}

TEST(ExtGState, CmykBackdropsBecomeGrayLevels) {
  struct Case {
    RealList values;
    bool named_cmyk;
    std::vector<float> expect;
    ColorSpaceKind kind;
  };
  // The gray level is 1 minus the weighted inks: cyan alone at 1 gives 1 - 0.3 = 0.7. Inputs are
  // limited first, so 2 counts as 1, while NaN and -1 count as 0 and leave white. The expectation
  // is written as a subtraction because the floats are compared exactly.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0}, true, {1.0f}, ColorSpaceKind::DeviceGray},
      {{1, 0, 0, 0}, true, {1.0f - 0.3f}, ColorSpaceKind::DeviceGray},
      {{2, 2, 2, 0}, true, {0.0f}, ColorSpaceKind::DeviceGray},
      {{std::nanf(""), 0, 0, -1}, true, {1.0f}, ColorSpaceKind::DeviceGray},
      // Not four values, or not a group named DeviceCMYK: the group space, unchecked.
      {{0, 0, 0}, true, {0, 0, 0}, ColorSpaceKind::DeviceRGB},
      {{0.5f, 0, 0, 0}, false, {0.5f, 0, 0, 0}, ColorSpaceKind::DeviceRGB},
  };
  // An RGB group space makes the path visible in the result: DeviceGray means the values were
  // converted, DeviceRGB that they were passed through, even when there are four of them.
  auto rgb = color_space_device_rgb();
  for (const Case& c : cases) {
    PdfColor r = soft_mask_backdrop_color(c.named_cmyk, rgb, c.values);
    EXPECT_EQ(std::vector<float>(r.components.begin(), r.components.end()), c.expect);
    EXPECT_EQ(r.space->kind(), c.kind);
    EXPECT_EQ(r.alpha, 1.0f);
  }
}

}  // namespace
}  // namespace folaria::interpret
