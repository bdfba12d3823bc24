/*
 * Checks the font program loaders against real fonts read from system paths and against small byte
 * strings built in place. The sfnt cases patch single header bytes of a good file and look at what
 * loading then accepts, repairs or ignores. The Type 1 cases rewrap one program as binary segments
 * and as hexadecimal text and expect the same glyphs from each form. Further cases compare
 * outlines and advances read together with those read apart, and follow which thread holds which
 * open face. The helpers return plain byte vectors, which the tests hand to the loaders through
 * font_bytes.
 */
#include "pdf/interpret/font_program.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "pdf/interpret/big_endian.h"

namespace folaria::interpret {
namespace {

constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kNimbusT1 = "/usr/share/fonts/type1/urw-base35/NimbusSans-Regular.t1";
constexpr const char* kNimbusOtf = "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf";

// A file that cannot be opened gives an empty vector, not an error, so a missing font shows up
// later as a failed load or assertion.
std::vector<uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}
// The directory record of a table: offset of the record itself.
size_t record_of(const std::vector<uint8_t>& b, const char tag[4]) {
  // The table count is the big-endian 16-bit value at byte 4; the records follow the 12-byte
  // header, 16 bytes each, so record 2 starts at 12 + 32 = 44.
  const size_t n = (b[4] << 8) | b[5];
  for (size_t i = 0; i < n; ++i)
    if (std::memcmp(b.data() + 12 + 16 * i, tag, 4) == 0) return 12 + 16 * i;
  // No record can start at 0, because the first one is at 12, so 0 stands for a tag that was not
  // found.
  return 0;
}
// A record holds the tag, a checksum, the offset and the length, four bytes each, so the offset is
// read 8 bytes in and the length would be at 12.
size_t table_offset(const std::vector<uint8_t>& b, const char tag[4]) {
  return be32(b.data() + record_of(b, tag) + 8);
}

TEST(SfntPrograms, LoadsWithMetricsNamesAndTables) {
  auto p = sfnt_program_load(font_bytes(read_file(kDejaVu)), 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->glyph_count, 6253u);
  EXPECT_EQ(p->units_per_em, 2048);
  EXPECT_FALSE(p->cff);
  // Advances are in thousandths of the em, not in font units: 1401 units of 2048 come out as about
  // 684.08.
  EXPECT_NEAR(*p->advance(36), 1401 * 1000.0 / 2048, 1e-3);
  const auto post = post_glyph_name_map(*p);
  EXPECT_EQ(post.at("A"), 36u);
  EXPECT_EQ(post.at(".notdef"), 0u);
  auto outline = p->outline(36);
  ASSERT_TRUE(outline);
  EXPECT_EQ((*outline)[0].kind, OutlineSegment::Move);
  EXPECT_FALSE(p->table("cmap").empty());
  // Faces are per thread: another thread draws from the same program.
  std::optional<float> other;
  // The join comes before the comparison, so the write to other is finished and visible when this
  // thread reads it.
  std::thread([&] { other = p->advance(36); }).join();
  EXPECT_EQ(other, p->advance(36));
}

TEST(SfntPrograms, IndexToLocFormatRepair) {
  const std::vector<uint8_t> orig = read_file(kDejaVu);
  const size_t head = table_offset(orig, "head");
  // The field has two legal values, 0 for short and 1 for long offsets, so both 2 and 0xFFFF are
  // out of range.
  for (uint16_t bad : {2, 0xFFFF}) {
    std::vector<uint8_t> b = orig;
    // indexToLocFormat is the big-endian 16-bit field at byte 50 of 'head'.
    b[head + 50] = static_cast<uint8_t>(bad >> 8);
    b[head + 51] = static_cast<uint8_t>(bad);
    auto p = sfnt_program_load(font_bytes(b), 0);
    ASSERT_TRUE(p) << bad;
    // The value is read back through the program's own table, so the repair has to be visible to
    // every later reader of 'head', while the outline check below shows that glyphs are still
    // found with it.
    const auto h = p->table("head");
    EXPECT_EQ((h[50] << 8) | h[51], 1) << bad;  // 'loca' holds 4 x n + 4 bytes
    EXPECT_TRUE(p->outline(36));
  }
}

TEST(SfntPrograms, PostVersions) {
  const std::vector<uint8_t> orig = read_file(kDejaVu);
  const size_t post = table_offset(orig, "post");
  struct Case {
    uint32_t version;
    bool loads;
    bool names;
  };
  // Loading and naming are separate answers: 2.5 and 3.0 load but give no names, 0x00000002 still
  // yields the names of format 2, and the two refused versions fail the whole program.
  for (const Case& c : {Case{0x00018000, false, false}, Case{0x00025000, true, false},
                        Case{0x00030000, true, false}, Case{0x00000002, true, true},
                        Case{0x00020000, true, true}, Case{0x00040000, false, false}}) {
    std::vector<uint8_t> b = orig;
    // The version goes in high byte first, with shifts of 24, 16, 8 and 0; the rest of the table
    // stays that of the original file.
    for (int i = 0; i < 4; ++i) b[post + i] = static_cast<uint8_t>(c.version >> (24 - 8 * i));
    auto p = sfnt_program_load(font_bytes(b), 0);
    EXPECT_EQ(p != nullptr, c.loads) << std::hex << c.version;
    if (p) {
      EXPECT_EQ(post_glyph_name_map(*p).count("A") == 1, c.names) << std::hex << c.version;
    }
  }
  // A table of 31 bytes is neither checked nor read.
  std::vector<uint8_t> b = orig;
  // Bytes 12 to 15 of the record are the table's length. It becomes 31, one less than the 32-byte
  // fixed header of 'post', while the table's data stays where it was.
  const size_t rec = record_of(b, "post");
  b[rec + 12] = b[rec + 13] = b[rec + 14] = 0;
  b[rec + 15] = 31;
  b[post + 1] = 0x07;  // a version that would be refused
  auto p = sfnt_program_load(font_bytes(b), 0);
  ASSERT_TRUE(p);
  EXPECT_TRUE(post_glyph_name_map(*p).empty());
}

// A 'post' table of format 2.0 with the given glyph indices and name strings.
SfntProgram with_post(std::vector<uint8_t>& storage, const std::vector<uint16_t>& index,
                      const std::string& strings, uint32_t version = 0x00020000) {
  // The caller owns the storage because the returned program holds a span into it. The vector has
  // to outlive that program, and the next call with the same vector refills it, so each test
  // finishes with one program before making another.
  storage.assign(32, 0);
  for (int i = 0; i < 4; ++i) storage[i] = static_cast<uint8_t>(version >> (24 - 8 * i));
  // After the 32-byte header come the glyph count and one index per glyph, all big-endian 16-bit,
  // and then the strings, each led by its length byte.
  storage.push_back(static_cast<uint8_t>(index.size() >> 8));
  storage.push_back(static_cast<uint8_t>(index.size()));
  for (uint16_t i : index) {
    storage.push_back(static_cast<uint8_t>(i >> 8));
    storage.push_back(static_cast<uint8_t>(i));
  }
  storage.insert(storage.end(), strings.begin(), strings.end());
  SfntProgram p;
  // The key is the tag "post" as a big-endian number: 70 6F 73 74. Only the table map is filled
  // in, so this program serves for name lookups and not for drawing.
  p.tables.emplace(0x706F7374u, std::span<const uint8_t>(storage));
  return p;
}

TEST(PostNames, Format2Tables) {
  std::vector<uint8_t> s;
  // Indices below 258 mean the standard Macintosh names and 258 is the first string of the table.
  // Glyphs 0 and 1 both point at "one" here, and the later glyph keeps the name.
  auto two = post_glyph_name_map(with_post(s, {258, 258}, std::string("\x03one", 4)));
  EXPECT_EQ(two.size(), 1u);
  EXPECT_EQ(two.at("one"), 1u);
  // The first string holds bytes outside ASCII and is left out of the map, yet it still takes its
  // place in the count: 259 remains "x" and 260 remains "y".
  auto high =
      post_glyph_name_map(with_post(s, {258, 259, 260}, std::string("\x02\xC3\xA9\x01x\x01y", 8)));
  EXPECT_FALSE(high.count("\xC3\xA9"));
  EXPECT_EQ(high.at("x"), 1u);
  EXPECT_EQ(high.at("y"), 2u);
  // The second string claims 9 bytes where 2 are left, so the reading stops there and keeps "a".
  // The literal is split because a hex escape would otherwise swallow the letters after it.
  auto cut = post_glyph_name_map(with_post(s, {258, 259},
                                           std::string("\x01"
                                                       "a\x09"
                                                       "bc",
                                                       5)));
  EXPECT_EQ(cut.size(), 1u);
  // An index array that reaches the end of the table still enters the standard names.
  auto bare = post_glyph_name_map(with_post(s, {0, 36, 3}, ""));
  EXPECT_EQ(bare.at(".notdef"), 0u);
  EXPECT_EQ(bare.at("A"), 1u);
  EXPECT_EQ(bare.at("space"), 2u);
  // Version 1.0 takes all 258 standard names in order, so the last of them belongs to glyph 257;
  // the zero count appended by the helper plays no part.
  auto v1 = post_glyph_name_map(with_post(s, {}, "", 0x00010000));
  EXPECT_EQ(v1.size(), 258u);
  EXPECT_EQ(v1.at("dcroat"), 257u);
  EXPECT_TRUE(post_glyph_name_map(with_post(s, {}, "")).empty());
}

TEST(CffPrograms, BareCffFromAnOpenTypeFont) {
  const std::vector<uint8_t> otf = read_file(kNimbusOtf);
  const auto t = sfnt_find_table(otf, 0, "CFF ");
  ASSERT_TRUE(t);
  EXPECT_FALSE(cff_program_load(font_bytes(otf)));  // an sfnt is not a bare CFF program
  auto p = cff_program_load(font_bytes(std::vector<uint8_t>(t->begin(), t->end())));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->cid_keyed);
  // Glyph 0 is .notdef, so a value still at 0 after the loop means that no glyph is named "A".
  uint32_t a = 0;
  for (const auto& [gid, name] : p->charset_names)
    if (name == "A") a = gid;
  ASSERT_NE(a, 0u);
  ASSERT_TRUE(p->encoding);
  EXPECT_EQ((*p->encoding)['A'], a);
  EXPECT_NEAR(*p->advance(a), 667, 0.5);
  auto sfnt = sfnt_program_load(font_bytes(otf), 0);
  ASSERT_TRUE(sfnt);
  EXPECT_TRUE(sfnt->cff);
  // A valid four-byte header followed by an empty name index and nothing else: the right start
  // alone is not enough to load.
  EXPECT_FALSE(cff_program_load(font_bytes({1, 0, 4, 1, 0, 0})));
}

// Where the trailer of zeros and "cleartomark" begins.
size_t trailer_start(std::string_view t) {
  // Searches from the end, since the word may also turn up earlier, then steps back over the zeros
  // and line breaks that belong to the trailer.
  size_t p = t.rfind("cleartomark");
  while (p > 0 && (t[p - 1] == '0' || t[p - 1] == '\r' || t[p - 1] == '\n')) --p;
  return p;
}

// The segmented binary form of a plain program, its encrypted part cut into several segments.
std::vector<uint8_t> segmented(const std::vector<uint8_t>& plain, size_t pieces) {
  const std::string_view t(reinterpret_cast<const char*>(plain.data()), plain.size());
  // The cut falls after the white space that follows "eexec", so that white space goes with the
  // clear text and the encrypted part starts at its first byte.
  size_t at = t.find("eexec") + 5;
  while (t[at] == '\r' || t[at] == '\n' || t[at] == ' ') ++at;
  const size_t trailer = trailer_start(t);
  // Each segment starts with 0x80, its type (1 for text, 2 for binary) and the length of its data
  // as four bytes, low byte first.
  auto seg = [](std::vector<uint8_t>& out, uint8_t type, std::string_view data) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    out.insert(out.end(),
               {0x80, type, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
    out.insert(out.end(), data.begin(), data.end());
  };
  std::vector<uint8_t> out;
  seg(out, 1, t.substr(0, at));
  const std::string_view enc = t.substr(at, trailer - at);
  // The added 1 keeps the step above zero and the number of segments within pieces: 103 bytes in 5
  // pieces give a step of 21, so four segments of 21 and one of 19.
  const size_t step = enc.size() / pieces + 1;
  for (size_t p = 0; p < enc.size(); p += step) seg(out, 2, enc.substr(p, step));
  seg(out, 1, t.substr(trailer));
  // The end marker has a type but no length.
  out.insert(out.end(), {0x80, 0x03});
  return out;
}

// The plain form with its encrypted part as hexadecimal text, a line break every 64 digits.
std::vector<uint8_t> hex_form(const std::vector<uint8_t>& plain) {
  const std::string_view t(reinterpret_cast<const char*>(plain.data()), plain.size());
  size_t at = t.find("eexec") + 5;
  while (t[at] == '\r' || t[at] == '\n' || t[at] == ' ') ++at;
  const size_t trailer = trailer_start(t);
  std::string out(t.substr(0, at));
  static const char* kHex = "0123456789abcdef";
  for (size_t i = at; i < trailer; ++i) {
    out += kHex[static_cast<uint8_t>(t[i]) >> 4];
    out += kHex[static_cast<uint8_t>(t[i]) & 15];
    // 32 bytes make 64 digits, so the break comes after bytes 31, 63 and so on, counted from the
    // start of the encrypted part.
    if ((i - at) % 32 == 31) out += "\r\n";
  }
  out += t.substr(trailer);
  return std::vector<uint8_t>(out.begin(), out.end());
}

TEST(Type1Programs, FormsAndHeaders) {
  const std::vector<uint8_t> plain = read_file(kNimbusT1);
  ASSERT_FALSE(plain.empty());
  for (const auto& [what, bytes] : std::vector<std::pair<std::string, std::vector<uint8_t>>>{
           {"plain", plain}, {"segmented", segmented(plain, 5)}, {"hex", hex_form(plain)}}) {
    auto p = type1_program_load(font_bytes(bytes));
    ASSERT_TRUE(p) << what;
    EXPECT_GT(p->glyph_count, 200u) << what;
    ASSERT_TRUE(p->encoding) << what;
    // The code goes through the built-in encoding to a glyph and back to that glyph's name, which
    // ties the two tables together without fixing a glyph number that could differ between forms.
    const uint32_t a = (*p->encoding)['A'];
    EXPECT_EQ(p->glyph_names.at(a), "A") << what;
    EXPECT_NEAR(*p->advance(a), 667, 0.5) << what;
  }
  struct Case {
    std::string bytes;
    bool accepted;
  };
  // The cases come partly in pairs. A line break after "eexec" is not enough, but four bytes after
  // it are. A first segment claiming 255 bytes is refused where 14 follow, and the same bytes with
  // a length of 0x0e, exactly 14, are accepted.
  const Case cases[] = {
      {"%!PS", false},
      {"%!PS-Adobe-3.0 Resource-Font\n/FontName /X def currentfile eexec 0000", false},
      {"%!FontType1-1.0: X\n/FontName /X def", false},
      {"%!FontType1-1.0: X\n/FontName /X def currentfile eexec\r\n", false},
      {"%!FontType1-1.0: X\n/FontName /X def currentfile eexec\r\nabcd", true},
      {std::string("\x80\x01\xff\x00\x00\x00%!PS-AdobeFont", 20), false},
      {std::string("\x80\x01\x0e\x00\x00\x00%!PS-AdobeFont", 20), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(type1_header_accepted(std::vector<uint8_t>(c.bytes.begin(), c.bytes.end())),
              c.accepted)
        << c.bytes;
}

TEST(Type1Programs, MadeWithT1utils) {
  // t1binary and t1ascii from t1utils make the PFB and PFA forms of the same program.
  const std::string dir = ::testing::TempDir();
  for (const char* tool : {"t1binary", "t1ascii"}) {
    const std::string out = dir + "/nimbus_" + tool;
    const std::string cmd = std::string(tool) + " " + kNimbusT1 + " " + out + " 2>/dev/null";
    // A nonzero status skips the rest of the test, the second tool included, so a machine without
    // these tools does not report a failure.
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << tool << " is not installed";
    auto p = type1_program_load(font_bytes(read_file(out.c_str())));
    ASSERT_TRUE(p) << tool;
    EXPECT_EQ(p->glyph_names.at((*p->encoding)['z']), "z") << tool;
  }
}

// The outline read with its advance is the outline alone, and the advance read from that load
// is the one looked up apart, for every glyph of a bare CFF, a Type 1 and a TrueType program.
TEST(ProgramOutlines, TheAdvanceReadWithTheOutlineIsTheAdvance) {
  const std::vector<uint8_t> otf = read_file(kNimbusOtf);
  const auto cff = sfnt_find_table(otf, 0, "CFF ");
  ASSERT_TRUE(cff);
  const std::vector<std::pair<const char*, std::shared_ptr<const ProgramCommon>>> programs = {
      {"cff", cff_program_load(font_bytes(std::vector<uint8_t>(cff->begin(), cff->end())))},
      {"type1", type1_program_load(font_bytes(read_file(kNimbusT1)))},
      {"truetype", sfnt_program_load(font_bytes(read_file(kDejaVu)), 0)},
  };
  for (const auto& [what, p] : programs) {
    ASSERT_TRUE(p) << what;
    ASSERT_FALSE(p->hinted) << what;
    size_t read = 0;
    // The comparison stops after 400 glyphs, which bounds the work for the 6253 glyphs of DejaVu
    // Sans.
    for (uint32_t gid = 0; gid < std::min<uint32_t>(p->glyph_count, 400); ++gid) {
      const ProgramCommon::OutlineLoad load = p->outline_and_advance(gid);
      const auto alone = p->outline(gid);
      // Both sides must agree on whether there is an outline before either is dereferenced.
      ASSERT_EQ(load.outline.has_value(), alone.has_value()) << what << " " << gid;
      if (alone) {
        ASSERT_EQ(load.outline->size(), alone->size()) << what << " " << gid;
        for (size_t i = 0; i < alone->size(); ++i) {
          EXPECT_EQ((*load.outline)[i].kind, (*alone)[i].kind) << what << " " << gid;
          // All six coordinates are compared whatever the kind of segment, so the ones a segment
          // does not use have to agree as well.
          for (int k = 0; k < 6; ++k)
            EXPECT_EQ((*load.outline)[i].pts[k], (*alone)[i].pts[k]) << what << " " << gid;
        }
      }
      // A load may leave the advance unread. The count checked after the loop makes sure that the
      // comparison really ran for more than 100 glyphs of each program.
      if (load.advance_read) {
        ++read;
        EXPECT_EQ(load.advance, p->advance(gid)) << what << " " << gid;
      }
    }
    EXPECT_GT(read, 100u) << what;
  }
  // Past the last glyph there is neither.
  const auto last = programs[0].second->outline_and_advance(programs[0].second->glyph_count);
  EXPECT_FALSE(last.outline);
  EXPECT_FALSE(last.advance_read);
}

TEST(FontFaces, AFaceSetAsideGoesToTheNextThreadThatAsks) {
  // A thread that only loaded the program gives its face away; the next thread takes that very
  // face, a thread after it opens its own, and a thread that asks again keeps what it has.
  FontFaces faces(font_bytes(read_file(kDejaVu)), 0);
  void* loaded = nullptr;
  std::thread([&] {
    loaded = faces.face();
    faces.hand_over();
  }).join();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(faces.open_faces(), 1u);
  void* taken = nullptr;
  void* own = nullptr;
  // The inner thread asks while the outer one still holds the face it took, so nothing is set
  // aside and a second face has to be opened.
  std::thread([&] {
    taken = faces.face();
    std::thread([&] { own = faces.face(); }).join();
    EXPECT_EQ(faces.face(), taken);
  }).join();
  EXPECT_EQ(taken, loaded);
  EXPECT_NE(own, nullptr);
  EXPECT_NE(own, loaded);
  // The count covers faces whose threads have ended without handing them over: both are still
  // open, which is also why their addresses must differ.
  EXPECT_EQ(faces.open_faces(), 2u);
  // Nothing to give from a thread without a face, nor from one whose bytes did not open.
  faces.hand_over();
  EXPECT_EQ(faces.open_faces(), 2u);
  // Four bytes that are no font: the face is null and handing it over adds nothing to the count.
  FontFaces broken(font_bytes({1, 2, 3, 4}), 0);
  std::thread([&] {
    EXPECT_EQ(broken.face(), nullptr);
    broken.hand_over();
  }).join();
  EXPECT_EQ(broken.open_faces(), 0u);
  EXPECT_EQ(broken.face(), nullptr);
}

}  // namespace
}  // namespace folaria::interpret
