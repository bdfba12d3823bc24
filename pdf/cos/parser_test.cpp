/*
 * Checks the object parser, the dictionary's lookup and order, and the reader of indirect objects,
 * mostly through tables of input and expected text. The helper show turns a parsed value into a
 * short string and read does the same for an indirect object, so values and error messages are
 * compared in the same way. The other tests build inputs that reach the depth and value limits, or
 * compare the two ways of finding the end of a stream.
 */
#include "pdf/cos/parser.h"

#include <gtest/gtest.h>

namespace folaria::cos {
namespace {

// The view borrows the string's bytes, so the string must outlive the parser and must not change
// meanwhile.
CosByteView view(const std::string& s) {
  return CosByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// A compact rendering of a value, enough to tell kinds and payloads apart.
std::string show(const CosObject& o) {
  switch (o.kind()) {
    case CosKind::Null:
      return "null";
    case CosKind::Boolean:
      return *o.as_bool() ? "true" : "false";
    case CosKind::Integer:
      return "i" + std::to_string(*o.as_int());
    case CosKind::Real: {
      char b[64];
      // %g keeps six significant digits, which is why the table expects 1.23457e+20 for a 21-digit
      // integer.
      std::snprintf(b, sizeof b, "r%g", *o.as_real());
      return b;
    }
    case CosKind::String:
      // The prefix tells a hexadecimal string from a literal one, even when their bytes are equal.
      return (o.as_string()->hex ? "h:" : "s:") + o.as_string()->bytes;
    case CosKind::Name:
      return "/" + o.as_name()->bytes;
    case CosKind::Array: {
      std::string s = "[";
      // Each element is followed by a comma, the last one too, so expected texts read
      // "[i1,s:x,/N,]".
      for (const auto& e : *o.as_array()) s += show(e) + ",";
      return s + "]";
    }
    case CosKind::Dictionary: {
      std::string s = "<<";
      for (const auto& e : o.as_dict()->entries) s += e.key + "=" + show(e.value) + ",";
      return s + ">>";
    }
    case CosKind::Stream:
      return "stream";
    case CosKind::Reference:
      return "ref" + std::to_string(o.as_ref()->number) + "." +
             std::to_string(o.as_ref()->generation);
  }
  return "?";
}

// One row of the table, run with a new parser at depth 0.
struct ParseCase {
  std::string input;
  std::string value;  // show() of the result, or the error display text
  uint64_t position;  // parser position afterwards
};

// The cursor is checked after failures as well as successes, because arrays and dictionaries
// decide by it whether to go on. "12 0 obj", for instance, must leave it at 2, right after the
// integer.
TEST(CosParser, ValuesAndFailuresFromTheTable) {
  const ParseCase cases[] = {
      {"12 0 R", "ref12.0", 6},
      {"12 0 obj", "i12", 2},
      {"-3 0 R", "i-3", 2},
      {"4294967296 0 R", "i4294967296", 10},
      {"5 70000 R", "ref5.65535", 9},
      {"--5", "i-5", 3},
      {"+-3", "i-3", 3},
      {"--1.5", "r-1.5", 5},
      {"1.2.3", "r1.2", 5},
      {".", "r0", 1},
      {"5.e", "r5", 3},
      {"5e", "syntax error at byte 0: bad number 5e", 2},
      {"1e5", "r100000", 3},
      {"123456789012345678901", "r1.23457e+20", 21},
      // Beyond the range of a double the decimal value's size decides: a tiny one is 0 (it
      // read as infinite when written without an exponent), a huge one infinite.
      {"0." + std::string(400, '0') + "1", "r0", 403},
      {"1" + std::string(400, '0') + ".0e-5", "rinf", 406},
      {"-1e400", "r-inf", 6},
      {"1.5e--3", "r0.0015", 7},
      {"(a(b)c)", "s:a(b)c", 7},
      {"(a\\\nb)", "s:ab", 6},
      {"(\\101)", "s:A", 6},
      {"(a\r\nb)", "s:a\nb", 6},
      {"(\\777)", "s:\xFF", 6},
      {"(abc", "syntax error at byte 4: unterminated string", 4},
      {"<41 4>", "h:A@", 6},
      {"<4G>", "syntax error at byte 3: invalid hex digit", 3},
      {"<41", "syntax error at byte 3: unterminated hex string", 3},
      {"/A#42", "/AB", 5},
      {"/A#4", "/A#4", 4},
      {"/ ", "/", 1},
      {"<< /A >>", "<<A=null,>>", 8},
      {"<< 1 /A 2 >>", "<<A=i2,>>", 12},
      {"<< /A 1 /A 2 >>", "<<A=i2,>>", 15},
      {"[1 (x) /N]", "[i1,s:x,/N,]", 10},
      {"[1 2", "syntax error at byte 4: unterminated array", 4},
      {"<< /A 1", "syntax error at byte 7: unterminated dictionary", 7},
      {"true false null", "true", 4},
      {"]", "syntax error at byte 0: unexpected byte 0x5d", 1},
      {"endobj", "syntax error at byte 0: unexpected keyword endobj", 6},
      {"  % comment\n", "syntax error at byte 12: unexpected end of data", 12},
  };
  for (const auto& c : cases) {
    CosParser p{view(c.input), 0, 0};
    auto r = cos_parse_object(p, 0);
    const std::string got = r ? show(*r) : cos_error_display(r.error());
    EXPECT_EQ(got, c.value) << c.input;
    EXPECT_EQ(p.position, c.position) << c.input;
  }
}

// The first 129 brackets open arrays at depths 0 to 128. The other 71 are refused for depth and
// skipped one byte at a time by the innermost array, which then closes at the first "]" and stays
// empty.
TEST(CosParser, DeepNestingKeeps129LevelsAndSkipsTheRest) {
  std::string s(200, '[');
  s += std::string(200, ']');
  CosParser p{view(s), 0, 0};
  auto r = cos_parse_object(p, 0);
  ASSERT_TRUE(r);
  int levels = 0;
  const CosObject* o = &*r;
  while (o && o->as_array()) {
    ++levels;
    // Follows the first element down until an empty array ends the chain.
    o = o->as_array()->empty() ? nullptr : &o->as_array()->front();
  }
  EXPECT_EQ(levels, 129);
  // The surplus closing brackets stay after the object.
  EXPECT_EQ(p.position, 200u + 129u);

  std::string d;
  // The 128 brackets use depths 0 to 127, so the dictionary sits at 128, the last one allowed, and
  // its value at 129. The error stands at 134, after 128 brackets and the six bytes of "<< /A ". A
  // dictionary passes the failure of a value on, so here the whole parse fails.
  for (int i = 0; i < 128; ++i) d += "[";
  d += "<< /A 1 >>";
  CosParser q{view(d), 0, 0};
  auto e = cos_parse_object(q, 0);
  ASSERT_FALSE(e);
  EXPECT_EQ(cos_error_display(e.error()),
            "syntax error at byte 134: the nesting limit of 128 levels of arrays and dictionaries "
            "was reached");
}

TEST(CosParser, ValueCountLimit) {
  std::string s = "[";
  // The array itself counts as a value, so 4194304 elements make one more than the limit, and the
  // last of them is refused.
  for (int i = 0; i < 4194304; ++i) s += "1 ";
  s += "]";
  CosParser p{view(s), 0, 0};
  auto r = cos_parse_object(p, 0);
  ASSERT_FALSE(r);
  EXPECT_NE(cos_error_display(r.error()).find("object too large"), std::string::npos);
}

// Covers a dictionary with and one without the index, as lookups have to give the same results
// either way.
TEST(CosDictionary, IndexedLookupsAndRemovalKeepOrder) {
  CosDictionary small, large;
  for (int i = 0; i < 10; ++i)
    cos_dict_insert(small, "K" + std::to_string(i), CosObject::integer(i));
  for (int i = 0; i < 40; ++i)
    cos_dict_insert(large, "K" + std::to_string(i), CosObject::integer(i));
  EXPECT_FALSE(small.index);
  EXPECT_TRUE(large.index);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(*cos_dict_get(small, "K" + std::to_string(i))->as_int(), i);
    EXPECT_EQ(*cos_dict_get(large, "K" + std::to_string(i))->as_int(), i);
  }
  EXPECT_TRUE(cos_dict_remove(large, "K4"));
  EXPECT_EQ(cos_dict_get(large, "K4"), nullptr);
  // Removing K4 moves the later entries down by one, so K5 now stands at position 4.
  EXPECT_EQ(large.entries[4].key, "K5");
  // K39 has moved too, so this lookup fails if the index still holds the old positions.
  EXPECT_EQ(*cos_dict_get(large, "K39")->as_int(), 39);
  // Inserting an existing key replaces its value and leaves its place in the order alone.
  cos_dict_insert(large, "K5", CosObject::integer(99));
  EXPECT_EQ(large.entries[4].key, "K5");
  EXPECT_EQ(*large.entries[4].value.as_int(), 99);
}

// For streams the expected text ends in "L" and the Length entry as stored after reading, which
// shows that a wrong length was corrected.
struct IndirectCase {
  std::string input;
  std::string expect;  // "N G show [start len]" or the error text
};

// Reads the object at offset 0, either with the buffer shared or with the stream data copied.
// Indirect lengths are not resolved and no index is given, so the linear search is used.
std::string read(const std::string& s, bool shared) {
  auto buf = std::make_shared<const CosBytes>(s.begin(), s.end());
  CosBuffer b = buf;
  auto r = cos_read_indirect_object(cos_view(*buf), shared ? &b : nullptr, 0,
                                    cos_no_length_resolver(), nullptr);
  if (!r) return cos_error_display(r.error());
  std::string out = std::to_string(r->number) + " " + std::to_string(r->generation) + " ";
  if (auto st = r->object.as_stream()) {
    out += "stream " + std::to_string(st->start) + " " + std::to_string(st->end - st->start) +
           " L" + std::to_string(*cos_dict_get(st->dictionary, "Length")->as_int());
    return out;
  }
  return out + show(r->object);
}

// The Length rows cover one that is right, one past the end of the data, one too short and one
// confirmed by "endobj" and the next header. With 5 declared, digits follow the data, so the
// search for "endstream" takes over and finds 10.
TEST(CosIndirectObject, HeadersBodiesAndStreamExtent) {
  const std::string ten = "0123456789";
  const IndirectCase cases[] = {
      {"7 0 obj\n<< /Length 10 >>\nstream\r\n" + ten + "\nendstream\nendobj",
       "7 0 stream 33 10 L10"},
      {"7 0 obj\n<< /Length 999 >>\nstream\r\n" + ten + "\nendstream\nendobj",
       "7 0 stream 34 10 L10"},
      {"7 0 obj\n<< /Length 5 >>\nstream\n" + ten + "\nendstream\nendobj", "7 0 stream 31 10 L10"},
      {"7 0 obj\n<< /Length 10 >>\nstream\n" + ten + "\nendobj\n8 0 obj", "7 0 stream 32 10 L10"},
      {"7 0 obj\n<< >>\nstream\n" + ten, "syntax error at byte 21: stream without endstream"},
      {"7 0 obj foo endobj", "7 0 null"},
      {"7 0 obj\nendobj", "syntax error at byte 8: unexpected keyword endobj"},
      {"7 x obj 1 endobj", "syntax error at byte 0: expected object header"},
      {"+ 0 obj 1 endobj", "syntax error at byte 0: expected object header"},
      {"7 0 ob 1", "syntax error at byte 4: expected 'obj'"},
      {"4294967299 70000 obj 5 endobj", "4294967295 65535 i5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.input, true), c.expect) << c.input;
    // A copied stream starts at 0 rather than at its offset in the file, so only the first eight
    // characters, such as "7 0 stre", can be compared.
    EXPECT_EQ(read(c.input, false).substr(0, 8), c.expect.substr(0, 8)) << c.input;
  }
}

// Length 99 exceeds the data, so both reads have to search. They must pass over "endstreamx",
// which is no whole keyword, and stop at the real one.
TEST(CosIndirectObject, EndstreamIndexAgreesWithTheLinearSearch) {
  const std::string s = "1 0 obj\n<< /Length 99 >>\nstream\nabc endstreamx\nendstream\nendobj\n";
  auto buf = std::make_shared<const CosBytes>(s.begin(), s.end());
  CosBuffer b = buf;
  CosEndstreamIndex index;
  auto with = cos_read_indirect_object(cos_view(*buf), &b, 0, cos_no_length_resolver(), &index);
  auto without = cos_read_indirect_object(cos_view(*buf), &b, 0, cos_no_length_resolver(), nullptr);
  ASSERT_TRUE(with && without);
  EXPECT_EQ(with->object.as_stream()->end, without->object.as_stream()->end);
  // The data is "abc endstreamx", 14 bytes, without the line break before the keyword.
  EXPECT_EQ(with->object.as_stream()->end - with->object.as_stream()->start, 14u);
}

}  // namespace
}  // namespace folaria::cos
