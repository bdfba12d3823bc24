// The value model: ordered dictionaries, reference following and its limit, typed access and the
// exact error texts callers show.
#include "pdf/loader/object.h"

#include <gtest/gtest.h>

#include "pdf/loader/parser.h"

namespace folaria::loader {
namespace {

// The view is taken by value, so the parser's advance over the text stays in here and callers
// never learn what was left unread. A failed parse is recorded without ending the test, and a
// default object stands in for the result.
LoaderObject parse(std::string_view s) {
  LoaderParseLimits limits;
  auto o = loader_parse_object(s, limits);
  EXPECT_TRUE(o.has_value()) << s;
  return o.value_or(LoaderObject());
}

// The first /A takes slot 0 and /B slot 1; the second /A writes 3 into slot 0 rather than adding a
// third entry.
TEST(LoaderDictionary, RepeatedKeyKeepsFirstPositionAndLastValue) {
  const LoaderObject o = parse("<< /A 1 /B 2 /A 3 >>");
  // This refers into the parsed object, so o has to outlive d.
  const LoaderDictionary& d = *o.as_dict();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d.entries()[0].key, "A");
  EXPECT_EQ(*d.entries()[0].value.as_int(), 3);
  EXPECT_EQ(d.entries()[1].key, "B");
}

TEST(LoaderDictionary, RemovalMovesTheLastKeyIntoPlaceAlsoWhenIndexed) {
  // The same checks run on a short and a longer dictionary, since lookup and removal must behave
  // alike at both sizes.
  for (int n : {4, 40}) {
    LoaderDictionary d;
    for (int i = 0; i < n; ++i) d.insert("K" + std::to_string(i), LoaderObject::integer(i));
    ASSERT_TRUE(d.remove("K1"));
    // With n = 4 the order K0 K1 K2 K3 becomes K0 K3 K2: the last entry fills the gap, so removal
    // does not keep the insertion order.
    EXPECT_EQ(d.entries()[1].key, "K" + std::to_string(n - 1)) << n;
    EXPECT_FALSE(d.contains("K1"));
    // Lookup must follow the entry that moved; a position remembered from before the removal would
    // now lie past the end.
    ASSERT_NE(d.find("K" + std::to_string(n - 1)), nullptr);
    EXPECT_EQ(*d.find("K" + std::to_string(n - 1))->as_int(), n - 1);
    // Inserting a key that is already present replaces its value and leaves it in slot 0, also
    // after a removal.
    d.insert("K0", LoaderObject::integer(99));
    EXPECT_EQ(d.entries()[0].key, "K0");
    EXPECT_EQ(*d.find("K0")->as_int(), 99);
  }
}

TEST(LoaderStream, CopiesOwnTheirDictionaryAndContent) {
  // A stream is held apart from its value; a copy must not share it with the original.
  LoaderDictionary d;
  d.insert("Type", LoaderObject::name("XObject"));
  const LoaderObject original = LoaderObject::stream(loader_stream_new(d, "abc"));
  LoaderObject copy = original;
  copy.as_stream()->content = "changed";
  copy.as_stream()->dictionary.insert("Extra", LoaderObject::integer(1));
  EXPECT_EQ(original.as_stream()->content, "abc");
  EXPECT_FALSE(original.as_stream()->dictionary.contains("Extra"));
  // Assignment is checked apart from copy construction, here over a value that starts as another
  // kind and must take on the stream's kind.
  LoaderObject assigned = LoaderObject::integer(0);
  assigned = original;
  EXPECT_EQ(assigned.kind(), LoaderKind::Stream);
  EXPECT_EQ(assigned.as_stream()->content, "abc");
  // Equal content alone would also hold for a shared stream; different addresses show that there
  // are two.
  EXPECT_NE(assigned.as_stream(), original.as_stream());
}

TEST(LoaderLookup, MissingKeyTextShowsReplacementCharacters) {
  LoaderDictionary empty;
  // The literal is split after \xFF because a following b would be read as one more digit of the
  // hexadecimal escape. The key is three bytes: a, 0xFF, b.
  auto r = loader_dict_get(empty, std::string_view("a\xFF"
                                                   "b",
                                                   3));
  ASSERT_FALSE(r);
  // The byte 0xFF cannot occur in UTF-8, so the text shows U+FFFD in its place, which is the three
  // bytes EF BF BD.
  EXPECT_EQ(loader_error_display(r.error()),
            "missing required dictionary key \"a\xEF\xBF\xBD"
            "b\"");
}

TEST(LoaderLookup, DereferenceChainsAndTheirLimit) {
  LoaderObjectTable t;
  t[{5, 0}] = LoaderObject::reference({6, 0});
  t[{6, 0}] = LoaderObject::integer(42);
  // Object 9 0 refers to itself, so only the limit can end the walk.
  t[{9, 0}] = LoaderObject::reference({9, 0});
  auto plain = loader_dereference(t, LoaderObject::integer(1));
  ASSERT_TRUE(plain);
  // No reference was followed, so there is no object number to report.
  EXPECT_FALSE(plain->id);
  auto two = loader_dereference(t, LoaderObject::reference({5, 0}));
  ASSERT_TRUE(two);
  EXPECT_EQ(*two->object->as_int(), 42);
  // The id is that of the object where the chain ended, 6 0, not of the 5 0 it was entered by.
  EXPECT_EQ(*two->id, (LoaderObjectId{6, 0}));
  auto self = loader_dereference(t, LoaderObject::reference({9, 0}));
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().kind, LoaderErrorKind::DereferenceLimit);
  auto missing = loader_dereference(t, LoaderObject::reference({7, 0}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(loader_error_display(missing.error()), "object ID 7 0 not found");

  // Objects 1..n each refer to the next; n + 1 holds the value.
  for (int refs : {128, 129}) {
    LoaderObjectTable chain;
    for (int i = 1; i < refs; ++i)
      chain[{static_cast<uint32_t>(i), 0}] =
          LoaderObject::reference({static_cast<uint32_t>(i + 1), 0});
    // For refs = 128, objects 1 to 127 are references and 128 holds the 7. Together with the
    // reference passed in, that makes 128 references to follow, the most that succeeds; 129 is one
    // too many.
    chain[{static_cast<uint32_t>(refs), 0}] = LoaderObject::integer(7);
    auto r = loader_dereference(chain, LoaderObject::reference({1, 0}));
    EXPECT_EQ(r.ok(), refs == 128) << refs;
    if (!r) {
      EXPECT_EQ(r.error().kind, LoaderErrorKind::DereferenceLimit);
    }
  }
}

TEST(LoaderLookup, TypedAccessNamesBothTypes) {
  LoaderObjectTable t;
  t[{3, 0}] = LoaderObject::stream(loader_stream_new({}, "abc"));
  // A stream carries a dictionary, yet asking for a dictionary does not reach into it: the kinds
  // must match.
  auto d = loader_get_dictionary(t, {3, 0});
  ASSERT_FALSE(d);
  EXPECT_EQ(loader_error_display(d.error()),
            "object has wrong type; expected type Dictionary but found type Stream");
  // An integer is accepted where a number is wanted and comes back as a float.
  EXPECT_EQ(*loader_as_number(LoaderObject::integer(3)), 3.0f);
  auto n = loader_as_number(LoaderObject::name("x"));
  ASSERT_FALSE(n);
  EXPECT_EQ(loader_error_display(n.error()),
            "object has wrong type; expected type Integer or Real but found type Name");
}

TEST(LoaderLookup, NewStreamSetsLengthInPlace) {
  LoaderObject o = parse("<< /A 1 /Length 99 /B 2 >>");
  LoaderStream s = loader_stream_new(*o.as_dict(), "0123456789");
  EXPECT_EQ(s.dictionary.entries()[1].key, "Length");
  // The 99 from the source text gives way to the size of the content, 10 bytes, while the key
  // stays in slot 1 between /A and /B.
  EXPECT_EQ(*s.dictionary.entries()[1].value.as_int(), 10);
  EXPECT_FALSE(s.start_position);
}

TEST(LoaderError, TextsThatCarryPayloads) {
  struct Case {
    LoaderError error;
    const char* text;
  };
  LoaderError cycle = LoaderError::with_id(LoaderErrorKind::ReferenceCycle, {12, 3});
  LoaderError code = LoaderError::of(LoaderErrorKind::InvalidDifferenceCode);
  code.number = -5;
  // Not every payload reaches the text: the dictionary type "Font", the I/O message and the output
  // limit 9 are all left out of what is displayed.
  const Case cases[] = {
      {LoaderError::of(LoaderErrorKind::MissingFeature, "decompression algorithms"),
       "unsupported feature: decompression algorithms"},
      {LoaderError::of(LoaderErrorKind::NumericCastFailed, "x"), "numberic type cast failed: x"},
      {cycle, "reference cycle with object ID 12 3"},
      {LoaderError::indirect(4096), "invalid indirect object at byte offset 4096"},
      {code, "invalid encoding difference code: -5"},
      {LoaderError::of(LoaderErrorKind::WrongDictionaryType, "Font"),
       "dictionary has wrong type: "},
      {LoaderError::io_error(LoaderIoKind::UnexpectedEof, "failed to fill whole buffer"),
       "IO error"},
      {LoaderError::output_limit(9), "couldn't decompress stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(loader_error_display(c.error), c.text);
}

}  // namespace
}  // namespace folaria::loader
