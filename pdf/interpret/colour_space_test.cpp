// Colour spaces from small documents: every family, the depth limit, the cache (one ICC build per
// profile per document), CS/cs operands and the default spaces.
#include "pdf/interpret/colour_space.h"

#include <gtest/gtest.h>

#include <thread>

#include "pdf/interpret/icc.h"
#include "pdf/syntax/page.h"
#include "testing/interpret/colour_space_test_doc.h"
#include "testing/interpret/icc_test_profiles.h"

namespace folaria::interpret {
namespace {
using testing::ColourDoc;
using Kind = ColorSpaceKind;

// Builds object 10 from text in a small document that also offers three streams to refer to: 11 is
// empty, 12 fails to decode and 13 holds two RGB entries. The space is returned by value, so the
// tests use it after the document is gone.
std::optional<ColorSpace> build(const std::string& text, bool tolerate = false) {
  ColourDoc d;
  d.object(10, text);
  d.stream(11, "", "");
  // The letters zz are not hex digits, so reading this stream fails in its filter; that is a
  // different case from the empty stream 11.
  d.stream(12, " /Filter /ASCIIHexDecode", "zz");
  // The explicit length is needed: the data begins with a zero byte, and a string made from the
  // bare literal would end there and be empty.
  d.stream(13, "", std::string("\x00\x00\x00\xFF\xFF\xFF", 6));
  d.open();
  // This entry point accepts an Indexed space whose lookup is missing, which color_space_build
  // refuses. It returns a pointer-like result, so the space is copied out.
  if (tolerate) {
    auto cs = color_space_from_array(d.obj(10), nullptr, nullptr);
    if (!cs) return std::nullopt;
    return *cs;
  }
  // There is no cache here, and the nesting depth starts at 0.
  return color_space_build(d.obj(10), nullptr, nullptr, 0);
}

TEST(ColorSpaceBuild, FamiliesAndForms) {
  struct Case {
    const char* text;
    std::optional<Kind> kind;  // none: not built
  };
  // The rows show that names are case-sensitive, that the short forms G and CMYK work bare or in
  // an array, and that CalCMYK becomes DeviceCMYK. A Separation colorant must be a name, so the
  // string (All) is refused, while a tint entry of 7 is tolerated.
  const Case cases[] = {
      {"/DeviceRGB", Kind::DeviceRGB},
      {"[/DeviceRGB]", Kind::DeviceRGB},
      {"/devicergb", std::nullopt},
      {"/G", Kind::DeviceGray},
      {"[/CMYK]", Kind::DeviceCMYK},
      {"/CalCMYK", Kind::DeviceCMYK},
      {"[/CalCMYK]", Kind::DeviceCMYK},
      {"/Pattern", Kind::Pattern},
      {"[/CalGray 5]", std::nullopt},
      {"[/CalGray << >>]", Kind::CalGray},
      {"[/Foo]", std::nullopt},
      {"[1 2]", std::nullopt},
      {"5", std::nullopt},
      {"[/DeviceN [] /DeviceGray]", std::nullopt},
      {"[/DeviceN [/None /None] /DeviceGray]", Kind::DeviceN},
      {"[/DeviceN [/A] /Foo]", std::nullopt},
      {"[/Separation (All) /DeviceGray]", std::nullopt},
      {"[/Separation /All /DeviceGray 7]", Kind::Separation},
      {"[/Indexed /DeviceGray 3]", std::nullopt},
      {"[/Indexed /DeviceRGB -1 <00>]", std::nullopt},
      {"[/Indexed /Foo 0 <00>]", std::nullopt},
  };
  for (const Case& c : cases) {
    auto cs = build(c.text);
    // This has to be an ASSERT: the code below reads *c.kind whenever cs is set, which is valid
    // only if both are set or both are empty.
    ASSERT_EQ(cs.has_value(), c.kind.has_value()) << c.text;
    if (cs) {
      EXPECT_EQ(cs->kind(), *c.kind) << c.text;
    }
  }
  // The array has no tint function, but neither has the /None pair that builds above, so it is the
  // 256 names that are refused.
  std::string many = "[/DeviceN [";
  for (int i = 0; i < 256; ++i) many += "/C" + std::to_string(i) + " ";
  EXPECT_FALSE(build(many + "] /DeviceGray]"));
  auto dn = build("[/DeviceN [/None /None] /DeviceGray]");
  // Both /None entries count as components although neither one marks the page.
  EXPECT_EQ(dn->as<DeviceNSpace>()->n, 2);
  EXPECT_TRUE(dn->as<DeviceNSpace>()->all_none);
  EXPECT_FALSE(dn->as<DeviceNSpace>()->tint);
  auto sep = build("[/Separation /All /DeviceGray 7]");
  EXPECT_TRUE(sep->as<SeparationSpace>()->colorant_all);
  // The 7 in the tint position is not a function: the space is built without a tint instead of
  // being refused.
  EXPECT_FALSE(sep->as<SeparationSpace>()->tint);
}

TEST(ColorSpaceBuild, PatternUnderlyingSpaces) {
  // On a failed build the lambda returns Kind::Pattern, which no row below expects, so the
  // comparison fails without reading an empty optional.
  auto under = [](const char* text) {
    auto cs = build(text);
    EXPECT_TRUE(cs) << text;
    return cs ? cs->as<PatternSpace>()->underlying->kind() : Kind::Pattern;
  };
  // An absent underlying space and one that can't be built both come out as DeviceRGB, so
  // underlying can be read in each of these cases.
  EXPECT_EQ(under("/Pattern"), Kind::DeviceRGB);
  EXPECT_EQ(under("[/Pattern]"), Kind::DeviceRGB);
  EXPECT_EQ(under("[/Pattern /DeviceCMYK]"), Kind::DeviceCMYK);
  EXPECT_EQ(under("[/Pattern /Foo]"), Kind::DeviceRGB);
}

TEST(ColorSpaceBuild, CalibratedEntries) {
  // WhitePoint has four numbers and Matrix has one, so both have the wrong length and fall back
  // whole, to {1, 1, 1} and the identity. The well-formed Gamma beside them is kept: each entry is
  // judged alone.
  auto rgb = build("[/CalRGB << /WhitePoint [0.9 1 0.8 1] /Gamma [2.2 2.2 2.2] /Matrix [1] >>]");
  ASSERT_TRUE(rgb);
  const auto* r = rgb->as<CalRgbSpace>();
  EXPECT_EQ(r->white, (std::array<float, 3>{1, 1, 1}));
  EXPECT_EQ(r->gamma, (std::array<float, 3>{2.2f, 2.2f, 2.2f}));
  EXPECT_EQ(r->matrix, (std::array<float, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  // An empty dictionary is enough for Lab; white and range take their defaults.
  auto lab = build("[/Lab << >>]");
  EXPECT_EQ(lab->as<LabSpace>()->white, (std::array<float, 3>{1, 1, 1}));
  EXPECT_EQ(lab->as<LabSpace>()->range, (std::array<float, 4>{-100, 100, -100, 100}));
  // Gamma is a single number for CalGray, where CalRGB takes an array of three.
  auto gray = build("[/CalGray << /WhitePoint [0.95 1 1.09] /Gamma 1.8 >>]");
  EXPECT_FLOAT_EQ(gray->as<CalGraySpace>()->gamma, 1.8f);
  EXPECT_FLOAT_EQ(gray->as<CalGraySpace>()->white[2], 1.09f);
}

TEST(ColorSpaceBuild, IndexedLookups) {
  struct Case {
    const char* text;
    bool tolerate;
    // The highest index after clamping and truncation, not the number as written.
    int hival;
    // How many table entries the lookup data covers, at most hival + 1. Bytes beyond the last
    // entry are not counted, as in the row with hival 0 and six bytes.
    size_t filled;
    // In these rows missing means that no lookup could be read at all; an empty stream is only
    // defective. A missing lookup is defective too.
    bool missing, defective;
  };
  // Bad high values are repaired where possible: 300 becomes 255, 1.9 becomes 1 and -0.5 becomes
  // 0, each marked defective. A high value of 2 over RGB needs nine bytes, so six bytes fill two
  // entries and leave the third short.
  const Case cases[] = {
      {"[/Indexed /DeviceRGB 1 <000000FFFFFF>]", false, 1, 2, false, false},
      {"[/Indexed /DeviceRGB 2 <000000FFFFFF>]", false, 2, 2, false, true},
      {"[/Indexed /DeviceRGB 300 <000000FFFFFF>]", false, 255, 2, false, true},
      {"[/Indexed /DeviceRGB 1.9 <000000FFFFFF>]", false, 1, 2, false, true},
      {"[/Indexed /DeviceRGB -0.5 <000000FFFFFF>]", false, 0, 1, false, true},
      {"[/Indexed /DeviceRGB 0 <000000FFFFFF>]", false, 0, 1, false, false},  // longer: fine
      {"[/Indexed /DeviceRGB 1 13 0 R]", false, 1, 2, false, false},          // a stream
      {"[/Indexed /DeviceGray 3]", true, 3, 0, true, true},
      {"[/Indexed /DeviceGray 3 12 0 R]", true, 3, 0, true, true},    // the filter fails
      {"[/Indexed /DeviceGray 0 11 0 R]", false, 0, 0, false, true},  // empty, not missing
      {"[/I /RGB 0 <FF0000>]", false, 0, 1, false, false},
  };
  for (const Case& c : cases) {
    auto cs = build(c.text, c.tolerate);
    ASSERT_TRUE(cs) << c.text;
    const auto* ix = cs->as<IndexedSpace>();
    // The kind is checked before the fields are read, since as<> gives a null pointer for another
    // kind.
    ASSERT_TRUE(ix) << c.text;
    EXPECT_EQ(ix->hival, c.hival) << c.text;
    EXPECT_EQ(ix->filled, c.filled) << c.text;
    EXPECT_EQ(ix->lookup_missing, c.missing) << c.text;
    EXPECT_EQ(ix->defective, c.defective) << c.text;
    // The table always has its full size, so an index up to hival stays in range however short the
    // data is. For hival 255 over DeviceRGB that is 256 * 3 = 768 floats, though only two entries
    // were filled.
    EXPECT_EQ(ix->table.size(), (ix->hival + 1u) * color_space_component_count(*ix->base));
  }
  auto two = build("[/Indexed /DeviceRGB 2 <000000FFFFFF>]");
  // Bytes are scaled so that FF becomes 1, and the entry without data is left at zero.
  EXPECT_EQ(two->as<IndexedSpace>()->table, (std::vector<float>{0, 0, 0, 1, 1, 1, 0, 0, 0}));
  auto red = build("[/I /RGB 0 <FF0000>]");
  EXPECT_EQ(red->as<IndexedSpace>()->table, (std::vector<float>{1, 0, 0}));
  EXPECT_FALSE(build("[/Indexed /DeviceGray 3 12 0 R]"));  // not tolerated by the builder

  struct Hival {
    const char* text;
    bool invalid;
  };
  // Only a negative, non-numeric or absent high value is invalid. One that is too large, such as
  // 300, is not, because it can be clamped; a name or another family has no high value to judge
  // and gives false.
  for (Hival h :
       {Hival{"/Indexed", false}, Hival{"[/Indexed /DeviceRGB 3 <00>]", false},
        Hival{"[/Indexed /DeviceRGB 300 <00>]", false},
        Hival{"[/Separation /A /DeviceGray]", false}, Hival{"[/Indexed /DeviceRGB -1 <00>]", true},
        Hival{"[/Indexed /DeviceRGB /x <00>]", true}, Hival{"[/Indexed /DeviceRGB]", true}}) {
    ColourDoc d;
    d.object(10, h.text);
    d.open();
    EXPECT_EQ(color_space_indexed_hival_invalid(d.obj(10)), h.invalid) << h.text;
  }
}

// Two separate guards end recursion: the depth count for long chains, and the refusal to resolve
// an object inside itself for cycles. What follows depends on the family: Pattern falls back to
// DeviceRGB, while Indexed fails without its base.
TEST(ColorSpaceBuild, DepthLimitEndsCycles) {
  ColourDoc d;
  // A chain of 40 Pattern spaces: 32 levels are built, the innermost over DeviceRGB.
  for (int i = 0; i < 40; ++i) d.object(100 + i, "[/Pattern " + std::to_string(101 + i) + " 0 R]");
  // This is the real end of the chain. If the limit did not cut the chain short, the innermost
  // space would be DeviceCMYK, so finding DeviceRGB below shows where building stopped.
  d.object(140, "/DeviceCMYK");
  d.object(20, "[/Pattern 20 0 R]");
  d.object(21, "[/Indexed 21 0 R 0 <00>]");
  // Objects 22 and 23 name each other as base, a cycle of two steps; 20 and 21 refer directly to
  // themselves.
  d.object(22, "[/Indexed 23 0 R 0 <00>]");
  d.object(23, "[/Indexed 22 0 R 0 <00>]");
  d.open();
  // The syntax layer refuses to resolve an object inside itself: a direct cycle ends at once.
  auto cyclic = color_space_build(d.obj(20), nullptr, nullptr, 0);
  ASSERT_TRUE(cyclic);
  EXPECT_EQ(cyclic->as<PatternSpace>()->underlying->kind(), Kind::DeviceRGB);
  EXPECT_FALSE(color_space_build(d.obj(22), nullptr, nullptr, 0));
  auto p = color_space_build(d.obj(100), nullptr, nullptr, 0);
  ASSERT_TRUE(p);
  // The count starts at 1 for the outermost Pattern and grows by one for each Pattern below it.
  // The raw pointer stays valid because p owns the whole chain.
  int levels = 1;
  const ColorSpace* s = &*p;
  while (s->as<PatternSpace>()->underlying->kind() == Kind::Pattern) {
    s = s->as<PatternSpace>()->underlying.get();
    ++levels;
  }
  EXPECT_EQ(levels, 32);
  EXPECT_EQ(s->as<PatternSpace>()->underlying->kind(), Kind::DeviceRGB);
  EXPECT_FALSE(color_space_build(d.obj(21), nullptr, nullptr, 0));
}

TEST(ColorSpace, CountsAndInitialColours) {
  struct Case {
    const char* text;
    size_t count;
    RealList initial;
  };
  // Pattern reports the components of its underlying space, while Indexed has one, the index,
  // whatever its base. Initial colours are not all zero: CMYK starts at black {0, 0, 0, 1}, and
  // Separation and DeviceN start at full tint, 1 for each colorant.
  const Case cases[] = {
      {"/DeviceCMYK", 4, {0, 0, 0, 1}},
      {"/DeviceGray", 1, {0}},
      {"/DeviceRGB", 3, {0, 0, 0}},
      {"[/Pattern /DeviceCMYK]", 4, {0, 0, 0, 1}},
      {"[/Indexed /DeviceRGB 0 <000000>]", 1, {0}},
      {"[/CalGray << >>]", 1, {0}},
      {"[/CalRGB << >>]", 3, {0, 0, 0}},
      {"[/Lab << >>]", 3, {0, 0, 0}},
      {"[/Separation /Spot /DeviceGray]", 1, {1}},
      {"[/DeviceN [/A /B /C /D /E] /DeviceCMYK]", 5, {1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    auto cs = build(c.text);
    ASSERT_TRUE(cs) << c.text;
    EXPECT_EQ(color_space_component_count(*cs), c.count) << c.text;
    EXPECT_EQ(color_space_initial_color(*cs), c.initial) << c.text;
  }
}

TEST(IccBased, ProfilesFallbacksAndAlternates) {
  const std::string srgb = testing::srgb_profile();
  struct Case {
    std::string dict;
    std::string data;
    std::optional<Kind> kind;
  };
  // When a profile is refused, Alternate is used first and N only if there is none: with N 3 and
  // an Alternate of DeviceGray the result is gray. N 2 names no device space, so without an
  // Alternate nothing is built. A stream that fails to decode gets no fallback, even with a usable
  // N.
  const Case cases[] = {
      {"", srgb, std::nullopt},                     // no N
      {" /N 2", srgb, std::nullopt},                // refused, no Alternate
      {" /N 3", "not a profile", Kind::DeviceRGB},  // refused: by N
      {" /N 4", "not a profile", Kind::DeviceCMYK},
      {" /N 3 /Alternate /DeviceGray", "not a profile", Kind::DeviceGray},
      {" /N 4", srgb, Kind::DeviceCMYK},                       // N disagrees with the profile
      {" /N 3", testing::marked_srgb(srgb), Kind::DeviceRGB},  // marked sRGB
      {" /N 3", srgb, Kind::ICCBased},
      {" /N 1", testing::gray_profile(), Kind::ICCBased},
      {" /N 3", testing::lab_profile(), Kind::ICCBased},
      {" /N 3 /Filter /ASCIIHexDecode", "zz", std::nullopt},  // decoding failed: no fallback
  };
  for (const Case& c : cases) {
    ColourDoc d;
    d.stream(30, c.dict, c.data);
    d.object(10, "[/ICCBased 30 0 R]");
    d.open();
    // A new cache for each row keeps a result from an earlier row out of this one.
    ColorSpaceCache cache;
    auto cs = color_space_build(d.obj(10), &cache, nullptr, 0);
    ASSERT_EQ(cs.has_value(), c.kind.has_value()) << c.dict;
    if (cs) {
      EXPECT_EQ(cs->kind(), *c.kind) << c.dict;
    }
  }
}

TEST(ColorSpaceCache, OneIccBuildPerProfilePerDocument) {
  const std::string srgb = testing::srgb_profile();
  ColourDoc d;
  d.stream(30, " /N 3", srgb);
  d.stream(31, " /N 3", srgb);  // the same profile embedded again
  d.object(10, "<< /ColorSpace 11 0 R >>");
  // The five names reach the profile in different ways: A and E have equal text, B differs only in
  // spacing, C goes through a reference, and D uses the second stream with the same bytes.
  d.object(11,
           "<< /A [/ICCBased 30 0 R] /B [ /ICCBased  30 0 R ] /C 12 0 R /D [/ICCBased 31 0 R] "
           "/E [/ICCBased 30 0 R] >>");
  d.object(12, "[/ICCBased 30 0 R]");
  d.open(" /Resources 10 0 R");
  auto cache = std::make_shared<ColorSpaceCache>();
  const syntax::PdfResources& res = *d.page().resources;
  std::vector<ColorSpaceRef> got;
  for (const char* n : {"A", "B", "C", "D", "E"}) {
    // New defaults for every name leave the cache as the only state shared between these lookups.
    DefaultColorSpaces defaults;
    defaults.cache = cache;
    defaults.resources = d.page().resources;
    got.push_back(
        color_space_resolve_cached(syntax::PdfName::owned(n), res, defaults, cache.get()));
    ASSERT_TRUE(got.back()) << n;
    ASSERT_EQ(got.back()->kind(), Kind::ICCBased) << n;
  }
  // The transform is shared even by D, whose stream is another object, so equal profile bytes are
  // enough. The spaces themselves are compared only for equal arrays.
  for (const auto& cs : got)
    EXPECT_EQ(cs->as<IccBasedSpace>()->icc.get(), got[0]->as<IccBasedSpace>()->icc.get());
  // Equal arrays share one entry: A and E resolve to the very same space.
  EXPECT_EQ(got[0].get(), got[4].get());
  EXPECT_EQ(got[0].get(), got[2].get());  // the referenced array reads as the same text
}

TEST(ColorSpaceCache, ThreadsShareOneFreshRecord) {
  ColourDoc d;
  d.stream(30, " /N 3", testing::lab_profile());
  d.object(10, "<< /ColorSpace << /L [/ICCBased 30 0 R] >> >>");
  d.open(" /Resources 10 0 R");
  auto cache = std::make_shared<ColorSpaceCache>();
  // Both vectors get their full size before the threads start. Each thread writes only element t,
  // so no lock is needed and no element moves.
  std::vector<const IccHandle*> handles(8);
  std::vector<ColorSpaceRef> spaces(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The counter is captured by value because the loop changes it while the thread runs;
    // everything else is shared by reference.
    threads.emplace_back([&, t] {
      // Each thread has its own defaults, since resolving can fill the slots in them; only the
      // cache is meant for shared use.
      DefaultColorSpaces defaults;
      defaults.cache = cache;
      defaults.resources = d.page().resources;
      spaces[t] = color_space_resolve_cached(syntax::PdfName::owned("L"), *d.page().resources,
                                             defaults, cache.get());
      // A failed lookup leaves both elements null, and the assertions after the join report it
      // from the main thread.
      if (spaces[t])
        handles[t] = icc_float_transform_get(*spaces[t]->as<IccBasedSpace>()->icc).get();
    });
  }
  for (auto& th : threads) th.join();
  // Threads that missed at the same moment may each build; the float transform of any one
  // record is built once.
  for (int t = 0; t < 8; ++t) {
    ASSERT_TRUE(spaces[t]);
    ASSERT_TRUE(handles[t]);
    // Handles are compared only between threads that hold the same record, because two records
    // built in parallel have separate transforms.
    if (spaces[t]->as<IccBasedSpace>()->icc == spaces[0]->as<IccBasedSpace>()->icc) {
      EXPECT_EQ(handles[t], handles[0]);
    }
  }
  // One fresh record used by eight threads at once.
  const std::string srgb = testing::srgb_profile();
  // The span only views the bytes of srgb, and the 3 is the component count the profile must have.
  auto record = icc_transform_new(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(srgb.data()), srgb.size()), 3);
  ASSERT_TRUE(record);
  std::vector<const IccHandle*> seen(8);
  // The threads were joined above; destroying one that is still joinable would end the process.
  threads.clear();
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      seen[t] = icc_float_transform_get(*record).get();
      // The buffers belong to each thread, so the record is the only thing the conversions share.
      uint8_t out[3];
      const float in[3] = {0.5f, 0.25f, 1.0f};
      EXPECT_TRUE(icc_convert_floats(*record, in, out));
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(seen[t], seen[0]);
  }
}

TEST(ColorSpaceResolve, OperandsAndDefaultSpaces) {
  const std::string srgb = testing::srgb_profile();
  // Resolves one name against the given ColorSpace entries in a document and cache of its own.
  // Objects 30 and 31 are a three-component and a four-component profile for the rows to use.
  auto resolve = [&](const std::string& colour_spaces, const char* name) -> std::optional<Kind> {
    ColourDoc d;
    d.stream(30, " /N 3", srgb);
    d.stream(31, " /N 4",
             std::string(builtin_cmyk_profile().begin(), builtin_cmyk_profile().end()));
    d.object(10, "<< /ColorSpace << " + colour_spaces + " >> >>");
    d.open(" /Resources 10 0 R");
    auto cache = std::make_shared<ColorSpaceCache>();
    DefaultColorSpaces defaults;
    defaults.cache = cache;
    defaults.resources = d.page().resources;
    auto cs = color_space_resolve_cached(syntax::PdfName::owned(name), *d.page().resources,
                                         defaults, cache.get());
    if (!cs) return std::nullopt;
    return cs->kind();
  };
  struct Case {
    std::string spaces;
    const char* name;
    std::optional<Kind> kind;
  };
  // A default space replaces the device space only if it fits: CalGray has one component and can't
  // stand for RGB, and Lab is turned down although it has three. The short names RGB and G follow
  // the defaults too, as does a resource entry K that names DeviceCMYK, but the operand CalCMYK
  // stays DeviceCMYK.
  const Case cases[] = {
      {"", "DeviceRGB", Kind::DeviceRGB},
      {"/DefaultRGB [/ICCBased 30 0 R]", "DeviceRGB", Kind::ICCBased},
      {"/DefaultRGB [/ICCBased 30 0 R]", "RGB", Kind::ICCBased},
      {"/DefaultRGB [/Lab << >>]", "DeviceRGB", Kind::DeviceRGB},
      {"/DefaultRGB [/CalGray << >>]", "DeviceRGB", Kind::DeviceRGB},
      {"/DefaultGray [/Separation /Spot /DeviceGray]", "G", Kind::Separation},
      {"/DefaultGray [/CalGray << >>]", "DeviceGray", Kind::CalGray},
      {"/DefaultCMYK [/ICCBased 31 0 R]", "CalCMYK", Kind::DeviceCMYK},
      {"/DefaultCMYK [/ICCBased 31 0 R]", "DeviceCMYK", Kind::ICCBased},
      {"/DefaultCMYK [/ICCBased 31 0 R] /K /DeviceCMYK", "K", Kind::ICCBased},
      {"/K /DeviceCMYK", "K", Kind::DeviceCMYK},
      {"/DefaultCMYK [/DeviceN [/A /B /C /D] /DeviceCMYK]", "DeviceCMYK", Kind::DeviceN},
      {"/DefaultRGB [/ICCBased 30 0 R]", "Pattern", Kind::Pattern},
      {"", "Missing", std::nullopt},
      {"/X [/Foo]", "X", std::nullopt},
      {"/X [/Indexed /DeviceRGB 1]", "X", Kind::Indexed},  // lookup missing, still built
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve(c.spaces, c.name), c.kind) << c.spaces << " " << c.name;
  }
}

TEST(ColorSpaceResolve, DefaultsAreLookedUpOncePerRunAndSharedByTheCache) {
  ColourDoc d;
  d.object(10,
           "<< /ColorSpace << /DefaultGray [/CalGray << /Gamma 2 >>] /P [/CalGray << /Gamma 2 >>] "
           "/Q [/CalGray << /Gamma 2 >>] >> >>");
  d.open(" /Resources 10 0 R");
  auto cache = std::make_shared<ColorSpaceCache>();
  DefaultColorSpaces defaults;
  defaults.cache = cache;
  defaults.resources = d.page().resources;
  const auto& res = *d.page().resources;
  // G and DeviceGray are two names for one device space, so both are served from slot 0 and must
  // give the same pointer.
  auto a = color_space_resolve_cached(syntax::PdfName::owned("G"), res, defaults, cache.get());
  auto b =
      color_space_resolve_cached(syntax::PdfName::owned("DeviceGray"), res, defaults, cache.get());
  auto p = color_space_resolve_cached(syntax::PdfName::owned("P"), res, defaults, cache.get());
  auto q = color_space_resolve_cached(syntax::PdfName::owned("Q"), res, defaults, cache.get());
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(p.get(), q.get());
  EXPECT_EQ(a.get(), p.get());  // equal arrays: one cache entry
  EXPECT_TRUE(defaults.slots[0].filled);
  EXPECT_FALSE(defaults.slots[0].key.is_zero());
  // No RGB space was asked for, so its slot stays empty: a default is looked up on first use, not
  // in advance.
  EXPECT_FALSE(defaults.slots[1].filled);
  // A second run over the document builds nothing new.
  const size_t entries = cache->size();
  DefaultColorSpaces again;
  again.cache = cache;
  again.resources = d.page().resources;
  // The slots of again are empty, so the same pointer can only come from the cache, and the
  // unchanged size shows that nothing was added.
  EXPECT_EQ(color_space_resolve_cached(syntax::PdfName::owned("P"), res, again, cache.get()).get(),
            p.get());
  EXPECT_EQ(cache->size(), entries);
}

}  // namespace
}  // namespace folaria::interpret
