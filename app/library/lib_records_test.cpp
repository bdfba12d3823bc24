/*
 * Feeds literal JSON texts to the strict whole-body parsers and checks both the decoded fields and
 * the refusals. Accepted and refused bodies are kept apart, the refused ones as tables pairing a
 * text with its full message. Messages are compared whole, so a changed wording or a column that
 * shifts by one fails here. The tests share no state and need neither the database nor the
 * network.
 */
#include "app/library/lib_records.h"

#include <gtest/gtest.h>

namespace orvanta::library {
namespace {

TEST(LibDelta, DefaultsNullListsAndTheRecordsArrayForms) {
  // Lists that are absent from the object come out empty, not as a fault.
  auto d = parse_lib_delta(R"({"cursor":"c1"})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->cursor, "c1");
  EXPECT_TRUE(d->has_cursor);
  EXPECT_FALSE(d->full);
  EXPECT_TRUE(d->modules.empty() && d->documents.empty() && d->deleted.empty());

  // White space around the value is accepted. An absent cursor reads as "" and has_cursor stays
  // false, which tells it apart from a cursor that was sent.
  auto e = parse_lib_delta(" {} ");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->cursor, "");
  EXPECT_FALSE(e->has_cursor);

  // Unknown keys may repeat, and so may keys inside their values: "x" appears twice here without
  // the duplicate fault that a known field would raise.
  auto f = parse_lib_delta(R"({
    "modules": null, "x": {"dup":1,"dup":2}, "x": 3,
    "documents": [["d1"], {"id":"d2","replacesId":123,"sizeBytes":10,"materialPos":4}],
    "podcasts": [{}, []],
    "cardProgress": [{"cardId":"c","setId":"s","mastered":true,"easeFactor":3,"fsrs":{"b":1,"a":2}}],
    "deleted": [["module","m1"], {"kind":"course","id":"7"}],
    "quizScores": [["s1","m1",87,1700000000000]],
    "full": true})");
  ASSERT_TRUE(f) << f.error();
  EXPECT_TRUE(f->full);
  EXPECT_TRUE(f->modules.empty());
  // A record may be an array of its fields in order. ["d1"] gives just the id and the remaining
  // fields take their defaults, while the empty array is refused in the next test.
  ASSERT_EQ(f->documents.size(), 2u);
  EXPECT_EQ(f->documents[0].id, "d1");
  EXPECT_EQ(f->documents[0].material_pos, 0);
  EXPECT_FALSE(f->documents[0].mime);
  // A number sent for replacesId is kept as its text, so 123 becomes "123".
  EXPECT_EQ(f->documents[1].replaces_id, "123");
  EXPECT_EQ(f->documents[1].size_bytes, 10);
  EXPECT_EQ(f->documents[1].material_pos, 4);
  // Both {} and [] count as podcasts, so that record has no required field.
  EXPECT_EQ(f->podcasts.size(), 2u);
  ASSERT_EQ(f->card_progress.size(), 1u);
  EXPECT_DOUBLE_EQ(f->card_progress[0].ease_factor, 3.0);
  // The fsrs object is written back with its keys sorted: b before a in the body, a before b in
  // the text.
  EXPECT_EQ(json_compact_text(*f->card_progress[0].fsrs), R"({"a":2,"b":1})");
  ASSERT_EQ(f->deleted.size(), 2u);
  EXPECT_EQ(f->deleted[0].kind, "module");
  EXPECT_EQ(f->deleted[0].id, "m1");
  ASSERT_EQ(f->quiz_scores.size(), 1u);
  EXPECT_EQ(f->quiz_scores[0].best_pct, 87);
  // This value does not fit in 32 bits, so it also checks the width of the field.
  EXPECT_EQ(f->quiz_scores[0].attempted_at, 1700000000000);
}

TEST(LibDelta, RefusalsAndWhereTheyAreReported) {
  // The column is normally the last character read. In {"cursor":null} the null fills columns 11
  // to 14, so 14 is reported. A repeated cursor is refused at the colon after its second key,
  // column 23, before its value is read.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[]", "invalid type: sequence, expected struct LibDelta at line 1 column 2"},
      {"null", "invalid type: null, expected struct LibDelta at line 1 column 4"},
      {R"("x")", "invalid type: string \"x\", expected struct LibDelta at line 1 column 3"},
      {R"({"cursor":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"full":null})", "invalid type: null, expected a boolean at line 1 column 12"},
      {R"({"full":1})", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {R"({"cursor":"a","cursor":"b"})", "duplicate field `cursor` at line 1 column 23"},
      // Lists are read after the object closes and reported there.
      {R"({"modules":[{"id":"m"}],  "cursor":"c"})",
       "missing field `courseId` at line 1 column 39"},
      {R"({"modules":[],"modules":[]})", "duplicate field `modules` at line 1 column 27"},
      // A bad cursor is met before the lists are looked at.
      {R"({"modules":[{"id":"m"}],"cursor":5})",
       "invalid type: integer `5`, expected a string at line 1 column 34"},
      {R"({"deleted":[5]})",
       "invalid type: integer `5`, expected struct Tombstone at line 1 column 13"},
      {R"({"deleted":[["module"]]})",
       "invalid length 1, expected struct Tombstone with 2 elements at line 1 column 22"},
      {R"({"documents":[[]]})",
       "invalid length 0, expected struct LibDoc with 17 elements at line 1 column 18"},
      {R"({"modules":[{"id":"m","courseId":"c","title":"t","position":2.0}]})",
       "invalid type: floating point `2.0`, expected i64 at line 1 column 66"},
      {R"({"modules":[{"id":"m","courseId":"c","title":"t","position":"2"}]})",
       "invalid type: string \"2\", expected i64 at line 1 column 66"},
      {R"({"quizScores":[{"setId":"s","bestPct":87.5}]})",
       "invalid type: floating point `87.5`, expected i64 at line 1 column 45"},
      {R"({"cardProgress":[{"cardId":"c","setId":"s","mastered":1}]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 58"},
      {R"({"documents":[{"id":"d","sizeBytes":9223372036854775808}]})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 58"},
      {R"({"cursor":"c"} x)", "trailing characters at line 1 column 16"},
      {R"({"x":[1,}, "cursor":"c"})", "expected value at line 1 column 9"},
  };
  // The last rows show that bad syntax under an unknown key still refuses the body, and that text
  // after the closing brace is a fault of its own.
  for (const auto& c : cases) {
    auto r = parse_lib_delta(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(Snapshot, CoursesTermsAndTheirForms) {
  // An empty terms expects the list to be absent, while 0 expects it present and empty. A null
  // "terms" therefore differs from a missing one, and a null element still counts as one term.
  struct Case {
    const char* text;
    std::size_t courses;
    std::optional<std::size_t> terms;
  } cases[] = {
      {"[]", 0, std::nullopt},
      {"{}", 0, std::nullopt},
      {R"({"courses":null,"terms":null})", 0, 0},
      {R"({"terms":[null]})", 0, 1},
      {R"({"courses":[{"id":"1","title":"A","credits":3,"termId":42,"meetings":{"b":1,"a":0}},
                      ["2",null,"B"]],"terms":[{"id":"t"}]})",
       2, 1},
  };
  for (const auto& c : cases) {
    auto s = parse_snapshot(c.text);
    ASSERT_TRUE(s) << c.text << ": " << s.error();
    EXPECT_EQ(s->courses.size(), c.courses) << c.text;
    EXPECT_EQ(s->terms.has_value(), c.terms.has_value()) << c.text;
    // The sizes are compared just when both sides hold a list, since the check above does not stop
    // the test on a mismatch.
    if (c.terms && s->terms) {
      EXPECT_EQ(s->terms->size(), *c.terms) << c.text;
    }
  }
  // An integer is accepted for the fractional credits, and a numeric termId becomes text.
  auto s = parse_snapshot(R"({"courses":[{"id":"1","title":"A","credits":3,"termId":42}]})");
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(*s->courses[0].credits, 3.0);
  EXPECT_EQ(s->courses[0].term_id, "42");

  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"null", "invalid type: null, expected struct Snapshot at line 1 column 4"},
      {R"({"courses":[{"id":"1"}]})", "missing field `title` at line 1 column 22"},
      {R"({"courses":[{"id":"1","title":"A","year":2024.0}]})",
       "invalid type: floating point `2024.0`, expected i64 at line 1 column 47"},
      {R"({"courses":[{"id":"1","title":"A","id":"2"}]})",
       "duplicate field `id` at line 1 column 39"},
  };
  // Course faults are reported where they occur, not at the end of the body as for the delta's
  // lists: the missing title is noticed at column 22, the brace that closes the course, although
  // the body runs to column 24.
  for (const auto& b : bad) {
    auto r = parse_snapshot(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.error) << b.text;
  }
}

}  // namespace
}  // namespace orvanta::library
