/*
 * Checks image, inline image and form records, and the group and optional-content questions,
 * against small documents written in memory. A test fills an XDoc with stream and object bodies,
 * calls open() to write and parse the file, and then fetches streams by number with get(). Records
 * are built with inputs(), whose sink appends to the XDoc's warning list, so a test can count what
 * was sent. Form tests watch the page's content budget as well, since a form holds a charge on it
 * for as long as it lives.
 */
#include "pdf/interpret/xobject.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pdf/interpret/settings.h"
#include "pdf/syntax/document.h"
#include "testing/pdf/test_pdf_writer.h"

namespace folaria::interpret {
namespace {

using namespace syntax;
using syntax::testing::PdfWriter;

// A one-page document whose page resources give a DefaultRGB space (CalRGB) and a few named
// colour spaces; streams and objects from 10 on.
struct XDoc {
  // The dictionary is given without its angle brackets; open() adds the filter entry and
  // compresses the data when flate is set.
  struct S {
    std::string dict, data;
    bool flate = false;
  };
  // Keyed by object number. Numbers 1 to 3 are taken by the catalog, the page tree and the page.
  std::map<uint32_t, S> streams;
  std::map<uint32_t, std::string> objects;
  // With DefaultRGB present, a DeviceRGB image is expected to come out as CalRGB. Gray is a
  // resource name for a device space, and Short has the highest index -1 that draws a warning.
  std::string page_resources =
      "<< /ColorSpace << /DefaultRGB [/CalRGB << /WhitePoint [0.9505 1 1.089] >>]"
      " /Gray /DeviceGray /Short [/Indexed /DeviceRGB -1 <>] >> >>";
  std::string bytes;
  PdfDocument doc;
  InterpretCache cache = interp_cache_new();
  // Shared with the sink's lambda, so the list stays alive while a record still holds the sink.
  std::shared_ptr<std::vector<uint8_t>> warnings = std::make_shared<std::vector<uint8_t>>();
  DefaultColorSpaces defaults;
  PageState page;  // the page its records are drawn on

  // Call it after streams, objects and page_resources are filled, as they are written out here,
  // and before get() or inputs() are used. A failed ASSERT leaves only this function, not the test
  // that called it.
  void open() {
    PdfWriter w;
    w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 10 10] >>");
    w.object(3, "<< /Type /Page /Parent 2 0 R /Resources " + page_resources + " >>");
    for (auto& [n, body] : objects) w.object(n, body);
    for (auto& [n, s] : streams) {
      if (s.flate) {
        w.stream(n, " " + s.dict + " /Filter /FlateDecode", syntax::testing::zlib_compress(s.data));
      } else {
        w.stream(n, " " + s.dict, s.data);
      }
    }
    // Written last, when the objects it has to list are in place.
    w.xref_table(" /Root 1 0 R");
    bytes = w.bytes();
    auto r = open_document(FileBytes::from_vector(Bytes(bytes.begin(), bytes.end())), ByteView());
    ASSERT_TRUE(r.doc);
    doc = std::move(*r.doc);
    // The defaults take the page's own resources, which is how DefaultRGB reaches the image
    // records.
    defaults.cache = cache.color_spaces;
    defaults.resources = doc.pages.at(0).resources;
  }
  // A missing stream is reported with its number and replaced by an empty one, so the caller
  // continues to its own checks.
  PdfStream get(uint32_t num) const {
    auto s = resolve_chain<ReadStream>(PdfObjRef{num, 0}, pdf_parse_context_new(doc.xref));
    EXPECT_TRUE(s.has_value()) << num;
    return s ? *s : PdfStream{};
  }
  // The inputs hold plain pointers to this XDoc's defaults and page, so it must outlive them. The
  // image cache and transfer stay unset.
  ImageRecordInputs inputs(uint8_t settings_switch = 0) {
    ImageRecordInputs in;
    auto w = warnings;
    in.warning_sink =
        std::make_shared<const std::function<void(uint8_t)>>([w](uint8_t k) { w->push_back(k); });
    in.settings_switch = settings_switch;
    in.defaults = &defaults;
    in.page = &page;
    return in;
  }
};

// A null space becomes nullopt, which lets a case write {} for "no colour space".
std::optional<ColorSpaceKind> kind_of(const ColorSpaceRef& cs) {
  if (!cs) return std::nullopt;
  return cs->kind();
}

TEST(ImageRecords, KeysColourSpacesAndWarnings) {
  using K = ColorSpaceKind;
  // One dictionary and the record expected from it. When built is false only the warning count is
  // compared.
  struct Case {
    std::string dict;
    bool built;
    uint32_t width, height;
    std::optional<K> space;
    bool default_key, mask, interpolate;
    size_t warnings;
  };
  const std::vector<Case> cases = {
      // The abbreviated key wins over the full one.
      {"/W 10 /Width 20 /H 5 /ColorSpace /DeviceGray", true, 10, 5, K::DeviceGray, false, false,
       false, 0},
      {"/Width 0 /Height 5 /ColorSpace /DeviceGray", false, 0, 0, {}, false, false, false, 0},
      {"/Width 3 /ColorSpace /DeviceGray", false, 0, 0, {}, false, false, false, 0},
      // An image mask is DeviceGray; its "CS" is not read (this one would warn and refuse).
      {"/IM true /CS [/Indexed /DeviceRGB 1] /W 1 /H 1", true, 1, 1, K::DeviceGray, false, true,
       false, 0},
      // The page's DefaultRGB replaces DeviceRGB and its key goes with the record.
      {"/Width 2 /Height 2 /ColorSpace /DeviceRGB /Interpolate true", true, 2, 2, K::CalRGB, true,
       false, true, 0},
      {"/Width 2 /Height 2 /ColorSpace [/DeviceRGB] /I true /Interpolate false", true, 2, 2,
       K::CalRGB, true, false, true, 0},
      {"/Width 2 /Height 2 /ColorSpace /DeviceGray", true, 2, 2, K::DeviceGray, false, false, false,
       0},
      {"/Width 2 /Height 2 /ColorSpace /Foo", true, 2, 2, {}, false, false, false, 0},
      {"/Width 2 /Height 2", true, 2, 2, {}, false, false, false, 0},
      // Indexed without lookup data: none and one warning.
      {"/Width 2 /Height 2 /ColorSpace [/Indexed /DeviceRGB 1]",
       false,
       0,
       0,
       {},
       false,
       false,
       false,
       1},
      // A lookup one entry short: a record and one warning.
      {"/Width 2 /Height 2 /ColorSpace [/Indexed /DeviceRGB 1 <FF0000>]", true, 2, 2, K::Indexed,
       false, false, false, 1},
      // An unusable highest index: a record without colour space and one warning.
      {"/Width 2 /Height 2 /ColorSpace [/Indexed /DeviceRGB -1 <>]",
       true,
       2,
       2,
       {},
       false,
       false,
       false,
       1},
      // The warning is sent only once the size is known to be usable.
      {"/Width 0 /Height 2 /ColorSpace [/Indexed /DeviceRGB -1 <>]",
       false,
       0,
       0,
       {},
       false,
       false,
       false,
       0},
  };
  // A new document for each case keeps warnings and cached spaces from carrying over to the next.
  for (const Case& c : cases) {
    XDoc d;
    // Four data bytes are enough even for the 10 by 5 gray case, which would need 50: building the
    // record does not look at the pixels.
    d.streams[10] = {"/Type /XObject /Subtype /Image /BitsPerComponent 8 " + c.dict, "abcd"};
    d.open();
    auto rec = xobject_image_from_stream(d.get(10), d.inputs());
    ASSERT_EQ(rec.has_value(), c.built) << c.dict;
    // Compared before the unbuilt cases are skipped, because a refused image can warn too.
    EXPECT_EQ(d.warnings->size(), c.warnings) << c.dict;
    for (uint8_t w : *d.warnings) EXPECT_EQ(w, 4) << c.dict;
    if (!rec) continue;
    EXPECT_EQ(rec->width, c.width) << c.dict;
    EXPECT_EQ(rec->height, c.height) << c.dict;
    EXPECT_EQ(kind_of(rec->color_space), c.space) << c.dict;
    EXPECT_EQ(rec->default_space.has_value(), c.default_key) << c.dict;
    EXPECT_EQ(rec->image_mask, c.mask) << c.dict;
    EXPECT_EQ(rec->mask_plane, c.mask) << c.dict;
    EXPECT_FALSE(rec->from_mask_entry);
    EXPECT_EQ(rec->interpolate, c.interpolate) << c.dict;
  }
}

// Follows one DeviceRGB image through the default space and compares the record with the slot it
// came from, then builds the same image with the switch at 0 and at 1.
TEST(ImageRecords, DefaultKeyIsTheDefaultSpacesKeyAndSourceFollowsTheSwitch) {
  XDoc d;
  d.streams[10] = {"/Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceRGB", "abc"};
  d.open();
  ImageRecordInputs in = d.inputs(1);
  TransferFunctions t;
  // Only the presence of a transfer is checked later, so a function made from a null object will
  // do.
  t.single = function_from_object(PdfObject(std::in_place_index<kNull>), nullptr);
  in.transfer = t;
  // Passes a copy of in, so the transfer set above stays in the local too.
  auto rec = xobject_image_from_stream(d.get(10), in);
  ASSERT_TRUE(rec);
  // Read after the record is built, since building it resolves the RGB slot of these same
  // defaults.
  const auto& slot = d.defaults.slots[static_cast<size_t>(DeviceFamily::RGB)];
  ASSERT_TRUE(slot.space);
  EXPECT_EQ(rec->color_space, slot.space);
  ASSERT_TRUE(rec->default_space);
  EXPECT_EQ(rec->default_space->lo, slot.key.lo);
  EXPECT_EQ(rec->default_space->hi, slot.key.hi);
  EXPECT_EQ(rec->source, 1);
  EXPECT_TRUE(rec->cache_flag);
  EXPECT_TRUE(rec->transfer.has_value());
  // The same stream with the switch off gives source 0, so the value comes from the inputs and not
  // from the dictionary.
  EXPECT_EQ(xobject_image_from_stream(d.get(10), d.inputs(0))->source, 0);
}

// RGB and G are abbreviated device names, and RGB is still replaced by the page's default. Gray,
// Short and Missing are not, so they go to the page resources. A name that leads nowhere still
// gives a record, just without a colour space.
TEST(ImageRecords, InlineImagesResolveResourceNames) {
  struct Case {
    std::string dict;
    std::optional<ColorSpaceKind> space;
    bool default_key;
    size_t warnings;
  };
  const std::vector<Case> cases = {
      {"/W 2 /H 1 /BPC 8 /CS /RGB ID", ColorSpaceKind::CalRGB, true, 0},
      {"/W 2 /H 1 /BPC 8 /CS /G ID", ColorSpaceKind::DeviceGray, false, 0},
      {"/W 2 /H 1 /BPC 8 /CS /Gray ID", ColorSpaceKind::DeviceGray, false, 0},
      // A resource whose Indexed highest index is unusable warns at once.
      {"/W 2 /H 1 /BPC 8 /CS /Short ID", {}, false, 1},
      {"/W 2 /H 1 /BPC 8 /CS /Missing ID", {}, false, 0},
  };
  for (const Case& c : cases) {
    XDoc d;
    d.open();
    std::string text = c.dict;
    PdfReader r(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // The dictionary text has no opening brackets and ends at ID, as in a content stream; the last
    // argument asks for that form.
    auto dict = pdf_parse_dict(r, pdf_parse_context_new(d.doc.xref), true);
    ASSERT_TRUE(dict) << c.dict;
    // Empty data is enough, as only the dictionary is read for the record.
    PdfStream s{*dict, ByteView()};
    auto rec = xobject_inline_image(s, d.inputs(1), d.doc.pages.at(0).resources.get());
    ASSERT_TRUE(rec) << c.dict;
    EXPECT_EQ(kind_of(rec->color_space), c.space) << c.dict;
    EXPECT_EQ(rec->default_space.has_value(), c.default_key) << c.dict;
    // The switch is 1 here, so the 2 shows that an inline image overrides it.
    EXPECT_EQ(rec->source, 2) << c.dict;
    EXPECT_EQ(d.warnings->size(), c.warnings) << c.dict;
  }
}

// The index of the variant tells the kind: 0 for a form, 1 for an image. An unhandled subtype and
// a missing one both give none.
TEST(XObjects, SubtypeSelectsTheRecord) {
  XDoc d;
  d.streams[10] = {"/Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray", "a"};
  d.streams[11] = {"/Subtype /Form /BBox [0 0 1 1]", "0 0 m"};
  d.streams[12] = {"/Subtype /PS", "showpage"};
  d.streams[13] = {"/Type /XObject", "x"};
  // Object 20 is just the name, so stream 14 has a Subtype that must be followed through the
  // cross-reference table before it can match.
  d.objects[20] = "/Form";
  d.streams[14] = {"/Subtype 20 0 R /BBox [0 0 1 1]", "0 0 m"};
  d.open();
  auto image = xobject_from_stream(d.get(10), d.inputs());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->index(), 1u);
  auto form = xobject_from_stream(d.get(11), d.inputs());
  ASSERT_TRUE(form);
  EXPECT_EQ(form->index(), 0u);
  EXPECT_FALSE(xobject_from_stream(d.get(12), d.inputs()));
  EXPECT_FALSE(xobject_from_stream(d.get(13), d.inputs()));
  auto by_ref = xobject_from_stream(d.get(14), d.inputs());
  ASSERT_TRUE(by_ref);
  EXPECT_EQ(by_ref->index(), 0u);
}

// A box needs exactly four numbers or there is no form, while a matrix without exactly six falls
// back to the identity. A Group dictionary sets group even without CS, but a number does not.
// Isolated and knockout need real booleans, so "/I 1" leaves isolated false. Resources count only
// as a dictionary.
TEST(FormRecords, MatrixBoxGroupAndResources) {
  struct Case {
    std::string dict;
    bool built;
    Affine matrix;
    std::array<float, 4> bbox;
    bool group, isolated, knockout, resources;
  };
  // The matrix expected when "Matrix" is missing or has the wrong length.
  const Affine id;
  const std::vector<Case> cases = {
      {"/BBox [0 0 10 20]", true, id, {0, 0, 10, 20}, false, false, false, false},
      {"/BBox [0 0 10]", false, id, {}, false, false, false, false},
      {"/BBox [0 0 10 20 30]", false, id, {}, false, false, false, false},
      {"/Matrix [1 0 0 1 5 6]", false, id, {}, false, false, false, false},
      {"/BBox [1 2 3 4] /Matrix [1 0 0 1 5]", true, id, {1, 2, 3, 4}, false, false, false, false},
      {"/BBox [1 2 3 4] /Matrix [2 0 0 3 5 6]",
       true,
       Affine{2, 0, 0, 3, 5, 6},
       {1, 2, 3, 4},
       false,
       false,
       false,
       false},
      {"/BBox [1 2 3 4] /Matrix [2 0 0 3 5 6 7]",
       true,
       id,
       {1, 2, 3, 4},
       false,
       false,
       false,
       false},
      {"/BBox [0 0 1 1] /Group << /S /Transparency /I true /K true >>",
       true,
       id,
       {0, 0, 1, 1},
       true,
       true,
       true,
       false},
      {"/BBox [0 0 1 1] /Group << /I 1 >>", true, id, {0, 0, 1, 1}, true, false, false, false},
      {"/BBox [0 0 1 1] /Group 5", true, id, {0, 0, 1, 1}, false, false, false, false},
      {"/BBox [0 0 1 1] /Resources << /Font << >> >>",
       true,
       id,
       {0, 0, 1, 1},
       false,
       false,
       false,
       true},
      {"/BBox [0 0 1 1] /Resources [1]", true, id, {0, 0, 1, 1}, false, false, false, false},
  };
  for (const Case& c : cases) {
    XDoc d;
    // Compressed on purpose: decoded content is what gets charged, here 14 bytes, so the budget
    // comparison below has something to detect.
    d.streams[10] = {"/Subtype /Form " + c.dict, "0 0 10 10 re f", true};
    d.open();
    const uint64_t before = d.page.content_budget;
    {
      // The inner block destroys the form before the budget is compared. Without it the charge
      // would still be held and the comparison would fail for each built form.
      auto f = xobject_form_from_stream(d.page, d.get(10));
      ASSERT_EQ(f.has_value(), c.built) << c.dict;
      if (f) {
        EXPECT_EQ(f->matrix, c.matrix) << c.dict;
        EXPECT_EQ(f->bbox, c.bbox) << c.dict;
        EXPECT_EQ(f->group, c.group) << c.dict;
        EXPECT_EQ(f->isolated, c.isolated) << c.dict;
        EXPECT_EQ(f->knockout, c.knockout) << c.dict;
        EXPECT_EQ(f->resources.has_value(), c.resources) << c.dict;
        EXPECT_EQ(std::string(f->content.begin(), f->content.end()), "0 0 10 10 re f");
      }
    }
    // A refused form gives its charge back at once, a built one when it goes.
    EXPECT_EQ(d.page.content_budget, before) << c.dict;
  }
}

// Walks the budget through its cases on one page: charge and refund, a move, borrowed content, the
// upper limit, a partial decode, and nothing left. The steps share the page, so each one starts
// from the budget and the incomplete flag left by the step before.
TEST(FormRecords, ContentBudgetTakenWhileTheFormLivesAndGivenBack) {
  const std::string content(1000, ' ');
  XDoc d;
  d.streams[10] = {"/Subtype /Form /BBox [0 0 1 1]", content, true};
  d.streams[11] = {"/Subtype /Form /BBox [0 0 1 1]", content, false};
  d.open();
  PageState& ts = d.page;
  const uint64_t full = ts.content_budget;
  ASSERT_EQ(full, kContentBudget);

  {
    auto f = xobject_form_from_stream(d.page, d.get(10));
    ASSERT_TRUE(f);
    // The charge is the decoded length, 1000, and not the smaller compressed length.
    EXPECT_EQ(f->budget_charge, content.size());
    EXPECT_EQ(ts.content_budget, full - content.size());
    // Moving the record moves the charge: it is given back once.
    FormXObject moved = std::move(*f);
    // Destroys the moved-from form. A refund here would raise the budget while moved still holds
    // the content.
    f.reset();
    EXPECT_EQ(ts.content_budget, full - content.size());
  }
  EXPECT_EQ(ts.content_budget, full);

  // Unfiltered content is borrowed from the document and costs nothing.
  {
    auto f = xobject_form_from_stream(d.page, d.get(11));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->budget_charge, 0u);
    EXPECT_EQ(ts.content_budget, full);
  }

  // Given back, the budget never rises above its full amount.
  {
    auto f = xobject_form_from_stream(d.page, d.get(10));
    ASSERT_TRUE(f);
    // Refills the budget while a form still holds a charge of 1000. Adding that back without a
    // limit would give full + 1000 when the block ends.
    ts.content_budget = full;
  }
  EXPECT_EQ(ts.content_budget, full);

  // With less left than the content, the decoding stays within what is left, and the page is
  // marked incomplete rather than losing the rest silently.
  ts.content_budget = 100;
  {
    auto f = xobject_form_from_stream(d.page, d.get(10));
    ASSERT_TRUE(f);
    EXPECT_LE(f->content.size(), 100u);
    EXPECT_TRUE(ts.incomplete);
  }
  // Cleared so that the check for an empty budget below cannot pass on the flag left by the
  // partial decode.
  ts.incomplete = false;
  // The partial form was charged no more than what was left, and its refund brings back exactly
  // 100.
  EXPECT_EQ(ts.content_budget, 100u);

  // At the limit the form is not read and the page is marked incomplete.
  ts.content_budget = 0;
  // Stream 11 is unfiltered and would cost nothing, yet it is refused too: an empty budget stops a
  // form before its content is considered.
  EXPECT_FALSE(xobject_form_from_stream(d.page, d.get(11)));
  EXPECT_TRUE(ts.incomplete);
  // The refusal also comes through the dispatch by subtype, as none.
  EXPECT_FALSE(xobject_from_stream(d.get(10), d.inputs()));
}

// The two questions differ for a CS that is not a CMYK name: DeviceRGB or an ICCBased array is a
// group but not CMYK, even though the profile stream has four components. A CS given by reference
// to a name counts as that name, and a Group that is itself a name answers false to both.
TEST(FormRecords, GroupQueries) {
  struct Case {
    std::string group;
    bool cmyk, has_group;
  };
  const std::vector<Case> cases = {
      {"/Group << /S /Transparency /CS /DeviceCMYK >>", true, true},
      {"/Group << /CS /CMYK >>", true, true},
      {"/Group << /CS 30 0 R >>", true, true},
      {"/Group << /CS [/ICCBased 31 0 R] >>", false, true},
      {"/Group << /CS /DeviceRGB >>", false, true},
      {"/Group << /S /Transparency >>", false, false},
      {"/Group /DeviceCMYK", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    XDoc d;
    d.objects[30] = "/DeviceCMYK";
    d.streams[31] = {"/N 4", "icc"};
    d.streams[10] = {"/Subtype /Form /BBox [0 0 1 1] " + c.group, "0 0 m"};
    d.open();
    const PdfStream s = d.get(10);
    EXPECT_EQ(xobject_group_is_cmyk(*s.dict), c.cmyk) << c.group;
    EXPECT_EQ(xobject_has_group(*s.dict), c.has_group) << c.group;
  }
}

// True means that an entry was pushed, not that the content is visible. The stack depth is
// compared with each answer, because a caller that pops on the wrong one would unbalance the
// stack.
TEST(FormRecords, OptionalContentPushesOnlyForAnOcDictionary) {
  XDoc d;
  d.streams[10] = {"/Subtype /Form /BBox [0 0 1 1]", "0 0 m"};
  d.streams[11] = {"/Subtype /Form /BBox [0 0 1 1] /OC << /Type /OCMD /OCGs [] >>", "0 0 m"};
  d.streams[12] = {"/Subtype /Form /BBox [0 0 1 1] /OC 5", "0 0 m"};
  d.open();
  auto settings = std::make_shared<const InterpreterSettings>();
  InterpretContext ctx =
      interp_context_new(d.page, Affine{}, Rect{0, 0, 10, 10}, d.cache, d.doc.xref, settings);
  const size_t depth = ctx.oc.stack.size();
  EXPECT_FALSE(oc_visible_for_dict(*d.get(10).dict, ctx));
  EXPECT_EQ(ctx.oc.stack.size(), depth);
  // An OC that is a number is treated like a missing one.
  EXPECT_FALSE(oc_visible_for_dict(*d.get(12).dict, ctx));
  EXPECT_EQ(ctx.oc.stack.size(), depth);
  EXPECT_TRUE(oc_visible_for_dict(*d.get(11).dict, ctx));
  // The pushed entry is left on the stack, as the context ends with the test.
  EXPECT_EQ(ctx.oc.stack.size(), depth + 1);
}

}  // namespace
}  // namespace folaria::interpret
