// Object loading: stream lengths settled directly, through references or by repair inside the
// span; object streams and their allowance; and a result that does not depend on the threads.
#include "pdf/loader/load.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "pdf/loader/reader.h"
#include "testing/cos_pdf/cos_pdf_writer.h"

namespace folaria::loader {
namespace {
using cos::testing::CosPdfWriter;
using cos::testing::zlib_compress;

// Every test that loads a whole document goes through here, so the decode limit is the same in
// each and only strictness and the thread count vary. A failure comes back as an error for the
// caller to test before using the document.
LoaderResult<LoaderDocument> read(const std::string& bytes, bool strict = false, int threads = 0) {
  LoaderReader r;
  r.buffer = bytes;
  r.strict = strict;
  r.threads = threads;
  r.decode_limit = kLoaderDecodeLimit;
  return loader_read_document(r);
}

// Looks up generation 0 only. The result points into `d`, so the document must outlive it, and a
// missing object gives nullptr.
const LoaderStream* stream_of(const LoaderDocument& d, uint32_t n) {
  auto it = d.objects.find({n, 0});
  return it == d.objects.end() ? nullptr : it->second.as_stream();
}

TEST(LoaderObjects, StreamLengths) {
  CosPdfWriter w;
  w.object(1, "<< /Type /Catalog >>");
  // The length is a reference to object 5, which comes later in the file, so it cannot be settled
  // by reading forward through this object alone.
  w.object(2, "<< /Length 5 0 R >>\nstream\nhello\nendstream");
  w.object(3, "<< >>\nstream\nno length\nendstream");
  // Longer than the file: the one "endstream" of the span settles it.
  w.object(4, "<< /Length 99999 >>\nstream\nrepaired\r\nendstream\nendobj");
  w.object(5, "5");
  w.xref_table(" /Root 1 0 R");
  auto d = read(w.bytes());
  ASSERT_TRUE(d) << loader_error_display(d.error());
  EXPECT_EQ(stream_of(*d, 2)->content, "hello");
  // No /Length: empty while loading, then cut from its start position... which has nothing to
  // measure by, so it stays empty with its start position kept.
  ASSERT_NE(stream_of(*d, 3), nullptr);
  EXPECT_EQ(stream_of(*d, 3)->content, "");
  EXPECT_TRUE(stream_of(*d, 3)->start_position);
  EXPECT_EQ(stream_of(*d, 4)->content, "repaired");
  // Repair also rewrites the dictionary: /Length turns from 99999 into 8, the size of "repaired".
  // The \r\n before "endstream" counts as the line end and not as data.
  EXPECT_EQ(*stream_of(*d, 4)->dictionary.find("Length")->as_int(), 8);
}

TEST(LoaderObjects, RepairNeedsExactlyOneCandidate) {
  CosPdfWriter w;
  w.object(1, "<< /Type /Catalog >>");
  // Both "endstream" words lie in this one object's span, so the content could be "one" or run on
  // through "two". With two candidates the length is not repaired: a lenient read drops the object
  // and keeps the rest, a strict read fails with the object's offset.
  w.object(2, "<< /Length 99999 >>\nstream\none\nendstream\nendobj\ntwo\nendstream\nendobj");
  w.xref_table(" /Root 1 0 R");
  auto lenient = read(w.bytes());
  ASSERT_TRUE(lenient);
  EXPECT_FALSE(lenient->objects.count({2, 0}));
  EXPECT_TRUE(lenient->objects.count({1, 0}));
  auto strict = read(w.bytes(), true);
  ASSERT_FALSE(strict);
  EXPECT_EQ(loader_error_display(strict.error()),
            "invalid indirect object at byte offset " + std::to_string(w.offset_of(2)));
}

// A file of the texts given, with a classic table whose rows are the offsets of `rows` (entry
// number -> index into the texts; other numbers free).
std::string file_of(const std::vector<std::string>& texts, const std::map<uint32_t, size_t>& rows) {
  std::string b = "%PDF-1.7\n";
  std::vector<size_t> at;
  // The offset is noted before the text is appended, so at[i] is where texts[i] begins.
  for (const std::string& t : texts) {
    at.push_back(b.size());
    b += t;
  }
  // The map is ordered, so its last key is the highest number. Rows for 1, 6 and 8 give a size of
  // 9, since entry 0 counts too; with no rows the table still holds entry 0.
  const uint32_t size = rows.empty() ? 1 : rows.rbegin()->first + 1;
  // Taken before the table is appended, because startxref must name the position of the word
  // "xref".
  const size_t x = b.size();
  b += "xref\n0 " + std::to_string(size) + "\n";
  for (uint32_t n = 0; n < size; ++n) {
    // A classic table row is exactly 20 bytes: 10 digits, a space, 5 digits, a space, the letter,
    // a space and the newline. The buffer has room for that and the terminating zero. Numbers
    // without a text become free rows at offset 0, and entry 0 carries generation 65535.
    char row[32];
    auto it = rows.find(n);
    std::snprintf(row, sizeof row, "%010zu %05d %c \n", it == rows.end() ? 0 : at[it->second],
                  n == 0 ? 65535 : 0, it == rows.end() ? 'f' : 'n');
    b += row;
  }
  b += "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R >>\nstartxref\n" +
       std::to_string(x) + "\n%%EOF\n";
  return b;
}

TEST(LoaderObjects, KeyedByTheirOwnHeader) {
  // Entries 6 and 8 both lead to text that calls itself "7 0 obj". The number in the object's
  // header decides the key, so nothing is stored under 6, and of the two objects numbered 7 the
  // later one stays.
  const std::string b = file_of({"1 0 obj\n<< /Type /Catalog >>\nendobj\n",
                                 "7 0 obj\n(first)\nendobj\n", "7 0 obj\n(second)\nendobj\n"},
                                {{1, 0}, {6, 1}, {8, 2}});
  auto d = read(b);
  ASSERT_TRUE(d) << loader_error_display(d.error());
  EXPECT_FALSE(d->objects.count({6, 0}));
  EXPECT_EQ(d->objects.at({7, 0}).as_string()->bytes, "second");
}

// Without `first`, /First is the header's length, so member offsets count from the first byte of
// `body`. /N is 3 whatever the header holds, so cases with fewer pairs also show that the members
// come from the header's words.
std::string objstm(uint32_t num, const std::string& header, const std::string& body,
                   const std::string& first = "") {
  const std::string content = header + body;
  return std::to_string(num) + " 0 obj\n<< /Type /ObjStm /N 3 /First " +
         (first.empty() ? std::to_string(header.size()) : first) + " /Length " +
         std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream\nendobj\n";
}

TEST(LoaderObjectStreams, Members) {
  const std::string catalog = "1 0 obj\n<< /Type /Catalog >>\nendobj\n";
  struct Case {
    const char* name;
    std::string stream;
    std::map<uint32_t, std::string> want;  // member number -> string value; others absent
  };
  // Offsets count from the body. In the first case (b) is at 5, and 9 falls on the space before
  // (c), which parsing skips. In the second, 10 and 11 share offset 0 and only 11 is kept. A
  // trailing number without an offset, a pair with a word that is not a number, and an offset of
  // 99 into three bytes each lose just their own pair. In the last case object 1 was already read
  // from the file and must remain the catalog.
  const Case cases[] = {
      {"later span of the same number wins",
       objstm(20, "10 0 11 5 10 9 ", "(a)  (b)  (c)"),
       {{10, "c"}, {11, "b"}}},
      {"two pairs at one offset: the later", objstm(20, "10 0 11 0 ", "(a)"), {{11, "a"}}},
      {"odd word count", objstm(20, "10 0 11", "(a)"), {{10, "a"}}},
      {"a gap in the header", objstm(20, "x 0 11 4 ", "(a) (b)"), {{11, "b"}}},
      {"offset past the content", objstm(20, "10 0 11 99 ", "(a)"), {{10, "a"}}},
      {"a member already read from the file", objstm(20, "1 0 11 4 ", "(a) (b)"), {{11, "b"}}},
  };
  for (const Case& c : cases) {
    auto d = read(file_of({catalog, c.stream}, {{1, 0}, {20, 1}}));
    ASSERT_TRUE(d) << c.name << ": " << loader_error_display(d.error());
    EXPECT_TRUE(d->objects.at({1, 0}).as_dict()) << c.name;
    for (uint32_t n : {10u, 11u}) {
      auto it = d->objects.find({n, 0});
      auto w = c.want.find(n);
      // Presence is compared in both directions, so a member that should have been dropped fails
      // the test just as a missing one does.
      ASSERT_EQ(it != d->objects.end(), w != c.want.end()) << c.name << " member " << n;
      if (w != c.want.end()) {
        EXPECT_EQ(it->second.as_string()->bytes, w->second) << c.name;
      }
    }
    EXPECT_TRUE(d->objects.count({20, 0})) << c.name << ": the stream itself stays";
  }
}

TEST(LoaderObjectStreams, BrokenStreamsAreRemovedUnlessStrict) {
  const std::string catalog = "1 0 obj\n<< /Type /Catalog >>\nendobj\n";
  struct Case {
    const char* name;
    std::string stream;
    std::string error;
  };
  // "10 0 " is five bytes, so the bad byte stands at index 5. In the last case /First is 7 and
  // cuts the header after two bytes of a three-byte sequence, so it is reported as incomplete and
  // the body's bytes are not read as its continuation. Messages are compared whole, spelling
  // included.
  const Case cases[] = {
      {"negative /First", objstm(20, "10 0 ", "(a)", "-1"),
       "numberic type cast failed: out of range integral type conversion attempted"},
      {"/First past the content", objstm(20, "10 0 ", "(a)", "500"), "invalid byte offset"},
      {"header not UTF-8", objstm(20, "10 0 \xFF ", "(a)"),
       "invalid object stream: invalid utf-8 sequence of 1 bytes from index 5"},
      {"header ending inside a sequence", objstm(20, "10 0 \xE2\x82", "(a)"),
       "invalid object stream: incomplete utf-8 byte sequence from index 5"},
  };
  for (const Case& c : cases) {
    const std::string b = file_of({catalog, c.stream}, {{1, 0}, {20, 1}});
    auto lenient = read(b);
    ASSERT_TRUE(lenient) << c.name;
    // The stream itself goes as well as its members, unlike a stream with merely a bad pair, which
    // stays.
    EXPECT_FALSE(lenient->objects.count({20, 0})) << c.name;
    EXPECT_FALSE(lenient->objects.count({10, 0})) << c.name;
    auto strict = read(b, true);
    ASSERT_FALSE(strict) << c.name;
    EXPECT_EQ(loader_error_display(strict.error()), c.error) << c.name;
  }
}

TEST(LoaderObjectStreams, MemberOfAnotherStreamIsNotTaken) {
  CosPdfWriter w;
  w.object(1, "<< /Type /Catalog >>");
  // Stream 19 also offers a member 10, and its header "10 0 " is the five bytes that /First
  // states.
  w.stream(19, " /Type /ObjStm /N 1 /First 5", "10 0 (in 19)");
  w.object_stream(20, {{10, "(in 20)"}});
  w.xref_stream(30, " /Root 1 0 R");
  // Rebuilt from object headers, the table lists no compressed entries.
  std::string b = w.bytes();
  // The replacement has the same nine letters' length, so no object moves; the file merely has no
  // startxref left to lead to its table.
  for (size_t at = b.find("startxref"); at != std::string::npos; at = b.find("startxref", at + 1))
    b.replace(at, 9, "startxxxx");
  auto rebuilt = read(b);
  ASSERT_TRUE(rebuilt) << loader_error_display(rebuilt.error());
  // Without the stream's table nothing says 10 belongs to 20: the first stream's member wins.
  EXPECT_EQ(rebuilt->objects.at({10, 0}).as_string()->bytes, "in 19");
  // In the unaltered file the table places 10 in stream 20, so the member in 19 is passed over
  // although that stream comes first.
  auto listed = read(w.bytes());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->objects.at({10, 0}).as_string()->bytes, "in 20");
}

TEST(LoaderObjectStreams, AllowanceRunsOutQuietly) {
  // Spans "1 ", "2 " and "[1 2 3]": a need of 12 units against an allowance of 5.
  const LoaderStream s = loader_stream_new(
      [] {
        LoaderDictionary d;
        d.insert("N", LoaderObject::integer(3));
        // The header "1 0 2 2 3 4 " is 12 bytes, which puts the members at 0, 2 and 4 of the rest.
        d.insert("First", LoaderObject::integer(12));
        return d;
      }(),
      "1 0 2 2 3 4 1 2 [1 2 3]");
  std::atomic<uint64_t> allowance{5};
  // Running out is not an error: the call succeeds with the members parsed so far. The first two
  // take one unit each and leave 3, too few for the array, which needs 4.
  auto m = loader_expand_object_stream(
      s, {}, allowance, [](uint32_t) { return true; }, 2);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].id, (LoaderObjectId{1, 0}));
  EXPECT_EQ((*m)[1].id, (LoaderObjectId{2, 0}));
  EXPECT_EQ(allowance.load(), 0u) << "the refused member used what was left";
  // With the whole need available the members are parsed in parallel and all three come back.
  std::atomic<uint64_t> plenty{100};
  auto all = loader_expand_object_stream(
      s, {}, plenty, [](uint32_t) { return true; }, 2);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  // What is charged is the six units really used, for 1, 2, the array and its three elements, not
  // the need of 12 estimated beforehand.
  EXPECT_EQ(plenty.load(), 100u - 6u);
}

// The reader's state after the cross-reference chain, without loading objects.
struct Prepared {
  std::string bytes;
  LoaderReader reader;
  // A full read by a second reader supplies the table. Only the table, its start and the offsets
  // are copied over, so `reader` has no loaded objects and each load has to parse the bytes.
  explicit Prepared(std::string b) : bytes(std::move(b)) {
    // This must use the member: `b` has already been moved from.
    reader.buffer = bytes;
    LoaderReader probe;
    probe.buffer = bytes;
    auto d = loader_read_document(probe);
    EXPECT_TRUE(d);
    // EXPECT_TRUE records a failure but goes on, so this return keeps the lines below from reading
    // a result that is not there.
    if (!d) return;
    reader.document.xref = d->xref;
    reader.document.xref_start = d->xref_start;
    // Only in-file entries have an offset of their own; members of object streams are skipped.
    // Table order need not be file order, hence the sort.
    for (const auto& [n, e] : d->xref.entries)
      if (const auto* f = std::get_if<LoaderXrefInFile>(&e)) reader.offsets.push_back(f->offset);
    std::sort(reader.offsets.begin(), reader.offsets.end());
  }
};

TEST(LoaderObjects, IndirectLengthsStopAtCyclesAndDepth) {
  // Stream 2's length is stream 3's, whose length is stream 2's.
  CosPdfWriter w;
  w.object(1, "<< /Type /Catalog >>");
  w.object(2, "<< /Length 3 0 R >>\nstream\nab\nendstream");
  w.object(3, "<< /Length 2 0 R >>\nstream\nab\nendstream");
  w.xref_table(" /Root 1 0 R");
  Prepared cycle(w.bytes());
  LoaderLoadingSet set;
  auto r = loader_load_object_during_parse(cycle.reader, 2, 0, set);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->as_stream()->content, "") << "the cycle leaves the length unsettled";
  // Holding 2 0 beforehand stands for a load of it in progress. Asked for directly, the repeated
  // id is an error, whereas the same cycle met while settling a length above still returned the
  // stream, with empty content.
  LoaderLoadingSet again{{{2, 0}}};
  auto c = loader_load_object_during_parse(cycle.reader, 2, 0, again);
  ASSERT_FALSE(c);
  EXPECT_EQ(loader_error_display(c.error()), "reference cycle with object ID 2 0");

  // At most sixteen objects are loaded for the lengths of one top-level parse.
  CosPdfWriter chain;
  chain.object(1, "<< /Type /Catalog >>");
  chain.object(18, "<< /Length 19 0 R >>\nstream\nab\nendstream");
  chain.object(19, "2");
  chain.xref_table(" /Root 1 0 R");
  Prepared deep(chain.bytes());
  // With 14 held, stream 18 is the 15th and its length object 19 the 16th, which is still allowed.
  // With 15 held, 19 would be the 17th: its load is refused, and 18 comes back with empty content
  // instead of failing.
  for (uint32_t held : {14u, 15u}) {
    LoaderLoadingSet set;
    // Numbers from 100 up only fill places; they differ from 18 and 19, so the limit is tested and
    // not the cycle check.
    for (uint32_t n = 100; n < 100 + held; ++n) set.ids.push_back({n, 0});
    auto got = loader_load_object_during_parse(deep.reader, 18, 0, set);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->as_stream()->content, held == 14 ? "ab" : "") << held;
  }
  LoaderLoadingSet full;
  // With sixteen held even the plain integer 19 is refused, and here the caller sees the error
  // itself.
  for (uint32_t n = 100; n < 116; ++n) full.ids.push_back({n, 0});
  auto limit = loader_load_object_during_parse(deep.reader, 19, 0, full);
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error().kind, LoaderErrorKind::DereferenceLimit);
}

// Every value, so that two loads compare whole.
std::string fingerprint(const LoaderObject& o) {
  switch (o.kind()) {
    case LoaderKind::Null:
      return "n";
    case LoaderKind::Boolean:
      return *o.as_bool() ? "t" : "f";
    case LoaderKind::Integer:
      return std::to_string(*o.as_int());
    case LoaderKind::Real:
      return std::to_string(*o.as_real());
    case LoaderKind::Name:
      return "/" + o.as_name()->bytes;
    case LoaderKind::String:
      return "(" + o.as_string()->bytes + ")";
    case LoaderKind::Array: {
      std::string s = "[";
      for (const auto& e : *o.as_array()) s += fingerprint(e) + " ";
      return s + "]";
    }
    case LoaderKind::Dictionary: {
      std::string s = "<<";
      // Entries are written in their stored order, so two dictionaries with the same keys in a
      // different order count as different.
      for (const auto& e : o.as_dict()->entries()) s += "/" + e.key + " " + fingerprint(e.value);
      return s + ">>";
    }
    case LoaderKind::Stream: {
      std::string s = "S<<";
      for (const auto& e : o.as_stream()->dictionary.entries())
        s += "/" + e.key + " " + fingerprint(e.value);
      return s + ">>" + o.as_stream()->content;
    }
    // References are written as numbers and not followed, so the recursion ends even where objects
    // refer to each other.
    case LoaderKind::Reference:
      return std::to_string(o.as_ref()->number) + " " + std::to_string(o.as_ref()->generation) +
             " R";
  }
  return "";
}

TEST(LoaderObjects, TwentyThousandObjectsLoadTheSameOnAnyThreadCount) {
  CosPdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  uint32_t n = 3;
  // These are objects 3 to 10002, each with a reference to the one before it.
  for (int i = 0; i < 10000; ++i, ++n)
    w.object(n, "<< /I " + std::to_string(i) + " /A [1 2.5 (s) /N " + std::to_string(n - 1) +
                    " 0 R] >>");
  // Each round uses 1001 numbers, a thousand members and then the stream itself, so the ten
  // streams end at 20012 and the cross-reference stream is 20013.
  for (int s = 0; s < 10; ++s) {
    std::vector<std::pair<uint32_t, std::string>> members;
    for (int i = 0; i < 1000; ++i, ++n) members.push_back({n, "[" + std::to_string(n) + " (m)]"});
    w.object_stream(n++, members);
  }
  w.xref_stream(n, " /Root 1 0 R");
  std::string first;
  // The run on one thread comes first and sets the text that the runs with 2 threads and with the
  // default count must equal.
  for (int threads : {1, 2, 0}) {
    auto d = read(w.bytes(), false, threads);
    ASSERT_TRUE(d) << loader_error_display(d.error());
    EXPECT_GE(d->objects.size(), 20000u);
    std::string all;
    for (const auto& [id, o] : d->objects)
      all += std::to_string(id.number) + ":" + fingerprint(o) + "\n";
    if (first.empty()) {
      first = all;
    } else {
      EXPECT_TRUE(all == first) << "threads " << threads;
    }
  }
}

// The iteration of a program without the pool: every item once whatever the counts, run inline
// or spread over threads, and a failure of one item reaches the caller after the others stop.
TEST(LoaderParallel, PlainThreadsRunEveryItemOnce) {
  for (int threads : {0, 1, 3}) {
    // Threads take 16 items at a time, so 65 and 1000 leave a last batch that is not full (1 and 8
    // items), where an index past the end or a lost item would show.
    for (size_t n : {size_t(0), size_t(1), size_t(64), size_t(65), size_t(1000)}) {
      std::vector<std::atomic<int>> runs(n);
      loader_parallel_for_threads(threads, n, [&](size_t i) { runs[i].fetch_add(1); });
      // Counting the items run exactly once catches both a skipped item and a repeated one, which
      // a plain total could let cancel out.
      const auto once = std::count_if(runs.begin(), runs.end(),
                                      [](const std::atomic<int>& r) { return r.load() == 1; });
      EXPECT_EQ(static_cast<size_t>(once), n) << "threads " << threads << ", items " << n;
    }
  }
  EXPECT_THROW(loader_parallel_for_threads(4, 1000,
                                           [](size_t i) {
                                             // An exception that leaves a std::thread's function
                                             // ends the program, so this passes only if the
                                             // failure is caught on the thread where it occurs and
                                             // thrown again in the caller.
                                             if (i == 500) throw std::bad_alloc();
                                           }),
               std::bad_alloc);
}

}  // namespace
}  // namespace folaria::loader
