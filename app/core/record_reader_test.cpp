/*
 * Checks RecordReader and the record helpers by feeding them short JSON texts and comparing the
 * kept values and the exact fault texts, line and column included. Whole records go through
 * read_pair by way of decode_text or decode_value; lower-level tests drive the reader's own calls,
 * and walk_error recurses through nested containers. Tests build their own readers, since a reader
 * that has met one fault refuses every later read. The last test sets the reader against
 * nlohmann::json on generated string literals.
 */
#include "app/core/record_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <random>

namespace orvanta {
namespace {

struct Pair {
  std::string name;
  std::optional<std::int64_t> count;
};

// The order matters twice: it gives the index passed to read_pair's callback and the place in the
// array form, so `["c", 4]` puts 4 in count. Only name is required, which is why `["c"]` passes
// and `[]` does not.
constexpr std::array<FieldSpec, 2> kPairFields{{{"name", true}, {"count"}}};

bool read_pair(RecordReader& r, Pair& p) {
  RecordShape shape{"struct Pair", "struct Pair with 2 elements", kPairFields};
  // The presence flags are dropped: an absent count and a null one both end as no value in Pair.
  return read_record(r, shape,
                     [&](std::size_t i) {
                       if (i == 0) {
                         auto s = r.read_string();
                         // Returning false is allowed here only because read_string has already
                         // recorded the error that decode_text will read.
                         if (!s) return false;
                         p.name = *s;
                         return true;
                       }
                       return read_opt_i64(r, p.count);
                     })
      .has_value();
}

TEST(RecordReader, RecordFormsAndFaultTexts) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
    const char* name = "";
    std::optional<std::int64_t> count = std::nullopt;
  } cases[] = {
      {R"({"name":"a","count":3})", nullptr, "a", 3},
      {R"({"count":null,"other":[1,{"x":2}],"name":"b"})", nullptr, "b"},
      {R"(["c", 4])", nullptr, "c", 4},
      {R"(["c"])", nullptr, "c"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 19"},
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {R"([])", "invalid length 0, expected struct Pair with 2 elements at line 1 column 2"},
      {R"(["a",1,2])", "invalid length 3, expected fewer elements in array at line 1 column 9"},
      {R"(null)", "invalid type: null, expected struct Pair at line 1 column 4"},
      {R"("x")", "invalid type: string \"x\", expected struct Pair at line 1 column 3"},
      {R"({"name":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"name":"a","count":3.0})",
       "invalid type: floating point `3.0`, expected i64 at line 1 column 23"},
      {R"({"name":"a","count":1e3})",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 23"},
      {R"({"name":"a","count":"3"})",
       "invalid type: string \"3\", expected i64 at line 1 column 23"},
      {R"({"name":"a","count":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 39"},
      {R"({"name":"a","count":-9223372036854775808})", nullptr, "a",
       std::numeric_limits<std::int64_t>::min()},
      {"{\"name\":\"a\",\n \"count\":true}",
       "invalid type: boolean `true`, expected i64 at line 2 column 13"},
      {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
      {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"name":"a\u00e9\ud83d\ude00"})", nullptr, "a\xC3\xA9\xF0\x9F\x98\x80"},
      {R"({"name":"\ud83d"})", "unexpected end of hex escape at line 1 column 15"},
  };
  // Expected columns name the last character consumed. In the duplicate case the second `name` key
  // fills columns 13 to 18 and the colon is column 19, so the key is refused once its colon is
  // read and before its value.
  for (const auto& c : cases) {
    auto r = decode_text(c.text, &read_pair);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->name, c.name) << c.text;
      EXPECT_EQ(r->count, c.count) << c.text;
    }
  }
}

TEST(RecordReader, ValuesKeepTheirKindsAndStringOrNumberNeverFails) {
  RecordReader r(R"([1, -2, 2.5, 2.0, 18446744073709551615, "s", null, {"b":1,"a":[true]}])");
  auto v = r.read_value();
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_TRUE((*v)[1].is_number_integer());
  EXPECT_TRUE((*v)[2].is_number_float());
  // 2.0 must stay a float rather than turn into the integer 2, because the typed reads refuse
  // floats where an integer is expected.
  EXPECT_TRUE((*v)[3].is_number_float());
  EXPECT_EQ((*v)[4].get<std::uint64_t>(), 18446744073709551615ull);
  // Members come out sorted by key, so `a` precedes `b` although the text has them the other way
  // round.
  EXPECT_EQ(json_compact_text((*v)[7]), R"({"a":[true],"b":1})");

  struct Case {
    const char* text;
    std::optional<std::string> out;
  } cases[] = {{"123", "123"},         {"2.5", "2.5"},        {"2.0", "2.0"},
               {"\"\"", std::nullopt}, {"\"x\"", "x"},        {"false", std::nullopt},
               {"[1]", std::nullopt},  {"null", std::nullopt}};
  for (const auto& c : cases) {
    RecordReader rr(c.text);
    // Starts filled, so the cases expecting no value prove that the helper clears what was there
    // instead of leaving it untouched.
    std::optional<std::string> out = "sentinel";
    ASSERT_TRUE(read_opt_string_or_number(rr, out)) << c.text;
    EXPECT_EQ(out, c.out) << c.text;
  }
}

TEST(RecordReader, SyntaxFaultsAreRefusedWithAPosition) {
  const char* bad[] = {"{\"a\":}", "[1,]",  "{\"a\":1,}", "[01]",  "[1.]",     "\"\x01\"",
                       "[tru]",    "{a:1}", "[\"\\x\"]",  "[1 2]", "\"\xFF\"", ""};
  for (const char* t : bad) {
    RecordReader r(t);
    // A text counts as refused if either step fails; finish() runs only when a whole value was
    // skipped.
    EXPECT_FALSE(r.skip_value() && r.finish()) << t;
    ASSERT_TRUE(r.error()) << t;
    EXPECT_NE(r.error()->text().find(" at line 1 column "), std::string::npos) << t;
  }
  // No bracket is ever closed, so the text is invalid anyway; the point is that 100000 open levels
  // end in an ordinary failure and not in an exhausted stack.
  std::string deep(100000, '[');
  RecordReader r(deep);
  EXPECT_FALSE(r.read_value());
}

TEST(RecordReader, DecodedValuesCarryNoPosition) {
  // The 2025.0 has to survive being written out and read back as a float; printed as 2025 it would
  // be accepted as an i64.
  Json v = Json::parse(R"({"name":"a","count":2025.0})");
  auto r = decode_value(v, &read_pair);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: floating point `2025.0`, expected i64");
}

}  // namespace
}  // namespace orvanta

namespace orvanta {
namespace {

// Walks every object and array of the text, reading scalars as values; the first fault stops.
std::string walk_error(std::string_view text) {
  RecordReader r(text);
  // A std::function captured by reference lets the lambda call itself for nested values. False
  // means that the reader holds an error, and it unwinds every level.
  std::function<bool()> value = [&]() -> bool {
    switch (r.peek()) {
      case RecordReader::Kind::Object: {
        if (!r.begin_object()) return false;
        std::string key;
        // next_key leaves the reader on the value, so value() must consume it before the next key
        // is asked for.
        while (r.next_key(key))
          if (!value()) return false;
        // The loop ends both at the closing brace and on a fault; only ok() tells the two apart.
        return r.ok();
      }
      case RecordReader::Kind::Array:
        if (!r.begin_array()) return false;
        while (r.next_element())
          if (!value()) return false;
        return r.ok();
      default:
        // End and Invalid land here too, so read_value words the fault for them.
        return r.read_value().has_value();
    }
  };
  // The result can be ignored because the reader keeps the first error. finish() is not called, so
  // text after the top-level value is not looked at.
  value();
  return r.ok() ? "" : r.error()->text();
}

// A wrong separator is placed at the offending character: in `{"a":1 "b":2}` that is the quote in
// column 8. A text that ends early is placed at its last character.
TEST(RecordReaderSyntax, ContainerFaultsNameTheirPlace) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"a":1,"b":[1,2]})", ""},
      {"{}", ""},
      {"[]", ""},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1,\n ]", "trailing comma at line 2 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(walk_error(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace orvanta

namespace orvanta {
namespace {

// Columns count bytes: a two-byte character in columns 4 and 5 puts the bad byte after it in
// column 6. A high surrogate with no escape after it is reported at its own end, column 8, but one
// followed by a wrong escape at the end of that second escape, column 14.
TEST(RecordReaderStrings, FaultTextsAndTheirPlaces) {
  struct Case {
    const char* text;
    const char* want;  // the value, or the fault text
  } cases[] = {
      {R"(["a\u00e9\ud83d\ude00\/"])", "a\xC3\xA9\xF0\x9F\x98\x80/"},
      {"[\"ab", "EOF while parsing a string at line 1 column 4"},
      {"[\"a\\u00", "EOF while parsing a string at line 1 column 7"},
      {"[\n\"a\x01\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
       "column 3"},
      {R"(["a\x"])", "invalid escape at line 1 column 5"},
      {R"(["\u00g0"])", "invalid escape at line 1 column 7"},
      {R"(["\udc00"])", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"(["\ud83d\u0041"])", "lone leading surrogate in hex escape at line 1 column 14"},
      {R"(["\ud83d!"])", "unexpected end of hex escape at line 1 column 8"},
      {"[\"a\xC3\xA9\xFF\"]", "invalid unicode code point at line 1 column 6"},
      {"[\"\xED\xA0\x80\"]", "invalid unicode code point at line 1 column 3"},
  };
  for (const auto& c : cases) {
    RecordReader r(c.text);
    std::optional<std::string> got;
    if (r.begin_array() && r.next_element()) got = r.read_string();
    // Each text opens an array that has an element, so an empty `got` means an error was recorded
    // and may be dereferenced.
    EXPECT_EQ(got ? *got : r.error()->text(), c.want) << c.text;
  }
  // A key is read the same way.
  EXPECT_EQ(walk_error("{\"a\\q\":1}"), "invalid escape at line 1 column 5");
}

// Generated literals of escapes, surrogates, raw bytes and cut ends: the reader keeps what an
// independent JSON parser keeps and refuses what it refuses.
TEST(RecordReaderStrings, AgreeWithAnotherParserOnGeneratedLiterals) {
  // The fixed seed and the plain modulo give the same texts on every run and with every standard
  // library.
  std::mt19937 gen(77);
  auto pick = [&](size_t n) { return static_cast<size_t>(gen() % n); };
  const std::vector<std::string> pieces = {
      "plain text", "\\\"",    "\\\\",           "\\/",          "\\b\\f\\n\\r\\t",
      "\\x",        "\\u00e9", "\\u20AC",        "\\u0000",      "\\ud83d\\ude00",
      "\\udc00",    "\\ud83d", "\\ud83d\\u0041", "\\u12g4",      "\\u00",
      "\x01",       "\x1f",    "\x7f",           "\xC3\xA9",     "\xF0\x9F\x98\x80",
      "\xC3",       "\xFF",    "\xC0\x80",       "\xED\xA0\x80", "\xF4\x90\x80\x80",
      "\"",         "\\"};
  int accepted = 0;
  for (int k = 0; k < 20000; ++k) {
    std::string text = "\"";
    // Draws 0 to 5 pieces; pick(6) runs once, as the loop's start value.
    for (size_t n = pick(6); n-- > 0;) text += pieces[pick(pieces.size())];
    // About one text in four gets no closing quote here, which yields the cut ends.
    if (pick(4)) text += '"';
    RecordReader r(text);
    const std::optional<std::string> ours = r.read_string();
    // A bare quote piece can close the literal early; read_string then succeeds, and only finish()
    // refuses the leftovers as the other parser does.
    const bool whole = ours && r.finish();
    // With exceptions turned off, a refused text comes back as a discarded value.
    const nlohmann::json theirs = nlohmann::json::parse(text, nullptr, false);
    ASSERT_EQ(whole, !theirs.is_discarded()) << text;
    if (whole) {
      EXPECT_EQ(*ours, theirs.get<std::string>()) << text;
    }
    accepted += whole;
  }
  // Guards against an empty agreement: if nearly every text were refused, the comparison of kept
  // values would hardly run.
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace orvanta
