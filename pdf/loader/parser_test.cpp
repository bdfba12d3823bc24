// Object syntax: the order of alternatives, string and name escapes, number ranges and the depth
// and count limits that reject an object whole.
#include "pdf/loader/parser.h"

#include <gtest/gtest.h>

namespace folaria::loader {
namespace {

// The view is passed by reference so that tests can look at what the parser left unread.
std::optional<LoaderObject> parse(std::string_view& s, uint64_t remaining = 4194303) {
  LoaderParseLimits limits;
  limits.remaining = remaining;
  return loader_parse_object(s, limits);
}

TEST(LoaderParser, ArrayOfTenValues) {
  std::string_view s = "[1 2.5 -.5 +3 /A#20B (x) <41 4> true null 4 0 R]";
  auto o = parse(s);
  ASSERT_TRUE(o);
  const LoaderArray& a = *o->as_array();
  // Ten elements also show that "4 0 R" was taken as one reference, not as two integers followed
  // by a stray letter.
  ASSERT_EQ(a.size(), 10u);
  EXPECT_EQ(*a[0].as_int(), 1);
  EXPECT_EQ(*a[1].as_real(), 2.5f);
  EXPECT_EQ(*a[2].as_real(), -0.5f);
  EXPECT_EQ(*a[3].as_int(), 3);
  EXPECT_EQ(a[4].as_name()->bytes, "A B");
  EXPECT_EQ(a[5].as_string()->bytes, "x");
  EXPECT_EQ(a[5].as_string()->form, LoaderStringForm::Literal);
  // The space inside <41 4> is skipped, and the single last 4 becomes 0x40.
  EXPECT_EQ(a[6].as_string()->bytes, "\x41\x40");
  EXPECT_EQ(a[6].as_string()->form, LoaderStringForm::Hexadecimal);
  EXPECT_TRUE(*a[7].as_bool());
  EXPECT_EQ(a[8].kind(), LoaderKind::Null);
  EXPECT_EQ(*a[9].as_ref(), (LoaderObjectId{4, 0}));
  EXPECT_TRUE(s.empty());
}

TEST(LoaderParser, Scalars) {
  struct Case {
    std::string_view in;
    LoaderKind kind;
    std::string text;  // integer or name/string bytes, or the real printed with %g
    std::string_view rest;
  };
  // Some rows pin down a fallback. 4294967296 is one more than an object number can hold, so it is
  // read as an integer, and the rest starts at "0 R" because the space after a value is consumed.
  // Octal 400 is 256 and 777 is 511; their low bytes are 00 and FF.
  const Case cases[] = {
      {"12", LoaderKind::Integer, "12", ""},
      {"12.", LoaderKind::Real, "12", ""},
      {".5", LoaderKind::Real, "0.5", ""},
      {"1.2.3", LoaderKind::Real, "1.2", ".3"},
      {"+7", LoaderKind::Integer, "7", ""},
      {"9223372036854775807", LoaderKind::Integer, "9223372036854775807", ""},
      {"-9223372036854775808", LoaderKind::Integer, "-9223372036854775808", ""},
      {"4294967296 0 R", LoaderKind::Integer, "4294967296", "0 R"},
      {"12 70000 R", LoaderKind::Integer, "12", "70000 R"},
      {"12 %c\n0 R", LoaderKind::Reference, "12 0", ""},
      {"nullx", LoaderKind::Null, "", "x"},
      {"/A#G", LoaderKind::Name, "A", "#G"},
      {"/#00x", LoaderKind::Name, std::string("\0x", 2), ""},
      {"/", LoaderKind::Name, "", ""},
      {"(a\\\nb)", LoaderKind::String, "ab", ""},
      {"(a(b)c)", LoaderKind::String, "a(b)c", ""},
      {"(a\\101)", LoaderKind::String, "aA", ""},
      {"(\\400\\777)", LoaderKind::String, std::string("\x00\xFF", 2), ""},
      {"(a\nb)", LoaderKind::String, "a\nb", ""},
      {"(a\r\nb)", LoaderKind::String, "a\r\nb", ""},
      {"(\\q\\(\\))", LoaderKind::String, "q()", ""},
      {"<ABC>", LoaderKind::String, "\xAB\xC0", ""},
      {"<>", LoaderKind::String, "", ""},
  };
  for (const Case& c : cases) {
    std::string_view s = c.in;
    auto o = parse(s);
    ASSERT_TRUE(o) << c.in;
    EXPECT_EQ(o->kind(), c.kind) << c.in;
    // This stays empty for null, which has no payload to compare.
    std::string got;
    if (o->as_int()) got = std::to_string(*o->as_int());
    if (o->as_real()) {
      char b[32];
      std::snprintf(b, sizeof b, "%g", *o->as_real());
      got = b;
    }
    if (o->as_name()) got = o->as_name()->bytes;
    if (o->as_string()) got = o->as_string()->bytes;
    if (o->as_ref())
      got = std::to_string(o->as_ref()->number) + " " + std::to_string(o->as_ref()->generation);
    EXPECT_EQ(got, c.text) << c.in;
    EXPECT_EQ(s, c.rest) << c.in;
  }
}

TEST(LoaderParser, Refusals) {
  // Each row fails for its own reason: one above the largest 64-bit integer, a sign without
  // digits, unclosed strings, a digit that is not hexadecimal, an unclosed array, a key without
  // value, a key that is not a name, and a comment where a value must start.
  for (std::string_view in : {"9223372036854775808", "-", "(a\\", "(abc", "<4G>", "[1 2",
                              "<< /A >>", "<< 1 2 >>", "%comment at the end"}) {
    std::string_view s = in;
    EXPECT_FALSE(parse(s)) << in;
    EXPECT_EQ(s, in) << "a failure leaves the input where it was";
  }
}

TEST(LoaderParser, DepthLimitRejectsTheWholeObject) {
  // The outermost array runs at depth 100 and each level passes on one less. Inside 99 arrays the
  // 1 is read at depth 1 and succeeds; inside 100 it meets depth 0.
  for (int nest : {99, 100}) {
    const std::string text = std::string(nest, '[') + "1" + std::string(nest, ']');
    std::string_view s = text;
    EXPECT_EQ(parse(s).has_value(), nest == 99) << nest;
  }
  // A dictionary inside the arrays counts as a level too.
  const std::string text = std::string(99, '[') + "<< /A 1 >>" + std::string(99, ']');
  // The 99 arrays use depths 100 to 2 and the dictionary takes 1, so the value of /A is the one
  // that finds 0.
  std::string_view s = text;
  EXPECT_FALSE(parse(s));
}

TEST(LoaderParser, ParenthesisNestingLimit) {
  // The limit counts only parentheses inside the string: 100 are allowed on top of the outer pair.
  for (int nest : {100, 101}) {
    const std::string text = "(" + std::string(nest, '(') + "x" + std::string(nest, ')') + ")";
    std::string_view s = text;
    auto o = parse(s);
    EXPECT_EQ(o.has_value(), nest == 100) << nest;
    if (o) {
      // The inner parentheses belong to the content: 100 on each side and the x make 201 bytes.
      EXPECT_EQ(o->as_string()->bytes.size(), 2u * nest + 1);
    }
  }
}

TEST(LoaderParser, CountLimitRejectsTheWholeObject) {
  // Five values: the array and its four elements.
  for (uint64_t remaining : {5, 4}) {
    // Values are charged as they complete: 1, 2, 3, then [3], then the outer array. With four
    // units everything inside succeeds and the outer array itself finds none left.
    std::string_view s = "[1 2 [3]]";
    LoaderParseLimits limits;
    limits.remaining = remaining;
    auto o = loader_parse_object(s, limits);
    EXPECT_EQ(o.has_value(), remaining == 5) << remaining;
    EXPECT_EQ(limits.hard, remaining == 4);
  }
  std::string_view d = "<< /A 1 /B 2 /C 3 >>";
  LoaderParseLimits limits;
  // The dictionary is parsed directly and is not charged itself, so its three values need three
  // units; with two, the value of /C finds the count used up.
  limits.remaining = 2;
  EXPECT_FALSE(loader_parse_dictionary(d, limits));
}

}  // namespace
}  // namespace folaria::loader
