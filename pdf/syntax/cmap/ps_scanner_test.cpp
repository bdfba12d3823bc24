/*
 * Checks the token scanner, its lenient and typed variants, and the decoding of strings and names.
 * Tokens are turned into short texts by describe, so that a table row can list an input beside the
 * texts expected from it. The inputs have to outlive the scanner, which holds a view of them. The
 * tables cover successes and refusals alike, and the position is checked where recovery after a
 * failure matters.
 */
#include "pdf/syntax/cmap/ps_scanner.h"

#include <gtest/gtest.h>

#include <string>

namespace folaria::syntax {
namespace {

// The span points into the string, so the tests pass a named string or a table entry and not a
// temporary.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// Describes a token as text for table comparisons.
std::string describe(const PsResult<PsToken>& r) {
  if (!r) return r.failure == PsFailure::Procedure ? "fail:proc" : "fail";
  return std::visit(
      [](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        // The last branch takes whatever type is left, which is the array; a new token type with a
        // bytes member would be labelled `array:` without an error. Reals print with six decimals,
        // hence `real:0.500000`.
        if constexpr (std::is_same_v<T, PsNumber>)
          return t.is_int ? "int:" + std::to_string(t.i) : "real:" + std::to_string(t.r);
        else if constexpr (std::is_same_v<T, PsNameTok>)
          return std::string(t.literal ? "/" : "word:") + str(t.bytes);
        else if constexpr (std::is_same_v<T, PsStringTok>)
          return std::string(t.kind == PsStringKind::Literal ? "lit:"
                             : t.kind == PsStringKind::Hex   ? "hex:"
                                                             : "a85:") +
                 str(t.bytes);
        else
          return "array:" + str(t.bytes);
      },
      *r.value);
}

TEST(PsScanner, TokenTable) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"<< /Registry (Adobe) >>", {"/Registry", "lit:Adobe"}},
      {"/ x", {"/", "word:x"}},
      {"16#FF 16#ff 36#Z", {"int:255", "int:255", "int:35"}},
      {"1#0", {"fail"}},
      {"37#1", {"fail"}},
      {"8#9", {"fail"}},
      {"2#", {"fail"}},
      {"16#80000000", {"fail"}},
      {"-16#FF", {"fail"}},
      {"2147483647 -2147483648", {"int:2147483647", "int:-2147483648"}},
      {"2147483648", {"fail"}},
      {".5 -.5 5. 1e3 +7",
       {"real:0.500000", "real:-0.500000", "real:5.000000", "real:1000.000000", "int:7"}},
      {".", {"fail"}},
      {"-", {"fail"}},
      {"12abc", {"fail"}},
      {"1.2.3", {"fail"}},
      {"(a(b)c)", {"lit:a(b)c"}},
      {"(abc", {"fail"}},
      {"(a\\)", {"fail"}},
      {"[1 [2] (])]", {"array:1 [2] (])"}},
      {"{", {"fail:proc"}},
      {")", {"fail"}},
      {">", {"fail"}},
      {"<41 42> <~z~> <~ab~x", {"hex:41 42", "a85:z", "fail"}},
      {"% only a comment", {"fail"}},
      {"begincmap %c\n def", {"word:begincmap", "word:def"}},
  };
  for (const Case& c : cases) {
    PsScanner s(bytes(c.in));
    std::vector<std::string> got;
    // Reads just as many tokens as the row expects, so anything after them in the input goes
    // unchecked.
    for (size_t i = 0; i < c.want.size(); ++i) got.push_back(describe(ps_next_token(s)));
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(PsScanner, FailuresAndProgress) {
  const std::string a = "{ x";
  PsScanner s(bytes(a));
  EXPECT_EQ(describe(ps_next_token(s)), "fail:proc");
  EXPECT_EQ(s.pos, 1u);

  const std::string b = ") x";
  PsScanner t(bytes(b));
  EXPECT_EQ(describe(ps_next_token(t)), "fail");
  // The plain reader stays on a stray parenthesis, so calling it again would fail in the same
  // place; the lenient one steps over it.
  EXPECT_EQ(t.pos, 0u);
  EXPECT_EQ(describe(ps_next_token_lenient(t)), "fail");
  EXPECT_EQ(t.pos, 1u);
  EXPECT_EQ(describe(ps_next_token_lenient(t)), "word:x");

  const std::string c = "12abc def";
  PsScanner u(bytes(c));
  EXPECT_EQ(describe(ps_next_token_lenient(u)), "fail");
  // Position 5 is the blank after `12abc`: the letters were dropped with the number and do not
  // come back as a word.
  EXPECT_EQ(u.pos, 5u);
  EXPECT_EQ(describe(ps_next_token_lenient(u)), "word:def");
}

TEST(PsScanner, TypedReadersConsumeOneToken) {
  const std::string in = "/Name 12 (s)";
  PsScanner s(bytes(in));
  EXPECT_FALSE(ps_next_number(s));  // a name: consumed, wrong kind
  EXPECT_TRUE(ps_next_number(s));
  EXPECT_TRUE(ps_next_string(s));
  // The input is used up, so this fails for lack of a token.
  EXPECT_FALSE(ps_next_name(s));
}

TEST(PsScanner, StringAndNameDecoding) {
  struct Case {
    PsStringKind kind;
    std::string body;
    bool ok;
    std::string want;
  };
  // The escape `\777` is 511, more than a byte holds, and succeeds with no output. `s8W-!` is the
  // largest group, 0xFFFFFFFF, and the next one up is refused.
  const std::vector<Case> cases = {
      {PsStringKind::Hex, "41 42 4", true, "AB@"},
      {PsStringKind::Hex, "", true, ""},
      {PsStringKind::Hex, "4G", false, ""},
      {PsStringKind::Literal, "a\\101\\0b", true, std::string("aA\0b", 4)},
      {PsStringKind::Literal, "\\777", true, ""},
      {PsStringKind::Literal, "\r\n\r\n", true, "\n"},
      {PsStringKind::Literal, "a\\\r\nb\\n\\q", true, "ab\nq"},
      {PsStringKind::Literal, "x\\", false, ""},
      {PsStringKind::Ascii85, "z", true, std::string(4, '\0')},
      {PsStringKind::Ascii85, "a", false, ""},
      {PsStringKind::Ascii85, "87cURD]i,\"Ebo80", true, "Hello World!"},
      {PsStringKind::Ascii85, "s8W-!", true, "\xFF\xFF\xFF\xFF"},
      {PsStringKind::Ascii85, "s8W-\"", false, ""},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    const bool ok = ps_string_bytes(PsStringTok{c.kind, bytes(c.body)}, out);
    EXPECT_EQ(ok, c.ok) << c.body;
    // A refused string may leave part of its bytes in out, so only successes are compared.
    if (ok) {
      EXPECT_EQ(str(out), c.want) << c.body;
    }
  }
  const std::string n1 = "A#20B", n2 = "A#2", n3 = "A#zz";
  EXPECT_EQ(str(*ps_name_bytes(bytes(n1))), "A B");
  EXPECT_FALSE(ps_name_bytes(bytes(n2)));
  EXPECT_FALSE(ps_name_bytes(bytes(n3)));
}

}  // namespace
}  // namespace folaria::syntax
