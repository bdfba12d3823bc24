/*
 * The tests write one-page PDFs in memory, run the optional-content code over them and compare
 * which tagged content comes out visible. Most describe a document as an OcDoc and hand it to
 * visibility(), which builds and opens it, then begins and ends one marked-content section per
 * property name and reads the state in between. The others drive the state by hand, because they
 * look at nesting, at /OC entries of XObjects or at the groups read under overrides. Whatever a
 * begin call pushes has to be taken off again before the next independent check, since a hidden
 * entry left on the stack hides everything after it.
 */
#include "pdf/interpret/optional_content.h"

#include <gtest/gtest.h>

#include "pdf/interpret/context.h"
#include "pdf/syntax/document.h"
#include "testing/pdf/test_pdf_writer.h"

namespace folaria::interpret {
namespace {

using namespace syntax;
using syntax::testing::PdfWriter;

// Groups 10, 11 and 12 (named A, B, C in /Properties), membership dictionaries from 20 on.
struct OcDoc {
  std::string oc_properties;  // the catalog's /OCProperties value, or empty
  // Object number and body. The numbers must stay clear of 1 to 3 and 10 to 12, which build()
  // writes itself.
  std::vector<std::pair<uint32_t, std::string>> objects;
  // Text spliced into the dictionaries of groups 10, 11 and 12, by index; used for /Usage records.
  std::string group_extra[3];
};

PdfDocument build(const OcDoc& d) {
  PdfWriter w;
  std::string cat = "<< /Type /Catalog /Pages 2 0 R";
  // An empty string leaves the key out altogether, which is a different case from an empty
  // dictionary.
  if (!d.oc_properties.empty()) cat += " /OCProperties " + d.oc_properties;
  w.object(1, cat + " >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 10 10] >>");
  std::string props = "/A 10 0 R /B 11 0 R /C 12 0 R";
  // Each extra object gets a property name made from its number, so object 20 is reached as /M20.
  for (auto& [n, body] : d.objects)
    props += " /M" + std::to_string(n) + " " + std::to_string(n) + " 0 R";
  w.object(3, "<< /Type /Page /Parent 2 0 R /Resources << /Properties << " + props + " >> >> >>");
  for (int i = 0; i < 3; ++i)
    w.object(10 + i,
             "<< /Type /OCG /Name (G" + std::to_string(i) + ") " + d.group_extra[i] + " >>");
  for (auto& [n, body] : d.objects) w.object(n, body);
  w.xref_table(" /Root 1 0 R");
  const std::string& b = w.bytes();
  auto r = open_document(FileBytes::from_vector(Bytes(b.begin(), b.end())), ByteView());
  EXPECT_TRUE(r.doc);
  return std::move(*r.doc);
}

const std::string kAll = "/OCGs [10 0 R 11 0 R 12 0 R]";

// Visibility of content tagged with each property name, in order.
std::vector<bool> visibility(const OcDoc& d, const std::vector<std::string>& names,
                             bool usage = true) {
  PdfDocument doc = build(d);
  auto settings = std::make_shared<InterpreterSettings>();
  settings->apply_usage = usage;
  InterpretCache cache = interp_cache_new();
  PageState page;
  InterpretContext ctx =
      interp_context_new(page, Affine{}, Rect{0, 0, 10, 10}, cache, doc.xref, settings);
  std::vector<bool> out;
  // All names run through the same context, so the groups and the configuration are the same for
  // each of them.
  for (const auto& n : names) {
    oc_begin_marked_content(ctx.oc, doc.pages[0].resources.get(), PdfObject(PdfName::owned(n)));
    out.push_back(ctx.oc.visible());
    oc_end_marked_content(ctx.oc);
    // A pair must leave nothing behind, or a hidden name would also hide the names after it.
    EXPECT_TRUE(ctx.oc.stack.empty());
  }
  return out;
}

using V = std::vector<bool>;

// Groups are visible unless the configuration says otherwise. /BaseState /OFF turns the default
// round and /ON then brings single groups back, while a group in both lists ends up hidden. A
// malformed /OFF is ignored, and /OFF works even on a group that /OCGs does not list.
TEST(OptionalContent, DefaultConfiguration) {
  struct Case {
    const char* name;
    std::string props;
    V abc;
  } cases[] = {
      {"no /OCProperties", "", V{true, true, true}},
      {"no /D", "<< " + kAll + " >>", V{true, true, true}},
      {"empty /D", "<< " + kAll + " /D << >> >>", V{true, true, true}},
      {"/OFF lists one", "<< " + kAll + " /D << /OFF [11 0 R] >> >>", V{true, false, true}},
      {"/BaseState /OFF with /ON", "<< " + kAll + " /D << /BaseState /OFF /ON [12 0 R] >> >>",
       V{false, false, true}},
      {"/BaseState /Unchanged", "<< " + kAll + " /D << /BaseState /Unchanged >> >>",
       V{true, true, true}},
      {"in /ON and /OFF", "<< " + kAll + " /D << /ON [10 0 R] /OFF [10 0 R] >> >>",
       V{false, true, true}},
      {"/OFF not an array", "<< " + kAll + " /D << /OFF 10 0 R >> >>", V{true, true, true}},
      {"/OFF hides a group not in /OCGs", "<< /OCGs [10 0 R] /D << /OFF [12 0 R] >> >>",
       V{true, true, false}},
  };
  for (const auto& c : cases) {
    OcDoc d;
    d.oc_properties = c.props;
    EXPECT_EQ(visibility(d, {"A", "B", "C"}), c.abc) << c.name;
  }
}

// When an /AS entry applies, A and B both flip against the configuration, giving {true, false,
// true}; when it does not, the configuration alone gives {false, true, true}. An entry applies
// only for the /View event with /View inside a category array, and only the first 16 categories
// are looked at: after /a to /o it is the 16th and counts, after /a to /p it is the 17th and does
// not.
TEST(OptionalContent, UsageApplication) {
  const std::string on = "/Usage << /View << /ViewState /ON >> >>";
  const std::string off = "/Usage << /View << /ViewState /OFF >> >>";
  struct Case {
    const char* name;
    std::string as;
    bool usage_switch;
    V abc;
  } cases[] = {
      {"applied", "[<< /Event /View /Category [/Print /View] /OCGs [10 0 R 11 0 R] >>]", true,
       V{true, false, true}},
      {"switch off", "[<< /Event /View /Category [/View] /OCGs [10 0 R 11 0 R] >>]", false,
       V{false, true, true}},
      {"category a name", "[<< /Event /View /Category /View /OCGs [10 0 R 11 0 R] >>]", true,
       V{false, true, true}},
      {"other event", "[<< /Event /Print /Category [/View] /OCGs [10 0 R 11 0 R] >>]", true,
       V{false, true, true}},
      {"View as the 17th category",
       "[<< /Event /View /Category [/a /b /c /d /e /f /g /h /i /j /k /l /m /n /o /p /View] /OCGs "
       "[10 0 R 11 0 R] >>]",
       true, V{false, true, true}},
      {"View as the 16th category",
       "[<< /Event /View /Category [/a /b /c /d /e /f /g /h /i /j /k /l /m /n /o /View] /OCGs "
       "[10 0 R 11 0 R] >>]",
       true, V{true, false, true}},
      {"entry by reference", "[30 0 R]", true, V{true, false, true}},
  };
  for (const auto& c : cases) {
    OcDoc d;
    // A is OFF in the configuration but its usage says ON; B says OFF; C has no usage record.
    d.oc_properties = "<< " + kAll + " /D << /OFF [10 0 R] /AS " + c.as + " >> >>";
    d.group_extra[0] = on;
    d.group_extra[1] = off;
    // Written for every case, but only "entry by reference" points at it.
    d.objects = {{30, "<< /Event /View /Category [/View] /OCGs [10 0 R 11 0 R] >>"}};
    EXPECT_EQ(visibility(d, {"A", "B", "C"}, c.usage_switch), c.abc) << c.name;
  }
}

TEST(OptionalContent, UsageElementBudget) {
  // 4,096 elements are walked over all entries: a group listed after them is not recorded.
  std::string filler;
  // The fillers are numbers, not group references, and still use up the budget.
  for (int i = 0; i < 4096; ++i) filler += "0 ";
  OcDoc d;
  d.oc_properties = "<< " + kAll +
                    " /D << /OFF [10 0 R] /AS [<< /Event /View /Category [/View] /OCGs [" + filler +
                    "] >> << /Event /View /Category [/View] /OCGs [10 0 R] >>] >> >>";
  d.group_extra[0] = "/Usage << /View << /ViewState /ON >> >>";
  // The second entry would turn A on through its usage record, so a hidden A shows that the walk
  // ended before it.
  EXPECT_EQ(visibility(d, {"A"}), V{false});
}

// The /OCGs list of most /VE cases is chosen to give the opposite of the expression, which tells
// the two apart. In "VE And", A and hidden B give false where /OCGs [10 0 R] alone would give
// true. An expression that is malformed or names an unknown group is dropped as a whole, and /OCGs
// with /P decides.
TEST(OptionalContent, MembershipDictionaries) {
  const std::string base = "<< " + kAll + " /D << /OFF [11 0 R] >> >>";  // B hidden
  struct Case {
    const char* name;
    std::string ocmd;
    bool visible;
  } cases[] = {
      {"AnyOn default", "<< /Type /OCMD /OCGs [10 0 R 11 0 R] >>", true},
      {"AllOn", "<< /Type /OCMD /OCGs [10 0 R 11 0 R] /P /AllOn >>", false},
      {"AnyOff", "<< /Type /OCMD /OCGs [10 0 R 11 0 R] /P /AnyOff >>", true},
      {"AllOff", "<< /Type /OCMD /OCGs [10 0 R 11 0 R] /P /AllOff >>", false},
      {"AllOff of the hidden one", "<< /Type /OCMD /OCGs [11 0 R] /P /AllOff >>", true},
      {"single reference", "<< /Type /OCMD /OCGs 11 0 R >>", false},
      {"unknown policy is AnyOn", "<< /Type /OCMD /OCGs [11 0 R 12 0 R] /P /Most >>", true},
      {"AllOff with no groups", "<< /Type /OCMD /OCGs [] /P /AllOff >>", true},
      {"VE And", "<< /Type /OCMD /VE [/And 10 0 R 11 0 R] /OCGs [10 0 R] >>", false},
      {"VE Or", "<< /Type /OCMD /VE [/Or 10 0 R 11 0 R] /OCGs [11 0 R] >>", true},
      {"VE Not", "<< /Type /OCMD /VE [/Not 11 0 R] /OCGs [11 0 R] >>", true},
      {"VE nested", "<< /Type /OCMD /VE [/And [/Not 11 0 R] [/Or 10 0 R 12 0 R]] >>", true},
      {"VE Not of two: falls back", "<< /Type /OCMD /VE [/Not 10 0 R 12 0 R] /OCGs [11 0 R] >>",
       false},
      {"VE And alone: falls back", "<< /Type /OCMD /VE [/And] /OCGs [11 0 R] >>", false},
      {"VE unknown group: falls back",
       "<< /Type /OCMD /VE [/Or 50 0 R] /OCGs [11 0 R] /P /AllOn >>", false},
      {"VE unknown operator", "<< /Type /OCMD /VE [/Xor 10 0 R] /OCGs [11 0 R] >>", false},
      {"VE with a number operand", "<< /Type /OCMD /VE [/Or 1] /OCGs [11 0 R] >>", false},
  };
  for (const auto& c : cases) {
    OcDoc d;
    d.oc_properties = base;
    d.objects = {{20, c.ocmd}};
    EXPECT_EQ(visibility(d, {"M20"}), V{c.visible}) << c.name;
  }
}

TEST(OptionalContent, ExpressionDepth) {
  // Level 1 is [/Not 11 0 R], and each further level wraps the one before in another /Not array.
  auto nest = [](int levels) {
    std::string s = "/Not 11 0 R";
    for (int i = 1; i < levels; ++i) s = "/Not [" + s + "]";
    return "<< /Type /OCMD /VE [" + s + "] /OCGs [11 0 R] >>";
  };
  OcDoc d;
  d.oc_properties = "<< " + kAll + " /D << /OFF [11 0 R] >> >>";
  // At 32 levels the count of Not is even, so they cancel out and leave the group's own hidden
  // state.
  d.objects = {{20, nest(33)}, {21, nest(34)}, {22, nest(32)}};
  // 33 levels evaluate (an odd count of Not over a hidden group: visible); 34 fall back to
  // AnyOn over the hidden group.
  EXPECT_EQ(visibility(d, {"M20", "M21", "M22"}), (V{true, false, false}));
}

// /OFF alone does not make group 11 known to an expression. Evaluated, /Not over the hidden group
// would be visible; the expected false comes from the fallback, AnyOn over a group that /OFF still
// hides.
TEST(OptionalContent, VisibilityExpressionWithoutKnownGroupsIsInvalid) {
  OcDoc d;
  d.oc_properties = "<< /D << /OFF [11 0 R] >> >>";  // no /OCGs
  d.objects = {{20, "<< /Type /OCMD /VE [/Not 11 0 R] /OCGs [11 0 R] >>"}};
  EXPECT_EQ(visibility(d, {"M20"}), V{false});
}

TEST(OptionalContent, NestingAndStack) {
  OcDoc d;
  d.oc_properties = "<< " + kAll + " /D << /OFF [10 0 R] >> >>";
  PdfDocument doc = build(d);
  auto settings = std::make_shared<InterpreterSettings>();
  InterpretCache cache = interp_cache_new();
  PageState page;
  InterpretContext ctx =
      interp_context_new(page, Affine{}, Rect{0, 0, 10, 10}, cache, doc.xref, settings);
  const PdfResources* res = doc.pages[0].resources.get();
  OcState& s = ctx.oc;
  oc_end_marked_content(s);  // EMC without BMC
  EXPECT_TRUE(s.visible());
  oc_begin_marked_content(s, res, PdfObject(PdfName::owned("A")));
  EXPECT_FALSE(s.visible());
  oc_begin_marked_content(s, res, PdfObject(PdfName::owned("B")));
  EXPECT_FALSE(s.visible());  // a visible inner group stays hidden under a hidden outer one
  // A section without properties takes a stack entry too, so that its end does not pop the entry
  // of an outer section. The three begins are therefore matched by three ends.
  oc_begin_marked_content_plain(s);
  EXPECT_FALSE(s.visible());
  oc_end_marked_content(s);
  oc_end_marked_content(s);
  oc_end_marked_content(s);
  EXPECT_TRUE(s.visible());
  // A name missing from /Properties hides nothing but still pushes, which keeps the later end call
  // balanced. The entry is left open on purpose for the check on the inner context below.
  oc_begin_marked_content(s, res, PdfObject(PdfName::owned("Nothing")));
  EXPECT_TRUE(s.visible());
  EXPECT_EQ(s.stack.size(), 1u);

  // Nested contexts share the document's groups: read once for the job.
  InterpretContext inner =
      interp_context_build(page, Affine{}, Rect{}, cache, doc.xref, settings, GraphicsState{}, 1);
  // The pointers are compared, not the contents: a second read with equal results would fail here.
  EXPECT_EQ(inner.oc.groups.get(), ctx.oc.groups.get());
  // The outer context still has one entry open, so the empty stack shows that open sections are
  // not handed down.
  EXPECT_TRUE(inner.oc.stack.empty());
}

TEST(OptionalContent, XObjectOcEntry) {
  OcDoc d;
  d.oc_properties = "<< " + kAll + " /D << /OFF [10 0 R] >> >>";
  d.objects = {{50, "<< /OC 10 0 R >>"},
               {51, "<< /OC << /Type /OCMD /OCGs [11 0 R] >> >>"},
               {52, "<< /Subtype /Form >>"},
               {53, "<< /OC 11 0 R >>"}};
  PdfDocument doc = build(d);
  auto ctx0 = pdf_parse_context_new(doc.xref);
  OcState s = oc_state_build(interp_cache_new(), doc.xref, nullptr);
  struct Case {
    uint32_t obj;
    // pushed is the return value of oc_visible_for_dict, visible the state afterwards. The two are
    // independent: object 50 pushes and is hidden, object 52 has no /OC, pushes nothing and is
    // visible.
    bool pushed, visible;
  } cases[] = {{50, true, false}, {51, true, true}, {52, false, true}, {53, true, true}};
  for (const auto& c : cases) {
    auto dict = resolve_chain<ReadDict>(PdfObjRef{c.obj, 0}, ctx0);
    ASSERT_TRUE(dict && *dict);
    EXPECT_EQ(oc_visible_for_dict(s, **dict), c.pushed) << c.obj;
    EXPECT_EQ(s.visible(), c.visible) << c.obj;
    // The caller pops only when the call reported a push; popping after object 52 would have no
    // entry of its own to remove.
    if (c.pushed) s.pop();
  }
  // No /OCProperties: an XObject with /OC still pushes (visible) and pops.
  OcDoc plain;
  plain.objects = {{50, "<< /OC 10 0 R >>"}};
  PdfDocument doc2 = build(plain);
  OcState s2 = oc_state_build(interp_cache_new(), doc2.xref, nullptr);
  auto dict = resolve_chain<ReadDict>(PdfObjRef{50, 0}, pdf_parse_context_new(doc2.xref));
  // True means that an entry was pushed, not that the content is visible; the next line checks
  // visibility.
  EXPECT_TRUE(oc_visible_for_dict(s2, **dict));
  EXPECT_TRUE(s2.visible());
}

// Overrides win over the configuration in both directions: group 10 is OFF in the document and
// leaves the hidden set, group 12 is on by default and enters it.
TEST(OptionalContent, SettingsOverrides) {
  OcDoc d;
  d.oc_properties = "<< " + kAll + " /D << /OFF [10 0 R] >> >>";
  PdfDocument doc = build(d);
  auto settings = std::make_shared<InterpreterSettings>();
  settings->layer_overrides = std::make_shared<std::vector<VisibilityOverride>>(
      std::vector<VisibilityOverride>{{10, 0, true}, {12, 0, false}});
  auto g = oc_groups_read(doc.xref, settings.get());
  EXPECT_FALSE(g->hidden.count(PdfObjRef{10, 0}));
  EXPECT_TRUE(g->hidden.count(PdfObjRef{12, 0}));
}

}  // namespace
}  // namespace folaria::interpret
