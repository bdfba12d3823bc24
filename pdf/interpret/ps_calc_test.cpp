// Type 4 functions: every operator, the compile and run limits, as the programs stand in streams.
#include "pdf/interpret/ps_calc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pdf/interpret/function.h"
#include "testing/interpret/colour_space_test_doc.h"

namespace folaria::interpret {
namespace {
using testing::ColourDoc;

// The document is local, so the returned function is evaluated after it is gone and has to own or
// keep alive what it needs. The default Range has four pairs, enough for the longest result
// expected in the operator table, and its bounds lie outside 32-bit integers so that -2147483648
// comes through unclamped.
FunctionRef program(const std::string& text, const std::string& domain = "[]",
                    const std::string& range =
                        "[-3000000000 3000000000 -3000000000 3000000000 -3000000000 3000000000 "
                        "-3000000000 3000000000]") {
  ColourDoc d;
  d.stream(10, " /FunctionType 4 /Domain " + domain + " /Range " + range, text);
  d.open();
  return function_from_object(d.obj(10), nullptr);
}

// A program that does not build and one that fails while running both give an empty result, so a
// test that must tell them apart calls program() first.
std::optional<RealList> run(const std::string& text, RealList in = {},
                            const std::string& domain = "[]",
                            const std::string& range =
                                "[-3000000000 3000000000 -3000000000 3000000000 -3000000000 "
                                "3000000000 -3000000000 3000000000]") {
  auto f = program(text, domain, range);
  if (!f) return std::nullopt;
  return function_eval(*f, std::move(in));
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PostScript, EveryOperator) {
  struct Case {
    const char* text;
    std::vector<float> out;
  };
  // Several rows fix choices that are easy to break. atan takes numerator then denominator and
  // answers in 0 to 360 degrees; idiv and mod truncate toward zero, so -7 mod 3 is -1; halves
  // round away from zero. A right shift fills with zeros: -16 is 0xFFFFFFF0, and 28 places leave
  // 15. Comparisons push the number 1, not a boolean, so "1 2 lt not" is -2 while "true not" is 0.
  // A negative index counts as 0. In "1 {2} 3 if" the 3 is the condition, although it follows the
  // procedure.
  const Case cases[] = {
      {"{ -3 abs }", {3}},
      {"{ 2 3 add }", {5}},
      {"{ 1 1 atan }", {45}},
      {"{ 0 -1 atan }", {180}},
      {"{ -1 0 atan }", {270}},
      {"{ 0 0 atan }", {0}},
      {"{ 2.1 ceiling }", {3}},
      {"{ 0 cos }", {1}},
      {"{ -2.7 cvi }", {-2}},
      {"{ true cvr }", {1}},
      {"{ 8 2 div }", {4}},
      {"{ 2 10 exp }", {1024}},
      {"{ -2.1 floor }", {-3}},
      {"{ 7 2 idiv }", {3}},
      {"{ -7 2 idiv }", {-3}},
      {"{ 1 ln }", {0}},
      {"{ 100 log }", {2}},
      {"{ 7 -3 mod }", {1}},
      {"{ -7 3 mod }", {-1}},
      {"{ 3 4 mul }", {12}},
      {"{ 2 neg }", {-2}},
      {"{ -2.5 round }", {-3}},
      {"{ 2.5 round }", {3}},
      {"{ 90 sin }", {1}},
      {"{ 16 sqrt }", {4}},
      {"{ 5 3 sub }", {2}},
      {"{ -3.7 truncate }", {-3}},
      {"{ 6 3 and }", {2}},
      {"{ true false and }", {0}},
      {"{ -16 -28 bitshift }", {15}},
      {"{ 1 32 bitshift }", {0}},
      {"{ 1 31 bitshift }", {-2147483648.0f}},
      {"{ 2 2 eq }", {1}},
      {"{ false }", {0}},
      {"{ 2 3 ge }", {0}},
      {"{ 3 2 gt }", {1}},
      {"{ 2 2 le }", {1}},
      {"{ 1 2 lt }", {1}},
      {"{ 1 2 lt not }", {-2}},
      {"{ true not }", {0}},
      {"{ 2 3 ne }", {1}},
      {"{ 6 3 or }", {7}},
      {"{ true false or }", {1}},
      {"{ true }", {1}},
      {"{ 6 3 xor }", {5}},
      {"{ true true xor }", {0}},
      {"{ true 1 add }", {2}},
      {"{ 0.5 { 3 } if }", {3}},
      {"{ -0.0 { 3 } if }", {}},
      {"{ 1 {2} 3 if }", {1, 2}},
      {"{ true {1} {2} ifelse }", {1}},
      {"{ false {1} {2} ifelse }", {2}},
      {"{ 1 2 2 copy }", {1, 2, 1, 2}},
      {"{ 1 0 copy }", {1}},
      {"{ 3 dup }", {3, 3}},
      {"{ 1 2 exch }", {2, 1}},
      {"{ 1 2 3 1 index }", {1, 2, 3, 2}},
      {"{ 5 -1 index }", {5, 5}},
      {"{ 1 2 pop }", {1}},
      {"{ 1 2 3 3 1 roll }", {3, 1, 2}},
      {"{ 1 2 3 3 -1 roll }", {2, 3, 1}},
      {"{ 1 2 3 0 5 roll }", {1, 2, 3}},
      {"{ 3 } trailing text is not read {", {3}},
      {"% a comment\n{ 4 % inside\n }", {4}},
  };
  for (const Case& c : cases) {
    auto out = run(c.text);
    ASSERT_TRUE(out) << c.text;
    // Sizes must match before the loop below indexes both lists; results are listed from the
    // bottom of the stack to the top.
    ASSERT_EQ(out->size(), c.out.size()) << c.text;
    for (size_t i = 0; i < c.out.size(); ++i) {
      EXPECT_NEAR((*out)[i], c.out[i], 1e-5) << c.text;
    }
  }
}

TEST(PostScript, InputsOutputsAndClamping) {
  // The program { } returns its inputs, clamped to Range; the input stays under new results.
  EXPECT_EQ(*run("{ }", {0.5f}, "[0 1]", "[0 0.25]"), (RealList{0.25f}));
  // Each output is clamped by the pair at its own position from the bottom: 0.5 by [0 1] and 5 by
  // [0 10].
  EXPECT_EQ(*run("{ 2 3 add }", {0.5f}, "[0 1]", "[0 1 0 10]"), (RealList{0.5f, 5.0f}));
  // A NaN input becomes the Domain maximum.
  EXPECT_EQ(*run("{ }", {std::numeric_limits<float>::quiet_NaN()}, "[0 1]", "[0 5]"),
            (RealList{1.0f}));
  // Infinities and NaN are clamped by Range: to its maximum.
  EXPECT_EQ(*run("{ 1 0 div }", {}, "[]", "[0 7]"), (RealList{7.0f}));
  EXPECT_EQ(*run("{ -1 sqrt }", {}, "[]", "[0 7]"), (RealList{7.0f}));
  // Outputs beyond Range stay unclamped.
  EXPECT_EQ(*run("{ 100 200 }", {}, "[]", "[0 1]"), (RealList{1.0f, 200.0f}));
  // 64 inputs fit on the stack, 65 do not.
  RealList many(64, 0.5f);
  EXPECT_TRUE(run("{ }", many));
  many.push_back(0.5f);
  // The same program built and ran just above, so this failure comes from the evaluation, where
  // the 65th input finds no slot.
  EXPECT_FALSE(run("{ }", many));
}

TEST(PostScript, RunFailures) {
  // Operand counts and values are checked only while running. "1 0 idiv" fails where "1 0 div"
  // gives an infinity, and -2147483648 divided by -1 would be 2147483648, one more than a 32-bit
  // integer holds. "1 1 index" has one value left once the index is popped but needs two.
  for (std::string text :
       {std::string("{ 1 0 idiv }"), std::string("{ -2147483648 -1 idiv }"), std::string("{ add }"),
        std::string("{ 1 2 3 copy }"), std::string("{ 1 1 index }"), std::string("{ 1 2 3 roll }"),
        std::string("{ pop }"), std::string("{ {1} if }"), "{ " + repeat("1 ", 65) + "}"}) {
    EXPECT_TRUE(program(text)) << text;  // builds...
    EXPECT_FALSE(run(text)) << text;     // ...and fails at run time
  }
}

TEST(PostScript, CompileFailuresAndLimits) {
  // A missing procedure is a compile error, as in "{ 1 if }", while a missing condition, as in "{
  // {1} if }", shows up only at run time. The last two programs pass a limit by the smallest step:
  // 65 nested levels against 64, and 5001 pairs, or 10002 instructions, against a budget of 10000.
  for (std::string text :
       {std::string("{ 1 2 exec }"), std::string("{ 1 2 bind }"), std::string("{ 1 2"),
        std::string("1 2 add"), std::string(""), std::string("{ {1} {2} {3} true ifelse }"),
        std::string("{ 1 if }"), std::string("{ {1} ifelse }"), std::string("{ /x }"),
        std::string("{ (s) }"), std::string("{ 1abs }"), std::string("{ ADD }"),
        repeat("{", 65) + repeat("}", 65), "{ " + repeat("1 pop ", 5001) + "}"}) {
    EXPECT_FALSE(program(text)) << text;
  }
  // 64 levels of braces build; 10000 budget units build and run within the run budget.
  EXPECT_TRUE(program(repeat("{", 64) + repeat("}", 64)));
  // Each pair pops what it pushed, so the stack stays at one entry and only the budgets are
  // tested: 5000 pairs are exactly 10000 instructions.
  EXPECT_TRUE(run("{ " + repeat("1 pop ", 5000) + "}"));
  // A "-" no digit follows reads as 0, and the bytes after it start the next token.
  EXPECT_EQ(*run("{ -abs }"), (RealList{0.0f}));
  // Type 4 needs Range and Domain.
  ColourDoc d;
  // These objects are written by hand because program() always supplies both keys.
  d.stream(10, " /FunctionType 4 /Domain [0 1]", "{ }");
  d.stream(11, " /FunctionType 4 /Range [0 1]", "{ }");
  d.open();
  EXPECT_FALSE(function_from_object(d.obj(10), nullptr));
  EXPECT_FALSE(function_from_object(d.obj(11), nullptr));
}

}  // namespace
}  // namespace folaria::interpret
