// PDF functions over small documents: every kind within its limits, with the documented values.
#include "pdf/interpret/function.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pdf/interpret/colour_space.h"
#include "testing/interpret/colour_space_test_doc.h"

namespace folaria::interpret {
namespace {
using testing::ColourDoc;
// Fed to a sampled function below to show which end of the domain a NaN input lands on.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Each int is narrowed to one char, so 0xAB keeps its bit pattern even where char is signed, and
// push_back keeps zero bytes that a C string literal would cut off.
std::string bytes_of(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// A document with one function as object 10 (a dictionary, or a stream when data is given).
FunctionRef one_function(const std::string& dict, const std::string* data = nullptr) {
  // The document is local, so the returned function is evaluated after it has been destroyed; a
  // parsed function must own everything it needs, samples included.
  ColourDoc d;
  if (data) {
    // The pointer decides, not the length: an empty string still makes a stream, which lets tests
    // reach the sampled parser without supplying data.
    d.stream(10, " " + dict, *data);
  } else {
    d.object(10, "<< " + dict + " >>");
  }
  // Objects are written first, then the document is opened, and obj() is called only after that;
  // the tests below keep the same order.
  d.open();
  return function_from_object(d.obj(10), nullptr);
}

// A null function and a failed evaluation both come back as none, so a test that must tell them
// apart asserts the function before calling this.
std::optional<RealList> eval(const FunctionRef& f, RealList in) {
  if (!f) return std::nullopt;
  return function_eval(*f, std::move(in));
}

// Samples are packed with the most significant bits first: 0x1B is 00 01 10 11 and gives 0, 1, 2,
// 3, and the three bytes 01 02 03 form one 24-bit sample, 65536 + 512 + 3 = 66051. The 32-bit case
// needs the full unsigned range of the sample type.
TEST(Sampled, UnpacksSamplesOfEveryWidth) {
  struct Case {
    int bps;
    std::string size;
    std::string data;
    std::vector<uint32_t> samples;
  };
  const Case cases[] = {
      {4, "[4]", bytes_of({0xAB, 0xCD}), {10, 11, 12, 13}},
      {24, "[1]", bytes_of({0x01, 0x02, 0x03}), {66051}},
      {1, "[8]", bytes_of({0x80}), {1, 0, 0, 0, 0, 0, 0, 0}},
      {2, "[4]", bytes_of({0x1B}), {0, 1, 2, 3}},
      {8, "[2]", bytes_of({0x00, 0xFF}), {0, 255}},
      {16, "[2]", bytes_of({0x12, 0x34, 0xFF, 0xFE}), {0x1234, 0xFFFE}},
      {32, "[1]", bytes_of({0xFF, 0xFF, 0xFF, 0xFF}), {0xFFFFFFFFu}},
      // Too short: only whole samples are kept.
      {8, "[4]", bytes_of({7, 8}), {7, 8}},
  };
  for (const Case& c : cases) {
    auto f = one_function("/FunctionType 0 /Domain [0 1] /Range [0 1] /BitsPerSample " +
                              std::to_string(c.bps) + " /Size " + c.size,
                          &c.data);
    ASSERT_TRUE(f) << c.bps;
    const auto& s = std::get<SampledFunction>(f->kind);
    EXPECT_EQ(s.samples, c.samples) << c.bps;
  }
}

TEST(Sampled, RefusesUnsupportedWidthsAndOversizedGrids) {
  // Empty data does not by itself make a sampled function none, as the cases that build below
  // show, so each refusal here comes from the dictionary.
  const std::string none;
  for (int bps : {0, 3, 5, 12, 64}) {
    EXPECT_FALSE(
        one_function("/FunctionType 0 /Domain [0 1] /Range [0 1] /Size [2] "
                     "/BitsPerSample " +
                         std::to_string(bps),
                     &none))
        << bps;
  }
  struct Case {
    std::string size, range;
    bool builds;
  };
  // 1024 x 2048 is exactly 2^21 points, the grid limit, and one more row exceeds it. With four
  // outputs the same grid holds 2^23 samples, the sample limit, and a fifth output goes past that.
  // The last size multiplies to more than 64 bits can hold, so it also guards the overflow
  // handling of the product.
  const Case cases[] = {
      {"[1024 2048]", "[0 1]", true},
      {"[1024 2049]", "[0 1]", false},
      {"[1024 2048]", "[0 1 0 1 0 1 0 1]", true},
      {"[1024 2048]", "[0 1 0 1 0 1 0 1 0 1]", false},
      {"[4294967295 4294967295 4294967295]", "[0 1]", false},
  };
  for (const Case& c : cases) {
    auto f = one_function(
        "/FunctionType 0 /BitsPerSample 8 /Domain [0 1 0 1] /Size " + c.size + " /Range " + c.range,
        &none);
    EXPECT_EQ(static_cast<bool>(f), c.builds) << c.size << " " << c.range;
  }
  // Missing entries.
  EXPECT_FALSE(one_function("/FunctionType 0 /BitsPerSample 8 /Size [2] /Range [0 1]", &none));
  EXPECT_FALSE(one_function("/FunctionType 0 /BitsPerSample 8 /Domain [0 1] /Size [2]", &none));
  // An empty Range is refused like a missing one, because the number of its pairs is the number of
  // outputs and there must be at least one.
  EXPECT_FALSE(
      one_function("/FunctionType 0 /BitsPerSample 8 /Domain [0 1] /Size [2] /Range []", &none));
  EXPECT_FALSE(one_function("/FunctionType 0 /BitsPerSample 8 /Domain [0 1] /Range [0 1]", &none));
}

TEST(Sampled, EvaluatesWithClippingAndInterpolation) {
  // With no Encode or Decode, the bytes 0 and 255 stand for the ends of Range, 0 and 1, so the
  // function returns its clipped input unchanged.
  const std::string ramp = bytes_of({0, 255});
  auto f =
      one_function("/FunctionType 0 /Domain [0 1] /Range [0 1] /BitsPerSample 8 /Size [2]", &ramp);
  ASSERT_TRUE(f);
  struct Case {
    float in, out;
  };
  // 2 and -1 are clipped to the ends of the domain. NaN becomes the upper end, since clip_min
  // returns its other operand, the maximum, when one is NaN; the result is therefore 1 and not
  // NaN.
  for (Case c : {Case{0.25f, 0.25f}, Case{2.0f, 1.0f}, Case{-1.0f, 0.0f}, Case{kNaN, 1.0f}}) {
    auto out = eval(f, {c.in});
    ASSERT_TRUE(out) << c.in;
    ASSERT_EQ(out->size(), 1u);
    EXPECT_FLOAT_EQ((*out)[0], c.out) << c.in;
  }
  // The number of inputs must match the function: one too many and none at all both give no
  // result.
  EXPECT_FALSE(eval(f, {0.5f, 0.5f}));
  EXPECT_FALSE(eval(f, {}));

  // Two inputs: corners 0, 100 (first input varies fastest), 200, 255.
  const std::string grid = bytes_of({0, 100, 200, 255});
  auto g = one_function(
      "/FunctionType 0 /Domain [0 1 0 1] /Range [0 255] /Decode [0 255] "
      "/BitsPerSample 8 /Size [2 2]",
      &grid);
  ASSERT_TRUE(g);
  // Halfway along both inputs the four corners weigh the same: (0 + 100 + 200 + 255) / 4 = 138.75.
  // The next two checks pin the sample order, since swapping the inputs would exchange 100 and
  // 200.
  EXPECT_FLOAT_EQ((*eval(g, {0.5f, 0.5f}))[0], 138.75f);
  EXPECT_FLOAT_EQ((*eval(g, {1.0f, 0.0f}))[0], 100.0f);
  EXPECT_FLOAT_EQ((*eval(g, {0.0f, 1.0f}))[0], 200.0f);

  // Data for half the grid: points within it evaluate, the others give none.
  const std::string half = bytes_of({10, 20});
  auto h = one_function(
      "/FunctionType 0 /Domain [0 3] /Range [0 255] /Decode [0 255] "
      "/BitsPerSample 8 /Size [4]",
      &half);
  ASSERT_TRUE(h);
  // 0.5 lies between grid points 0 and 1, whose samples are 10 and 20, so the result is 15. Inputs
  // 2 and 3 need samples past the two that exist.
  EXPECT_FLOAT_EQ((*eval(h, {0.5f}))[0], 15.0f);
  EXPECT_FALSE(eval(h, {2.0f}));
  EXPECT_FALSE(eval(h, {3.0f}));
}

TEST(Sampled, ManyDimensionsStayWithinTheGridLimit) {
  // 21 inputs of size 2 (2^21 grid points): every evaluation between grid points fetches all
  // 2^21 corners, holding one partial result per dimension; 22 inputs exceed the grid limit.
  const std::string data(size_t{1} << 21, '\xff');
  std::string domain, size;
  for (int i = 0; i < 22; ++i) {
    domain += "0 1 ";
    size += "2 ";
  }
  // Each size entry takes two characters, so 42 characters keep 21 of the 22. Domain still lists
  // 22 pairs, and the 21 inputs given below are accepted.
  auto f = one_function("/FunctionType 0 /BitsPerSample 8 /Range [0 1] /Domain [" + domain +
                            "] /Size [" + size.substr(0, 42) + "]",
                        &data);
  ASSERT_TRUE(f);
  auto out = eval(f, RealList(21, 0.5f));
  ASSERT_TRUE(out);
  EXPECT_FLOAT_EQ((*out)[0], 1.0f);
  EXPECT_FALSE(one_function(
      "/FunctionType 0 /BitsPerSample 8 /Range [0 1] /Domain [" + domain + "] /Size [" + size + "]",
      &data));
}

TEST(Exponential, EvaluatesAsDocumented) {
  struct Case {
    std::string dict;
    RealList in;
    std::optional<RealList> out;  // none: the function is none
  };
  // In order: C0 and C1 default to 0 and 1, so 0.5^2 = 0.25; the shorter of C0 and C1 sets the
  // output count; the root of a negative input is NaN, which clipping to Range turns into the
  // maximum, 1; an empty Domain leaves the input 2 unclipped; a C0 without numbers gives an empty
  // result, not a failure; input 7 is clipped to 1, giving 2 + 1 * (4 - 2) = 4.
  const Case cases[] = {
      {"/FunctionType 2 /Domain [0 1] /N 2", {0.5f}, RealList{0.25f}},
      {"/FunctionType 2 /Domain [0 1] /C0 [0 0 0] /C1 [1 1] /N 1", {0.5f}, RealList{0.5f, 0.5f}},
      {"/FunctionType 2 /Domain [-1 1] /N 0.5 /Range [0 1]", {-0.25f}, RealList{1.0f}},
      {"/FunctionType 2 /Domain [] /N 2", {2.0f}, RealList{4.0f}},
      {"/FunctionType 2 /Domain [0 1] /C0 [/a] /N 1", {0.5f}, RealList{}},
      {"/FunctionType 2 /Domain [0 1] /N 1 /C0 [2] /C1 [4]", {7.0f}, RealList{4.0f}},
  };
  for (const Case& c : cases) {
    auto f = one_function(c.dict);
    ASSERT_TRUE(f) << c.dict;
    auto out = eval(f, c.in);
    ASSERT_TRUE(out) << c.dict;
    // Exact comparison works because these results are exactly representable as floats.
    EXPECT_EQ(*out, *c.out) << c.dict;
  }
  // Without a Range nothing replaces the NaN, so it reaches the caller. It needs its own check, as
  // NaN never compares equal to itself.
  auto nan = eval(one_function("/FunctionType 2 /Domain [-1 1] /N 0.5"), {-0.25f});
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan((*nan)[0]));
  // N and Domain are both required; a missing Domain is refused although an empty one was accepted
  // above.
  EXPECT_FALSE(one_function("/FunctionType 2 /Domain [0 1]"));
  EXPECT_FALSE(one_function("/FunctionType 2 /N 1"));
  EXPECT_FALSE(eval(one_function("/FunctionType 2 /Domain [0 1] /N 1"), {}));
  // Written as a stream it works as well.
  const std::string empty;
  EXPECT_TRUE(eval(one_function("/FunctionType 2 /Domain [0 1] /N 1", &empty), {0.5f}));
}

// Types 0 and 4 keep their samples or program in stream data, so a plain dictionary of either type
// is none, as are unknown types and a dictionary without a type.
TEST(Functions, RefusesUnknownTypesAndKindsWrittenAsDictionaries) {
  for (const char* dict :
       {"/FunctionType 1 /Domain [0 1]", "/FunctionType 5 /Domain [0 1]", "/Domain [0 1] /N 1",
        "/FunctionType 0 /Domain [0 1] /Range [0 1] "
        "/Size [2] /BitsPerSample 8",
        "/FunctionType 4 /Domain [0 1] /Range [0 1]"}) {
    EXPECT_FALSE(one_function(dict)) << dict;
  }
  EXPECT_FALSE(function_from_object(syntax::PdfObject(syntax::PdfNumber{}), nullptr));
}

TEST(Stitching, SelectsSubdomainsAndEncodes) {
  ColourDoc d;
  d.object(11, "<< /FunctionType 2 /Domain [0 1] /N 1 >>");
  d.object(12, "<< /FunctionType 2 /Domain [0 1] /C0 [10] /C1 [11] /N 1 >>");
  d.object(10,
           "<< /FunctionType 3 /Domain [0 1] /Bounds [0.5] /Encode [0 1 0 1] "
           "/Functions [11 0 R 12 0 R] >>");
  // Three functions but only two Encode pairs: the function builds, and the gap shows only when an
  // input selects the third subdomain.
  d.object(20,
           "<< /FunctionType 3 /Domain [0 1] /Bounds [0.3 0.6] /Encode [0 1 0 1] "
           "/Functions [11 0 R 11 0 R 12 0 R] >>");
  d.object(30, "<< /FunctionType 3 /Domain [0 4096] /Encode [0 1] /Functions [11 0 R] >>");
  d.object(40, "<< /FunctionType 3 /Domain [0 1] /Encode [0 1] /Functions [40 0 R] >>");
  d.object(50, "<< /FunctionType 3 /Domain [] /Encode [0 1] /Functions [11 0 R] >>");
  d.object(60, "<< /FunctionType 3 /Domain [0 1] /Functions [11 0 R] >>");
  // Bounds out of order are not checked.
  d.object(70,
           "<< /FunctionType 3 /Domain [0 1] /Bounds [0.8 0.2] /Encode [0 1 0 1 0 1] "
           "/Functions [11 0 R 11 0 R 12 0 R] >>");
  d.open();
  auto f = function_from_object(d.obj(10), nullptr);
  ASSERT_TRUE(f);
  // An input equal to a bound belongs to the subdomain that starts there, so 0.5 selects the
  // second function at its encoded 0, which is C0 = 10.
  EXPECT_FLOAT_EQ((*eval(f, {0.5f}))[0], 10.0f);
  // The lower domain end is widened by 0.0001, so 0 sits slightly inside the first subdomain: (0 +
  // 0.0001) / (0.5 + 0.0001). The upper end is widened too, so input 1 gives about 10.9998, hence
  // the tolerance in the next check.
  EXPECT_FLOAT_EQ((*eval(f, {0.0f}))[0], 0.0001f / 0.5001f);
  EXPECT_NEAR((*eval(f, {1.0f}))[0], 11.0f, 1e-3);

  auto three = function_from_object(d.obj(20), nullptr);
  ASSERT_TRUE(three);
  EXPECT_TRUE(eval(three, {0.1f}));
  EXPECT_TRUE(eval(three, {0.4f}));
  EXPECT_FALSE(eval(three, {0.8f}));  // no Encode pair for the third subdomain

  // The domain's upper end belongs to the last subdomain even where the widened end rounds
  // back to it in single precision.
  auto wide = function_from_object(d.obj(30), nullptr);
  ASSERT_TRUE(wide);
  ASSERT_TRUE(eval(wide, {4096.0f}));
  EXPECT_FLOAT_EQ((*eval(wide, {4096.0f}))[0], 1.0f);
  EXPECT_TRUE(eval(wide, {4095.9f}));

  EXPECT_FALSE(function_from_object(d.obj(40), nullptr));  // contains itself
  // Unlike the exponential kind, stitching refuses an empty Domain; it also refuses a missing
  // Encode.
  EXPECT_FALSE(function_from_object(d.obj(50), nullptr));
  EXPECT_FALSE(function_from_object(d.obj(60), nullptr));
  auto unordered = function_from_object(d.obj(70), nullptr);
  ASSERT_TRUE(unordered);
  EXPECT_TRUE(eval(unordered, {0.5f}));
}

TEST(Stitching, NestingAndCallLimits) {
  // Stitching functions at depths 0 to n - 2 and a leaf at depth n - 1.
  auto chain = [](int n) {
    ColourDoc d;
    for (int i = 0; i < n - 1; ++i) {
      d.object(100 + i, "<< /FunctionType 3 /Domain [0 1] /Encode [0 1] /Functions [" +
                            std::to_string(101 + i) + " 0 R] >>");
    }
    d.object(100 + n - 1, "<< /FunctionType 2 /Domain [0 1] /N 1 >>");
    d.open();
    return function_from_object(d.obj(100), nullptr);
  };
  // 64 functions put the leaf at depth 63, which is kFunctionMaxDepth; one more puts it at 64 and
  // the whole chain becomes none.
  auto ok = chain(64);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(eval(ok, {0.5f}));
  EXPECT_FALSE(chain(65));

  // One stitching function over n references to one dictionary: 10000 parse calls in all.
  auto wide = [](int n) {
    ColourDoc d;
    d.object(11, "<< /FunctionType 2 /Domain [0 1] /N 1 >>");
    std::string refs;
    for (int i = 0; i < n; ++i) refs += "11 0 R ";
    d.object(10, "<< /FunctionType 3 /Domain [0 1] /Encode [0 1] /Functions [" + refs + "] >>");
    d.open();
    return function_from_object(d.obj(10), nullptr);
  };
  // 9999 references plus the stitching function itself use up the 10000 calls of
  // kFunctionParseBudget. References to an already built dictionary still count, so sharing does
  // not lift the limit.
  auto most = wide(9999);
  ASSERT_TRUE(most);
  // A repeated dictionary is built once and shared.
  const auto& st = std::get<StitchingFunction>(most->kind);
  EXPECT_EQ(st.functions.front().get(), st.functions.back().get());
  EXPECT_FALSE(wide(10000));
}

TEST(Sampled, RepeatedTablesShareOneSampleBudget) {
  // Five distinct tables at the per-function limit (2^21 grid points of four outputs, 2^23
  // samples, zeros that compress to a few kilobytes): four fit into one parse, the fifth makes
  // the whole function none.
  const std::string zeros(size_t{1} << 23, '\0');
  const std::string packed = syntax::testing::zlib_compress(zeros, 9);
  auto stitched = [&](int n) {
    ColourDoc d;
    std::string refs;
    for (int i = 0; i < n; ++i) {
      // Each table is a separate object, so the memo, which is keyed by dictionary identity,
      // cannot merge them and every one draws on the sample budget.
      d.stream(20 + i,
               " /FunctionType 0 /Domain [0 1] /Range [0 1 0 1 0 1 0 1] /BitsPerSample 8 "
               "/Size [2097152] "
               "/Filter /FlateDecode",
               packed);
      refs += std::to_string(20 + i) + " 0 R ";
    }
    std::string bounds;
    // n functions need n - 1 bounds; for four these are 0.25, 0.5 and 0.75.
    for (int i = 1; i < n; ++i) bounds += std::to_string(i / double(n)) + " ";
    std::string enc;
    for (int i = 0; i < n; ++i) enc += "0 1 ";
    d.object(10, "<< /FunctionType 3 /Domain [0 1] /Bounds [" + bounds + "] /Encode [" + enc +
                     "] /Functions [" + refs + "] >>");
    d.open();
    return function_from_object(d.obj(10), nullptr);
  };
  // Four tables of 2^23 samples equal kSharedSampleBudget exactly, so the limit itself is still
  // allowed.
  EXPECT_TRUE(stitched(4));
  EXPECT_FALSE(stitched(5));
}

TEST(ShadingFunction, ListMustMatchTheSpace) {
  ColourDoc d;
  d.object(11, "<< /FunctionType 2 /Domain [0 1] /N 1 >>");
  d.object(12, "<< /FunctionType 2 /Domain [0 1] /C0 [0 0] /C1 [1 2] /N 1 >>");
  d.object(13, "<< /FunctionType 2 /Domain [0 1] /C0 [5] /C1 [5] /N 1 >>");
  d.object(14, "<< /FunctionType 2 /Domain [0 1] /C0 [] /C1 [] /N 1 >>");
  d.object(20, "<< /Function [11 0 R 12 0 R 13 0 R] >>");
  d.object(21, "<< /Function [11 0 R 12 0 R] >>");
  d.object(22, "<< /Function [11 0 R 12 0 R 13 0 R 99 0 R] >>");
  d.object(23, "<< /Function [11 0 R 14 0 R 13 0 R] >>");
  d.object(24, "<< /Function 11 0 R >>");
  d.object(25, "<< /Function [] >>");
  d.open();
  auto rgb = color_space_device_rgb();
  // std::get throws if the object is not a dictionary, so a badly written test document fails here
  // and not in the parser.
  auto dict = [&](uint32_t n) { return std::get<syntax::DictRef>(d.obj(n)); };
  auto list = shading_function_from_dict(*dict(20), *rgb, nullptr);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->kind, ShadingFunction::List);
  auto out = function_eval_list(*list, {0.5f});
  ASSERT_TRUE(out);
  // At 0.5 the second function yields 0.5 and 1, and the 1 is dropped.
  EXPECT_EQ(*out, (RealList{0.5f, 0.5f, 5.0f}));  // only the first output of each
  EXPECT_FALSE(shading_function_from_dict(*dict(21), *rgb, nullptr));
  auto cut = shading_function_from_dict(*dict(22), *rgb, nullptr);  // ends at the missing object
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->list.size(), 3u);
  auto empty_out = shading_function_from_dict(*dict(23), *rgb, nullptr);
  ASSERT_TRUE(empty_out);
  // Function 14 has no outputs. That is accepted when the list is read, but evaluation has no
  // first output to take and gives none for the whole list.
  EXPECT_FALSE(function_eval_list(*empty_out, {0.5f}));
  auto single = shading_function_from_dict(*dict(24), *rgb, nullptr);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->kind, ShadingFunction::Single);
  // An empty array is refused, and so is a list longer than the space has components, as with two
  // functions for gray.
  EXPECT_FALSE(shading_function_from_dict(*dict(25), *rgb, nullptr));
  EXPECT_FALSE(shading_function_from_dict(*dict(21), *color_space_device_gray(), nullptr));
}

}  // namespace
}  // namespace folaria::interpret
