/*
 * Feeds short PDF fragments to the syntax layer's readers and checks both what comes back and, in
 * many cases, where the reader stops. Most tests are tables: a row holds the text and the expected
 * outcome, and a loop builds a new PdfReader over the text and compares. Parsed strings and
 * dictionaries may point into the text they came from, so that text has to outlive the reader and
 * the result. Failures stream the input or size, which is how a failing row is found. The context
 * and RefList tests need no text and work on copies, moves and shared state directly.
 */
#include "pdf/syntax/object.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "pdf/syntax/reader.h"
#include "pdf/syntax/xref.h"

namespace folaria::syntax {
namespace {

// No document and the content flag clear: enough for parsing, and it allocates no context.
PdfObjectContext detached() { return PdfObjectContext::detached(false); }

// On a row with ok false only the failure and a reader still at 0 are checked; is_int, value and
// end are then not read.
struct NumberCase {
  std::string text;
  bool ok;
  bool is_int;
  double value;
  size_t end;  // reader position afterwards
};

TEST(Numbers, TolerantTokens) {
  // Sign rows show how far tolerance goes: "--5" is -5, but "---5" stops before the third sign and
  // gives 0 at position 2. "12-34 " gives 12 yet ends at 5, past the swallowed tail.
  // 9223372036854775808 is one over the int64 maximum and so comes back as a real, while the same
  // digits with a minus still fit an integer.
  const NumberCase cases[] = {
      {"5 ", true, true, 5, 1},
      {"-5 ", true, true, -5, 2},
      {"+5 ", true, true, 5, 2},
      {"--5 ", true, true, -5, 3},
      {"+-5 ", true, true, -5, 3},
      {"++5 ", true, true, 5, 3},
      {"---5", true, true, 0, 2},
      {"- ", true, true, 0, 1},
      {"+ ", true, true, 0, 1},
      {". ", true, true, 0, 1},
      {"-.", true, true, 0, 2},
      {"12-34 ", true, true, 12, 5},
      {"12-34x", false, false, 0, 0},
      {"1.2.3", false, false, 0, 0},
      {"12a", false, false, 0, 0},
      {"1e5", false, false, 0, 0},
      {"12/", true, true, 12, 2},
      {"3.25 ", true, false, 3.25, 4},
      {"4. ", true, false, 4, 2},
      {"x", false, false, 0, 0},
      {"99999999999999999999 ", true, false, 1e20, 20},
      {"9223372036854775808", true, false, 9223372036854775808.0, 19},
      {"-9223372036854775808", true, true, -9223372036854775808.0, 20},
      {"42", true, true, 42, 2},
      {"007 ", true, true, 7, 3},
      {"12.", true, false, 12, 3},
      {"7-", true, true, 7, 2},
      {"123456789012345678 ", true, true, 123456789012345678.0, 18},
      {"1234567890123456789)", true, true, 1234567890123456789.0, 19},
  };
  for (const auto& c : cases) {
    PdfReader r(as_bytes(c.text));
    auto n = pdf_read_number(r);
    // An ASSERT, because the checks further down dereference n.
    ASSERT_EQ(n.has_value(), c.ok) << c.text;
    if (!c.ok) {
      // A refused number must leave the reader at the start, so that a caller can try another kind
      // of token there.
      EXPECT_EQ(r.pos, 0u) << c.text;
      continue;
    }
    EXPECT_EQ(n->is_integer, c.is_int) << c.text;
    // This compares to within 4 ULPs of a double, so the 18 and 19 digit rows do not pin their
    // last digits; is_int above tells the exact form apart.
    EXPECT_DOUBLE_EQ(n->as_f64(), c.value) << c.text;
    EXPECT_EQ(r.pos, c.end) << c.text;
  }
}

TEST(Numbers, WidthConversions) {
  // The string is taken by value so that its bytes live as long as the reader; only a plain number
  // leaves the lambda.
  auto u8 = [](std::string s) {
    PdfReader r(as_bytes(s));
    return pdf_read_number_u8(r);
  };
  auto u16 = [](std::string s) {
    PdfReader r(as_bytes(s));
    return pdf_read_number_u16(r);
  };
  auto i64 = [](std::string s) {
    PdfReader r(as_bytes(s));
    return pdf_read_number_i64(r);
  };
  // A fraction is dropped, but a value outside the narrow type is refused, not clamped: u8 takes
  // 3.25 as 3 and rejects -1 and 256.
  EXPECT_EQ(u8("3.25"), 3);
  EXPECT_FALSE(u8("-1"));
  EXPECT_FALSE(u8("256"));
  EXPECT_EQ(u16("256"), 256);
  // The 64-bit read differs from the narrow ones: 1e20 is clamped to INT64_MAX and still counts as
  // a number.
  EXPECT_EQ(i64("99999999999999999999"), INT64_MAX);
  PdfReader r(as_bytes("0.1234567890123456789012 "));
  // Doubles near 0.12 lie about 1.4e-17 apart, so a tolerance of 1e-18 accepts only the one
  // nearest double: the long fraction must lose no precision.
  EXPECT_NEAR(*pdf_read_number_f64(r), 0.1234567890123456789, 1e-18);
}

// An escape is decoded into the name, so "/A#42C" is ABC and the space from "#20" does not end the
// name as a written space would. A cut or non-hex escape fails the whole name. A second slash ends
// it, which leaves "/Page" for the next read.
TEST(Names, EscapesAndText) {
  struct C {
    std::string text;
    std::optional<std::string> name;
  } cases[] = {{"/A#42C", "ABC"}, {"/A#4", std::nullopt}, {"/A#zz", std::nullopt},
               {"/ ", ""},        {"/a#20b", "a b"},      {"/Type/Page", "Type"}};
  for (const auto& c : cases) {
    PdfReader r(as_bytes(c.text));
    auto n = pdf_parse_name(r);
    ASSERT_EQ(n.has_value(), c.name.has_value()) << c.text;
    if (n) {
      EXPECT_EQ(n->text(), *c.name);
    }
  }
  // The text form of a name with a byte outside ASCII is a fixed placeholder, so two such names
  // can share one text and must not be told apart by it.
  EXPECT_EQ(pdf_name_as_str(PdfName::owned("\xff")), "{non-ascii key}");
}

TEST(Strings, LiteralAndHex) {
  struct C {
    std::string text;
    // The zero byte row builds its value by count, since a plain literal would end at that byte.
    // The row for "\18" splits its literal because "\x018" would be read as one hex escape.
    std::optional<std::string> value;
    // True when the result still points into the source. Balanced inner parentheses need no
    // rewriting, so "(a(b)c)" is borrowed; escapes, folded line ends and hex digits change the
    // bytes and force an owned copy. An odd last hex digit is padded with 0: "6" becomes 0x60.
    bool borrowed;
  } cases[] = {
      {"(a(b)c)", "a(b)c", true},
      {"(a\\)b)", "a)b", false},
      {"(a\r\nb)", "a\nb", false},
      {"(a\n\n\nb)", "a\nb", false},
      {"(a\\\nb)", "ab", false},
      {"(\\0)", std::string(1, '\0'), false},
      {"(\\101)", "A", false},
      {"(\\400)", "", false},
      {"(\\18)",
       "\x01"
       "8",
       false},
      {"(\\q)", "q", false},
      {"(abc", std::nullopt, false},
      {"<61 62 6>", "ab`", false},
      {"<7>", "\x70", false},
      {"<>", "", false},
      {"<6g>", std::nullopt, false},
  };
  for (const auto& c : cases) {
    PdfReader r(as_bytes(c.text));
    auto s = pdf_parse_string(r, detached());
    ASSERT_EQ(s.has_value(), c.value.has_value()) << c.text;
    if (!s) {
      EXPECT_EQ(r.pos, 0u);
      continue;
    }
    EXPECT_EQ(s->bytes.text(), *c.value) << c.text;
    EXPECT_EQ(!s->bytes.is_owned(), c.borrowed) << c.text;
  }
}

// Missing fields take the defaults of PdfDate. A month out of range falls back too, without
// spoiling what follows: "D:20231305" has month 13, read as 1, and still day 5. The prefix and a
// full year are required. The sign of the zone sits on the hours alone, so -05'30 is stored as -5
// and 30.
TEST(Dates, FieldsAndDefaults) {
  struct C {
    std::string text;
    std::optional<PdfDate> d;
  } cases[] = {
      {"D:2023", PdfDate{2023, 1, 1, 0, 0, 0, 0, 0}},
      {"D:20231305", PdfDate{2023, 1, 5, 0, 0, 0, 0, 0}},
      {"D:20230102030405Z", PdfDate{2023, 1, 2, 3, 4, 5, 0, 0}},
      {"D:20230102030405-05'30", PdfDate{2023, 1, 2, 3, 4, 5, -5, 30}},
      {"2023", std::nullopt},
      {"D:20", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pdf_parse_date(as_bytes(c.text)), c.d) << c.text;
}

TEST(Objects, ParseByFirstByte) {
  // The object may point into s, which lives until the end of the calling expression; the callers
  // therefore look only at the index and the position.
  auto parse = [](const std::string& s) {
    PdfReader r(as_bytes(s));
    auto o = pdf_parse_object(r, PdfObjectContext::detached(false));
    return std::make_pair(o, r.pos);
  };
  // Keywords are matched by their own letters, with no check of the byte after them: "trueX" is
  // true and ends at 4, and "nullify" is Null.
  EXPECT_EQ(parse("trueX").first->index(), kBool);
  EXPECT_EQ(parse("trueX").second, 4u);
  EXPECT_EQ(parse("nullify").first->index(), kNull);
  EXPECT_FALSE(parse("nan").first);
  // A stray "endobj" where a value should be counts as Null, and its 6 bytes are consumed.
  EXPECT_EQ(parse("endobj").first->index(), kNull);
  EXPECT_EQ(parse("endobj").second, 6u);
  // One "<" may open a hex string or a dictionary, so the data ends before the choice can be made;
  // eod has to report that, apart from the failure itself.
  PdfReader eod(as_bytes("<"));
  EXPECT_FALSE(pdf_parse_object(eod, detached()));
  EXPECT_TRUE(eod.eod);
  // A reference through the maybe-ref parser; "obj" after the numbers is not one.
  PdfReader r1(as_bytes("12 0 R"));
  auto m1 = pdf_parse_maybe_ref(r1, detached());
  ASSERT_TRUE(m1 && m1->index() == 0);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(std::get<0>(*m1), (PdfObjRef{12, 0}));
  PdfReader r2(as_bytes("12 0 obj"));
  auto m2 = pdf_parse_maybe_ref(r2, detached());
  ASSERT_TRUE(m2 && m2->index() == 1);
  // With no "R" at the end the first number stands alone as the value, here 12.
  EXPECT_EQ(std::get<PdfNumber>(std::get<1>(*m2)).i, 12);
}

// References written plainly are read at once, the rest token by token: both give the same
// reference and end in the same place, and a number that no reference can start from is told at
// once, as the token reading would tell it (the data's end not reached).
TEST(Objects, ReferencesPlainAndOtherwise) {
  struct C {
    std::string text;
    std::optional<PdfObjRef> ref;
    size_t end;  // position afterwards (the start when there is none)
    // Set where the bytes ran out while a reference was still possible: "12 " could go on to be
    // one, whereas "12R" and "100 ]" are already decided. The row with 4294967296, which is 2^32,
    // fails because the object number no longer fits 32 bits, not for lack of data.
    bool eod = false;
  } cases[] = {
      {"12 0 R", PdfObjRef{12, 0}, 6},
      {"12 0 R]", PdfObjRef{12, 0}, 6},
      {"12\n0\r\nR", PdfObjRef{12, 0}, 7},
      {"12 0\tR", PdfObjRef{12, 0}, 6},
      {"12 0 Rx", PdfObjRef{12, 0}, 6},
      {"007 0 R", PdfObjRef{7, 0}, 7},
      {"123456789 65535 R", PdfObjRef{123456789, 65535}, 17},
      {"1234567890 0 R", PdfObjRef{1234567890, 0}, 14},
      {"4294967296 0 R", std::nullopt, 0},
      {"12 % c\n0 R", PdfObjRef{12, 0}, 10},
      {"+12 0 R", PdfObjRef{12, 0}, 7},
      {"12.0 0 R", PdfObjRef{12, 0}, 8},
      {"12 0", std::nullopt, 0, true},
      {"12 0 obj", std::nullopt, 0},
      {"12 0 ", std::nullopt, 0, true},
      {"12R", std::nullopt, 0},
      {"100 /First 820", std::nullopt, 0},
      {"100 ]", std::nullopt, 0},
      {"12 0 /R", std::nullopt, 0},
      {"12 0 0 R", std::nullopt, 0},
      {"12 ", std::nullopt, 0, true},
      {"12 +0 R", PdfObjRef{12, 0}, 7},
      {"12 -0 R", PdfObjRef{12, 0}, 7},
      {"12 .0 R", PdfObjRef{12, 0}, 7},
      {"12 0 % c\nR", PdfObjRef{12, 0}, 10},
      {"12 0 % c", std::nullopt, 0, true},
  };
  for (const auto& c : cases) {
    PdfReader r(as_bytes(c.text));
    EXPECT_EQ(pdf_parse_ref(r), c.ref) << c.text;
    EXPECT_EQ(r.pos, c.end) << c.text;
    EXPECT_EQ(r.eod, c.eod) << c.text;
  }
}

TEST(Objects, NestingLimit) {
  auto nested = [](int n, char open, char close) {
    return std::string(n, open) + std::string(n, close);
  };
  // The limit is tested on both sides, 128 levels accepted and 129 refused, once for arrays and
  // once for dictionaries.
  for (auto [n, ok] : {std::pair{128, true}, std::pair{129, false}}) {
    std::string a = nested(n, '[', ']');
    PdfReader r(as_bytes(a));
    EXPECT_EQ(pdf_parse_object(r, detached()).has_value(), ok) << n;
    std::string d;
    // For n = 2 this gives "<</A <</A >>>>": the innermost key has no value, and the parse must
    // accept that for the 128 case to pass.
    for (int i = 0; i < n; ++i) d += "<</A ";
    for (int i = 0; i < n; ++i) d += ">>";
    PdfReader r2(as_bytes(d));
    EXPECT_EQ(pdf_parse_object(r2, detached()).has_value(), ok) << n;
  }
}

TEST(Headers, StrictAndLenient) {
  // The generation goes through the tolerant number reader, so 0.5 becomes 0.
  PdfReader r(as_bytes("7 0.5 obj"));
  auto h = pdf_parse_obj_header(r);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->gen, 0u);
  PdfReader bad(as_bytes("7 x obj"));
  // Both reads use the same reader, so the lenient one starts wherever the strict failure left it.
  EXPECT_FALSE(pdf_parse_obj_header(bad));
  EXPECT_FALSE(pdf_read_obj_header_lenient(bad));
  PdfReader letter(as_bytes("7 0 objX"));
  ASSERT_TRUE(pdf_parse_obj_header(letter));
  // The position is just after "obj"; the letter that follows neither fails the header nor is
  // consumed.
  EXPECT_EQ(letter.pos, 7u);
  EXPECT_EQ(pdf_version_from_name(as_bytes("1.7")), 7);
  EXPECT_EQ(pdf_version_from_name(as_bytes("2.0")), 8);
  // 255 is the answer for a version that is not recognised.
  EXPECT_EQ(pdf_version_from_name(as_bytes("1.8")), 255);
}

TEST(Dicts, KeysDuplicatesStrayAndLazyIndex) {
  PdfReader r(as_bytes("<< /A 1 /B (x) /A 2 >>"));
  auto d = pdf_parse_dict(r, detached());
  ASSERT_TRUE(d);
  EXPECT_EQ(pdf_dict_get_integer(**d, "A"), 2);
  // Keys are compared with case: "a" does not find "A".
  EXPECT_FALSE(pdf_dict_get_integer(**d, "a"));
  EXPECT_EQ(as_text((*d)->view()), "<< /A 1 /B (x) /A 2 >>");

  // The stray 5 after the value of /A is stepped over: it neither replaces that value nor hides
  // /B.
  PdfReader s(as_bytes("<< /A 1 5 /B 2 >>"));
  auto sd = pdf_parse_dict(s, detached());
  ASSERT_TRUE(sd);
  EXPECT_EQ(pdf_dict_get_integer(**sd, "A"), 1);
  EXPECT_EQ(pdf_dict_get_integer(**sd, "B"), 2);

  // Sizes about the index's inline room, its linear limit and the collected limit; with an
  // escaped key (index built lazily) or without.
  for (int n : {5, 6, 7, 12, 13, 32, 33, 200, -6, -7, -13}) {
    // The sign carries the flag: -7 means 7 keys, the second written as "/#4B1", which decodes to
    // K1.
    const bool escaped = n < 0;
    n = std::abs(n);
    std::string text = "<<";
    for (int i = 0; i < n; ++i)
      text +=
          (escaped && i == 1 ? " /#4B1 " : " /K" + std::to_string(i) + " ") + std::to_string(i * 3);
    // From 6 keys up this repeats K5, and the last value must win. With 5 keys, K0 to K4, it is a
    // new sixth key instead.
    text += " /K5 (last) >>";
    PdfReader lr(as_bytes(text));
    auto ld = pdf_parse_dict(lr, detached());
    ASSERT_TRUE(ld);
    // This has to come before the first lookup, since a lookup may build the index on demand. Up
    // to 32 generated keys without an escape, the parse itself leaves the index ready.
    EXPECT_EQ((*ld)->index_cell().ready.load(), n <= 32 && !escaped) << n;
    for (int i = 0; i < n; ++i) {
      // K5 now holds a string, so it has its own check after the loop.
      if (i == 5) continue;
      EXPECT_EQ(pdf_dict_get_integer(**ld, "K" + std::to_string(i)), i * 3) << n;
    }
    EXPECT_EQ(pdf_dict_get_string(**ld, "K5")->bytes.text(), "last");
  }
  PdfReader bad(as_bytes("<< /A#zz 1 >>"));
  EXPECT_FALSE(pdf_parse_dict(bad, detached()));
  PdfReader inl(as_bytes("/W 2 5 ID"));
  // The inline form is stricter: a stray value like the one tolerated between "<<" and ">>" fails
  // the whole dictionary here.
  EXPECT_FALSE(pdf_parse_dict(inl, content_operand_context(), true));
}

// A detached context of either kind carries its flag through copies and changes, never counts as
// a document's context, and a private context made from it leaves the fixed one as it was.
TEST(Contexts, DetachedFlagsThroughCopiesAndChanges) {
  for (bool content : {false, true}) {
    PdfObjectContext c = PdfObjectContext::detached(content);
    PdfObjectContext copy = c;
    for (const PdfObjectContext* x : {&c, &copy}) {
      EXPECT_EQ(x->content(), content);
      EXPECT_FALSE(x->is_shared());
      EXPECT_FALSE(x->in_objstm());
      EXPECT_EQ(x->get(), nullptr);
      EXPECT_EQ(x->doc(), nullptr);
      EXPECT_EQ(x->doc_handle(), nullptr);
    }
    // On a detached context this only swaps the pointer between null and the fixed content
    // context, so c cannot change with it.
    copy.set_content(!content);
    EXPECT_EQ(copy.content(), !content);
    EXPECT_EQ(c.content(), content);
    EXPECT_FALSE(copy.is_shared());
    PdfObjectContext own = c;
    // A detached pointer has a use count of 0, which is not 1, so make_private() always allocates
    // here: a copy of the fixed context when content is set, a new default one otherwise.
    PdfParseContext& p = own.make_private();
    EXPECT_EQ(p.content, content);
    p.content = !content;
    p.current = PdfObjRef{4, 0};
    EXPECT_TRUE(own.is_shared());
    EXPECT_EQ(own.content(), !content);
    // If make_private() had handed out the fixed context itself, the writes through p would show
    // up here in newly made detached contexts.
    EXPECT_EQ(PdfObjectContext::detached(content).content(), content);
    EXPECT_EQ(PdfObjectContext::detached(content).get(), nullptr);
    EXPECT_EQ(content_operand_context().content(), true);
  }
  // A dictionary parsed under a content context reads its values as content.
  PdfReader r(as_bytes("<< /A [1 2] /B 3 >>"));
  auto d = pdf_parse_dict(r, content_operand_context());
  ASSERT_TRUE(d);
  EXPECT_TRUE((*d)->ctx.content());
  auto a = pdf_dict_get_array(**d, "A");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ctx.content());
}

// Dictionaries past 64 KiB, whose offsets no longer fit the short form of the key index: keys on
// both sides of the boundary, within the index's inline room and beyond it, a repeated key whose
// last value lies beyond it, many keys (the hashed index) and an escaped key (the lazy build) all
// find their values.
TEST(Dicts, KeysPastSixtyFourKiB) {
  // With 70000 bytes in between, /A and /P start within the first dozen bytes while the K keys lie
  // past offset 65535, too far for a 16-bit entry.
  const std::string pad = "(" + std::string(70000, 'x') + ")";
  const struct {
    const char* label;
    // Counts the K keys only; /A and /P come on top, so 3 means 5 distinct keys.
    int keys;
    bool escaped;
  } cases[] = {{"few", 3, false},
               {"inline room", 6, false},
               {"past inline room", 20, false},
               {"many", 40, false},
               {"escaped", 5, true}};
  for (const auto& c : cases) {
    std::string text = "<< /A 1 /P " + pad;
    for (int i = 0; i < c.keys; ++i)
      text += (c.escaped && i == 1 ? " /#4B1 " : " /K" + std::to_string(i) + " ") +
              std::to_string(i * 3);
    text += " /A 2 >>";
    PdfReader r(as_bytes(text));
    auto d = pdf_parse_dict(r, detached());
    ASSERT_TRUE(d) << c.label;
    // The value offset of /A moves from 6 to beyond 70000, so its index entry has to give up the
    // short form as it is updated.
    EXPECT_EQ(pdf_dict_get_integer(**d, "A"), 2) << c.label;
    EXPECT_EQ(pdf_dict_get_string(**d, "P")->bytes.size(), 70000u) << c.label;
    for (int i = 0; i < c.keys; ++i)
      EXPECT_EQ(pdf_dict_get_integer(**d, "K" + std::to_string(i)), i * 3) << c.label << " " << i;
    EXPECT_FALSE(pdf_dict_get_integer(**d, "K" + std::to_string(c.keys))) << c.label;
    // The repeated /A is listed once, hence the K keys plus two.
    EXPECT_EQ((*d)->keys().size(), static_cast<size_t>(c.keys + 2)) << c.label;
  }
}

// The identities a resolution chain has met, across the list's inline room and beyond it; a copy
// taken at any length keeps its own list.
TEST(RefLists, MembershipAcrossInlineRoomAndCopies) {
  RefList list;
  std::vector<RefList> copies;
  for (uint32_t i = 0; i < 12; ++i) {
    // Copied before the push, so copies[n] holds exactly n refs: copies[3] is the last one held
    // inline and copies[4] the first on the heap.
    copies.push_back(list);
    list.push(PdfObjRef{i + 1, i % 2});
  }
  ASSERT_EQ(list.size(), 12u);
  for (uint32_t i = 0; i < 12; ++i) {
    EXPECT_EQ(list[i], (PdfObjRef{i + 1, i % 2}));
    EXPECT_TRUE(list.contains(PdfObjRef{i + 1, i % 2}));
    // Same object number, other generation: both parts of the identity must take part in the
    // comparison.
    EXPECT_FALSE(list.contains(PdfObjRef{i + 1, 1 - i % 2}));
  }
  for (uint32_t n = 0; n < copies.size(); ++n) {
    EXPECT_EQ(copies[n].size(), n);
    for (uint32_t i = 0; i < 12; ++i)
      EXPECT_EQ(copies[n].contains(PdfObjRef{i + 1, i % 2}), i < n) << n << " " << i;
  }
  RefList assigned;
  assigned.push(PdfObjRef{99, 0});
  // Replaces a short inline list by one on the heap; the old ref 99 must be gone afterwards.
  assigned = copies[7];
  // Pushed to the source after the assignment: a heap list shared between the two would make 50
  // appear in assigned.
  copies[7].push(PdfObjRef{50, 0});
  EXPECT_EQ(assigned.size(), 7u);
  EXPECT_FALSE(assigned.contains(PdfObjRef{99, 0}));
  EXPECT_FALSE(assigned.contains(PdfObjRef{50, 0}));
}

// Moves between lists held inline and on the heap, either way round, keep the moved list whole
// and leave its source empty and usable.
TEST(RefLists, MovesAcrossInlineRoomAndHeap) {
  auto make = [](uint32_t n) {
    // Numbers start at 10 so that the ref {1, 1} pushed later cannot match one of these.
    RefList l;
    for (uint32_t i = 0; i < n; ++i) l.push(PdfObjRef{i + 10, 0});
    return l;
  };
  // 3 fills the inline room and 4 is the first size on the heap, so the pairs cover inline and
  // heap on either side.
  for (uint32_t from : {0u, 2u, 3u, 4u, 9u}) {
    for (uint32_t to : {0u, 3u, 5u}) {
      RefList src = make(from);
      RefList dst = make(to);
      dst = std::move(src);
      ASSERT_EQ(dst.size(), from) << from << " " << to;
      for (uint32_t i = 0; i < from; ++i) EXPECT_EQ(dst[i], (PdfObjRef{i + 10, 0}));
      // Reading src after the move is intended: RefList sets the source's count to 0, which makes
      // it an empty inline list again, even if it was on the heap.
      EXPECT_EQ(src.size(), 0u);
      src.push(PdfObjRef{1, 1});
      EXPECT_TRUE(src.contains(PdfObjRef{1, 1}));
      RefList built(std::move(dst));
      EXPECT_EQ(built.size(), from);
      EXPECT_EQ(built.contains(PdfObjRef{10, 0}), from > 0);
      // {1, 1} went into src after its contents had left; finding it here would mean that the two
      // lists still shared storage.
      EXPECT_FALSE(built.contains(PdfObjRef{1, 1}));
    }
  }
}

// Matches may overlap, so "aa" is last found in "aaaa" at 2. An empty needle matches at the end of
// the text, and a needle longer than the text gives npos.
TEST(ByteSearch, LastOccurrence) {
  const size_t npos = std::string_view::npos;
  struct Case {
    std::string_view hay, needle;
    size_t at;
  } cases[] = {
      {"startxref 1 startxref 2", "startxref", 12},
      {"abcabc", "bc", 4},
      {"aaaa", "aa", 2},
      {"xref", "startxref", npos},
      {"abc", "", 3},
      {"", "a", npos},
      {"sstartxre", "startxref", npos},
      {"abc", "a", 0},
  };
  for (const Case& c : cases) {
    ByteView hay(reinterpret_cast<const uint8_t*>(c.hay.data()), c.hay.size());
    EXPECT_EQ(rfind_bytes(hay, c.needle), c.at) << c.hay << " / " << c.needle;
  }
}

// Each axis is put in order by itself: 0.5 and -792 swap while 0 and 612 stay. Numbers after the
// fourth are ignored, but fewer than four, a value that is not a number or a missing "]" gives no
// box. 16777217 is 2^24 + 1, which a float cannot hold, so 16777216 is expected.
TEST(Rects, NormalisedAndIncomplete) {
  struct C {
    std::string text;
    std::optional<PdfRect> rect;
  } cases[] = {{"[0 0 612 792]", PdfRect{0, 0, 612, 792}},
               {"[612 792 0 0]", PdfRect{0, 0, 612, 792}},
               {"[0 0 612]", std::nullopt},
               {"[0 0 612 792 5]", PdfRect{0, 0, 612, 792}},
               {"[ 0 % a comment\n 0.5 612 -792 ]", PdfRect{0, -792, 612, 0.5}},
               {"[0 0 /W 792]", std::nullopt},
               {"[0 0 612 (792)]", std::nullopt},
               {"[ -10 -20\t30\r\n40 ] 7", PdfRect{-10, -20, 30, 40}},
               {"[-0 0 1 1]", PdfRect{0, 0, 1, 1}},
               {"[+1 0 612 792]", PdfRect{1, 0, 612, 792}},
               {"[0 0 1234567 16777217]", PdfRect{0, 0, 1234567, 16777216}},
               {"[0 0 612 792", std::nullopt},
               {"[0 0 612 792 % a comment\n]", PdfRect{0, 0, 612, 792}}};
  for (const auto& c : cases) {
    PdfReader r(as_bytes(c.text));
    EXPECT_EQ(pdf_parse_rect(r, detached()), c.rect) << c.text;
    // A box read ends after its "]".
    if (c.rect) {
      // The search for the first "]" is enough because no row with a box has one earlier, in a
      // comment for example. The row with five numbers shows that the extra one is consumed as
      // well.
      EXPECT_EQ(r.pos, c.text.find(']') + 1) << c.text;
    }
  }
}

// Skipping steps over the plain tokens of arrays (integers, "R", white space) at once and over
// everything else token by token: the outcome and where it ends must not depend on which.
TEST(Skips, ArraysAndReferencesEndWhereTheirTokensDo) {
  struct C {
    // The long rows pass their length because one of them contains a zero byte, at which a string
    // built from the bare literal would be cut short. A changed row needs its length changed too.
    std::string text;
    bool ok;
    size_t end;  // position after a skip that succeeds
  } cases[] = {
      {"[1 0 R 2 0 R]", true, 13},
      {"[1 0 R 2 0 R] 3", true, 13},
      {"[12R]", false, 0},
      {"[5.0 1]", true, 7},
      {"[12-3 4]", true, 8},
      {"[1 % 2 ]\n 3]", true, 12},
      {"[12(a)R]", true, 8},
      {"[R5 Rx 1]", true, 9},
      {"[1 nul]", false, 0},
      {"[1 2", false, 0},
      {"[1 0 R", false, 0},
      {"[1 0 R ", false, 0},
      {"[[1 2] 3 [4]]", true, 13},
      {"<< /A 5 0 R /B [1 0 R] /C 7 >>", true, 30},
      {"<< /A 5\n0\nR >>", true, 14},
      {"<< /A 5 0R >>", false, 0},
      {"<< /A 5 0 Rx >>", true, 15},
      // Arrays long enough to be stepped over 16 bytes at a time, with windows that end inside
      // tokens and a "]" in strings, comments, hex strings and escaped names.
      {std::string("[1 0 R 2 0 R 3 0 R 4 0 R 5 0 R 6 0 R]", 37), true, 37},
      {std::string("[10 0 R 11 0 R 12 0 R (a]b\\)]) 13 0 R] 9", 40), true, 38},
      {std::string("[10 0 R 11 0 R 12 0 R % ] in a comment\n13 0 R]", 46), true, 46},
      {std::string("[10 0 R 11 0 R 12 0 R [13 0 R] 14 0 R]", 38), true, 38},
      {std::string("[10 0 R 11 0 R 12 0 R 13R 14 0 R]", 33), false, 0},
      {std::string("[10 0 R 11 0 R 12 0 R 123456789012345678901234 0 R]", 51), true, 51},
      {std::string("[10 0 R\t11 0 R\f12 0 R\r\n13 0 R\0 14 0 R]", 38), true, 38},
      {std::string("[10 0 R 11 0 R 12 0 Rx 13 0 R]", 30), true, 30},
      {std::string("[10 0 R 11 0 R 12 0 R 4.5 -6 +7 13 0 R]", 39), true, 39},
      {std::string("[10 0 R 11 0 R 12 0 R 13 0 R 14 0 R", 35), false, 0},
      {std::string("[10 0 R 11 0 R 12 0 R <4142> 13 0 R]", 36), true, 36},
      {std::string("[10 0 R 11 0 R 12 0 R /N#5d 13 0 R]", 35), true, 35},
      {std::string("[10 0 R 11 0 R 12 0 R 13 0 R)", 29), false, 0},
      {std::string("[10 0 R 11 0 R 1]", 17), true, 17},
      {std::string("[10 0 R 11 0 R 2] 0 R 0 R 0 R", 29), true, 17},
      {std::string("[10 0 R 11 0 R 12 0 R 13 0 R] 14 0 R]", 37), true, 29},
      {std::string("[10 0 R 11 0 R 12.5 0 R 13 0 R]", 31), true, 31},
      {std::string(
           "[10 0 R 11 0 R 12 0 R 13 0 R 14 0 R 15 0 R 16 0 R 17 0 R 18 0 R 19 0 R 20 0 R 21 0 R]",
           85),
       true, 85},
      {std::string("[1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20]", 52), true, 52},
  };
  for (const auto& c : cases) {
    PdfReader r(as_bytes(c.text));
    EXPECT_EQ(skip_value(r, false), c.ok) << c.text;
    // Where a failed skip leaves the reader is left open, so end is 0 in those rows and not
    // compared.
    if (c.ok) {
      EXPECT_EQ(r.pos, c.end) << c.text;
    }
  }
  // A reference alone, written plainly or not.
  for (auto [text, end] : {std::pair<std::string, size_t>{"5 0 R", 5},
                           {"5 0R", 1},
                           {"5 0 Rx", 5},
                           {"5 % c\n0 R", 9},
                           {"5 0", 1}}) {
    PdfReader r(as_bytes(text));
    // A text that is no reference still starts with a number, so the skip succeeds and steps over
    // that alone: "5 0R" and "5 0" end at 1, just after the 5.
    EXPECT_TRUE(skip_value(r, false)) << text;
    EXPECT_EQ(r.pos, end) << text;
  }
}

}  // namespace
}  // namespace folaria::syntax
