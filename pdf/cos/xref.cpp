/*
 * Reads one cross-reference section, a classic table or a cross-reference stream, and answers
 * lookups over the result. The lazy readers keep only the positions of evenly spaced rows and
 * refuse a section they can't index by arithmetic; the eager readers decode rows into a map and
 * collect the numbers of doubtful rows as suspects. Both share the section start, the header and
 * layout checks and the row decoders. A lookup in a lazily read table parses the row again, so it
 * needs the same file bytes the section was read from.
 */
#include "pdf/cos/xref.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "pdf/cos/document.h"
#include "pdf/cos/filters.h"

namespace folaria::cos {

namespace {

// The lazy form refuses more than kLazyRows rows or kLazyData bytes of decoded rows. kEagerRows
// times the row width helps bound the decode in both stream readers; a row is at most 24 bytes
// wide, so that product stays near 201 million and cannot overflow.
constexpr uint64_t kLazyRows = 2000000;
constexpr uint64_t kLazyData = 67108864;
constexpr uint64_t kEagerRows = 8388607;

std::optional<uint32_t> parse_u32(std::string_view s) {
  auto v = cos_parse_unsigned(s);
  if (!v || *v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// A bad generation doesn't fail the row: 70000 is clamped to 65535, and "xxxxx" counts as 0.
uint16_t table_generation(std::string_view tok) {
  auto g = parse_u32(tok);
  return g ? static_cast<uint16_t>(std::min<uint32_t>(*g, 65535)) : 0;
}

// Views into the parsed bytes, usable only while those bytes live. Nothing is checked on reading;
// the callers decide what a bad token means.
struct TableRow {
  std::string_view offset, generation, keyword;
};

// skip, token, skip, token, skip, token
TableRow xref_read_table_row(CosParser& p) {
  TableRow r;
  cos_skip(p);
  r.offset = cos_read_token(p);
  cos_skip(p);
  r.generation = cos_read_token(p);
  cos_skip(p);
  r.keyword = cos_read_token(p);
  return r;
}

// True when "1 G obj", with any integer G, can be read at off. An offset at or past the end is
// simply false, which lets a caller pass a saturated value.
bool xref_object_one_at(CosByteView bytes, uint64_t off) {
  if (off >= bytes.size()) return false;
  CosParser p{bytes, off, 0};
  auto a = cos_parse_object(p, 0);
  if (!a || !a->as_int() || *a->as_int() != 1) return false;
  auto b = cos_parse_object(p, 0);
  if (!b || !b->as_int()) return false;
  return cos_match_keyword(p, "obj");
}

// A subsection headed "1 N" whose first row is object 0's free-list head is read from 0.
int64_t xref_fix_first_number(const CosDocument& doc, CosParser at_rows, int64_t first,
                              int64_t count) {
  // Two rows are needed: the first must be object 0's head and the second must lead to object 1.
  // The parser is a copy, so these trial reads leave the caller's parser at the first row.
  if (first != 1 || count < 2) return first;
  CosByteView bytes = doc.file();
  TableRow r0 = xref_read_table_row(at_rows);
  auto o0 = cos_parse_unsigned(r0.offset);
  auto g0 = parse_u32(r0.generation);
  if (!o0 || *o0 != 0 || !g0 || *g0 != 65535 || r0.keyword != "f") return first;
  TableRow r1 = xref_read_table_row(at_rows);
  auto o1 = cos_parse_unsigned(r1.offset);
  if (!o1 || r1.keyword == "f") return first;
  // Reaching "1 G obj" from the second row proves the shift: the rows of "1 3" then belong to
  // objects 0, 1 and 2. If the offset leads to another object, the heading stands.
  if (xref_object_one_at(bytes, *o1)) return 0;
  if (doc.header_offset != 0) {
    // The offset may be relative to header_offset, so it is tried again with that added. A sum
    // past 64 bits saturates, and the size check then turns it down.
    uint64_t alt = *o1 > UINT64_MAX - doc.header_offset ? UINT64_MAX : *o1 + doc.header_offset;
    if (xref_object_one_at(bytes, alt)) return 0;
  }
  return first;
}

std::string renumber_warning(uint64_t offset) {
  return fmt::format(
      "xref subsection at {} is numbered from 1 but begins with object 0's entry; read from 0",
      offset);
}

// Big-endian, so bytes 00 64 give 100. stream_layout holds each width to 8, so no bits are shifted
// out of the result.
uint64_t xref_stream_field(const uint8_t* p, uint64_t w) {
  uint64_t v = 0;
  for (uint64_t i = 0; i < w; ++i) v = (v << 8) | p[i];
  return v;
}

struct StreamRow {
  uint64_t type, f2, f3;
};
// The caller must ensure that w0 + w1 + w2 bytes are readable at p. A type field of width 0 means
// type 1, so /W [0 2 1] describes in-use rows with a two-byte offset; the other fields read as 0
// when absent.
StreamRow stream_row(const uint8_t* p, uint64_t w0, uint64_t w1, uint64_t w2) {
  StreamRow r;
  r.type = w0 == 0 ? 1 : xref_stream_field(p, w0);
  r.f2 = w1 == 0 ? 0 : xref_stream_field(p + w0, w1);
  r.f3 = w2 == 0 ? 0 : xref_stream_field(p + w0 + w1, w2);
  return r;
}

// The type decides what f2 and f3 mean: offset and generation for type 1, object stream number and
// index within it for type 2. Values too large for an entry's field are clamped, because a plain
// cast would wrap them to some other plausible number. A type above 2, or type 1 at offset 0,
// gives no entry.
std::optional<CosXrefEntry> stream_row_entry(const StreamRow& r) {
  CosXrefEntry e;
  switch (r.type) {
    case 0:
      e.kind = CosXrefEntryKind::Free;
      e.generation = static_cast<uint16_t>(std::min<uint64_t>(r.f3, 65535));
      e.value = r.f2;
      return e;
    case 1:
      if (r.f2 == 0) return std::nullopt;
      e.kind = CosXrefEntryKind::InUse;
      e.value = r.f2;
      e.generation = static_cast<uint16_t>(std::min<uint64_t>(r.f3, 65535));
      return e;
    case 2:
      e.kind = CosXrefEntryKind::Compressed;
      e.object_stream = static_cast<uint32_t>(std::min<uint64_t>(r.f2, 0xFFFFFFFFu));
      e.value = std::min<uint64_t>(r.f3, 0xFFFFFFFFu);
      return e;
    default:
      return std::nullopt;
  }
}

// The parts of a cross-reference stream's dictionary that both readers check the same way.
struct StreamLayout {
  uint64_t w0 = 0, w1 = 0, w2 = 0;
  std::vector<int64_t> index;
};

CosResult<StreamLayout> stream_layout(const CosDictionary& d, uint64_t offset) {
  StreamLayout l;
  const CosObject* type = cos_dict_get(d, "Type");
  if (!type || !type->is_name("XRef"))
    return CosError::syntax("stream at startxref is not /Type /XRef", offset);
  const CosObject* w = cos_dict_get(d, "W");
  const CosArray* wa = w ? w->as_array() : nullptr;
  // Numbers after the third are ignored. Each width is then clamped to 0..8, so 9 is read as 8,
  // and a negative or non-integer width counts as 0.
  if (!wa || wa->size() < 3) return CosError::syntax("xref stream /W invalid", offset);
  uint64_t ws[3];
  for (int i = 0; i < 3; ++i) {
    auto v = cos_integral_value((*wa)[static_cast<size_t>(i)]);
    ws[i] = v ? static_cast<uint64_t>(std::clamp<int64_t>(*v, 0, 8)) : 0;
  }
  l.w0 = ws[0];
  l.w1 = ws[1];
  l.w2 = ws[2];
  // Both stream readers divide the data size by this width.
  if (l.w0 + l.w1 + l.w2 == 0) return CosError::syntax("xref stream row width 0", offset);
  int64_t size = 0;
  if (const CosObject* s = cos_dict_get(d, "Size"))
    if (auto v = cos_integral_value(*s)) size = std::max<int64_t>(*v, 0);
  const CosObject* idx = cos_dict_get(d, "Index");
  if (idx && idx->as_array()) {
    for (const auto& e : *idx->as_array())
      if (auto v = cos_integral_value(e)) l.index.push_back(*v);
  } else {
    // Without an /Index array there is one range from 0 up to /Size, which is empty when /Size is
    // missing or negative.
    l.index = {0, size};
  }
  // The readers walk FIRST COUNT pairs, so a last number without a partner is dropped: [0 5 7]
  // becomes 0 5.
  if (l.index.size() % 2) l.index.pop_back();
  return l;
}

bool range_bad(int64_t first, int64_t count) {
  if (first < 0 || first > 0xFFFFFFFFll || count < 0) return true;
  int64_t end = 0;
  if (__builtin_add_overflow(first, count, &end)) return true;
  // The end is exclusive and may equal 2^32, so "4294967295 1" passes while "4294967295 2" ends at
  // 4294967297 and fails. Callers rely on this when they cast first + i to uint32_t.
  return end > 4294967296ll;
}

// A table's subsection header "FIRST COUNT", FIRST read as 0 where xref_fix_first_number finds
// a "1 N" subsection that begins with object 0's row; none at "trailer".
struct SubsectionHeader {
  int64_t first = 0, count = 0;
  bool renumbered = false;
};
CosResult<std::optional<SubsectionHeader>> read_subsection_header(const CosDocument& doc,
                                                                  CosParser& p) {
  cos_skip(p);
  if (cos_match_keyword(p, "trailer")) return std::optional<SubsectionHeader>();
  auto a = cos_parse_object(p, 0);
  // When the first number fails, its result is reused so that no second parse starts from there.
  auto b = a ? cos_parse_object(p, 0) : a;
  if (!a || !b || !a->as_int() || !b->as_int())
    return CosError::syntax("bad xref subsection header", p.position);
  SubsectionHeader h{*a->as_int(), *b->as_int()};
  if (range_bad(h.first, h.count) || h.count > 10000000)
    return CosError::syntax("invalid xref object range", p.position);
  // The range was checked first, and it stays valid because the fix can only turn 1 into 0. p
  // itself still stands before the first row afterwards.
  const int64_t fixed = xref_fix_first_number(doc, p, h.first, h.count);
  h.renumbered = fixed != h.first;
  h.first = fixed;
  return std::optional<SubsectionHeader>(h);
}

// For a table, parser stands just after "xref" and object is left empty; for a stream, object
// holds it and parser is of no further use.
struct SectionStart {
  bool table = false;
  CosParser parser;
  CosIndirectObject object;
};

CosResult<SectionStart> section_start(const CosDocument& doc, uint64_t offset) {
  CosByteView bytes = doc.file();
  SectionStart s;
  // An offset beyond the file is clamped to its end for the keyword test; the object reader below
  // gets the original offset.
  s.parser = CosParser{bytes, std::min<uint64_t>(offset, bytes.size()), 0};
  if (cos_match_keyword(s.parser, "xref")) {
    s.table = true;
    return s;
  }
  auto o = cos_read_indirect_object(bytes, &doc.bytes, offset, cos_no_length_resolver(), nullptr);
  if (!o) return o.error();
  if (!o->object.as_stream()) return CosError::syntax("expected xref table or stream", offset);
  s.object = std::move(*o);
  return s;
}

// Visits each row to prove that row i of a subsection starts at row_base + i * row_width, then
// keeps just those numbers. Malformed rows are errors. A well-formed table is refused for too many
// rows, uneven spacing, subsections that overlap or go backwards, or an in-use row at offset 0.
CosResult<std::optional<CosXrefSectionRead>> lazy_table(const CosDocument& doc, uint64_t offset,
                                                        CosParser& p) {
  CosXrefSectionRead out;
  CosXrefSection& sec = out.section;
  CosByteView bytes = doc.file();
  uint64_t total = 0;
  bool uniform = true;
  std::optional<uint64_t> prev_end;
  while (true) {
    auto header = read_subsection_header(doc, p);
    if (!header) return header.error();
    if (!*header) break;
    const auto [first, count, renumbered] = **header;
    if (renumbered) sec.renumbered_from_zero = true;
    total += static_cast<uint64_t>(count);
    if (total > kLazyRows) return std::optional<CosXrefSectionRead>();
    CosXrefSubsection sub;
    sub.first = static_cast<uint32_t>(first);
    sub.count = static_cast<uint32_t>(count);
    uint64_t prev_start = 0;
    for (int64_t i = 0; i < count; ++i) {
      cos_skip(p);
      const uint64_t start = p.position;
      if (i == 0) {
        sub.row_base = start;
      } else if (i == 1) {
        // The first gap sets the width, 19 bytes for plain rows ending in LF. A comment line "%x"
        // after the first row makes that gap 22, and the next gap of 19 then marks the table as
        // uneven.
        sub.row_width = start - prev_start;
      } else if (start - prev_start != sub.row_width) {
        uniform = false;
      }
      prev_start = start;
      TableRow r = xref_read_table_row(p);
      const uint32_t number = static_cast<uint32_t>(first + i);
      if (r.keyword.size() != 1) return CosError::syntax("bad xref entry", p.position);
      if (r.keyword == "n") {
        auto off = cos_parse_unsigned(r.offset);
        if (!off) return CosError::syntax("bad xref entry", p.position);
        // Object 0 at offset 0 is passed over and gets no entry. For any other number the eager
        // reader records a suspect, which a section has no place for, so the table is refused.
        if (*off != 0) {
          sec.max_number = std::max(sec.max_number, number);
          sec.has_entries = true;
        } else if (number != 0) {
          return std::optional<CosXrefSectionRead>();
        }
      } else if (r.keyword == "f") {
        sec.max_number = std::max(sec.max_number, number);
        sec.has_entries = true;
      } else {
        return CosError::syntax("bad xref entry", p.position);
      }
    }
    (void)bytes;
    if (count > 0) {
      // A single row has no gap to measure. Lookup multiplies the width by row index 0, so any
      // value would do.
      if (count == 1) sub.row_width = 1;
      // The binary search in cos_xref_section_entry needs ascending subsections that don't
      // overlap. After "0 2" prev_end is 2, so a following "1 1" rules the table out.
      if (prev_end && static_cast<uint64_t>(first) < *prev_end) uniform = false;
      prev_end = static_cast<uint64_t>(first + count);
      sec.subsections.push_back(sub);
    }
  }
  auto t = cos_parse_object(p, 0);
  if (!t) return t.error();
  if (!t->as_dict()) return CosError::syntax("trailer is not a dictionary", p.position);
  // Uneven spacing is refused only after the trailer has parsed, so a syntax error in an irregular
  // table still comes back as an error.
  if (!uniform) return std::optional<CosXrefSectionRead>();
  sec.entry_count = total;
  out.trailer = std::move(*t->as_dict());
  out.is_stream = false;
  (void)offset;
  return std::optional<CosXrefSectionRead>(std::move(out));
}

CosResult<std::optional<CosXrefSectionRead>> lazy_stream(const CosDocument& doc, uint64_t offset,
                                                         CosIndirectObject& obj) {
  const CosStream& st = *obj.object.as_stream();
  auto lay = stream_layout(st.dictionary, offset);
  if (!lay) return lay.error();
  const uint64_t width = lay->w0 + lay->w1 + lay->w2;
  uint64_t total = 0;
  std::optional<int64_t> prev_end;
  std::vector<std::pair<int64_t, int64_t>> pairs;
  for (size_t i = 0; i + 1 < lay->index.size(); i += 2) {
    int64_t first = lay->index[i], count = lay->index[i + 1];
    if (range_bad(first, count)) return CosError::syntax("invalid xref object range", offset);
    total += static_cast<uint64_t>(count);
    // This and the byte check below work from the claimed counts, so an oversized /Index is
    // refused before anything is decoded.
    if (total > kLazyRows) return std::optional<CosXrefSectionRead>();
    if (count > 0) {
      if (prev_end && first < *prev_end) return std::optional<CosXrefSectionRead>();
      prev_end = first + count;
    }
    pairs.emplace_back(first, count);
  }
  uint64_t bytes_needed = 0;
  if (__builtin_mul_overflow(total, width, &bytes_needed) || bytes_needed > kLazyData)
    return std::optional<CosXrefSectionRead>();
  const uint64_t limit = std::min({doc.decode_limit, width * kEagerRows, kLazyData});
  auto data = cos_decode_stream(st, limit);
  if (!data) return data.error();
  if (data->size() > kLazyData) return std::optional<CosXrefSectionRead>();
  CosXrefSectionRead out;
  CosXrefSection& sec = out.section;
  sec.w0 = lay->w0;
  sec.w1 = lay->w1;
  sec.w2 = lay->w2;
  // A partial row at the end of the data is not counted.
  const uint64_t rows = data->size() / width;
  uint64_t cursor = 0;
  for (auto [first, count] : pairs) {
    // The data may hold fewer rows than /Index claims. With the range 0 5 and three rows, c is 3
    // and objects 3 and 4 get no entry; ranges that start after the data has run out are left out.
    const uint64_t c =
        std::min<uint64_t>(static_cast<uint64_t>(count), rows > cursor ? rows - cursor : 0);
    if (c == 0) continue;
    // Here row_base counts from the start of the decoded data, whereas lazy_table stores a
    // position in the file.
    sec.subsections.push_back(CosXrefSubsection{cursor * width, width, static_cast<uint32_t>(first),
                                                static_cast<uint32_t>(c)});
    cursor += c;
  }
  const uint8_t* d = data->data();
  for (const auto& sub : sec.subsections) {
    for (uint64_t i = 0; i < sub.count; ++i) {
      StreamRow r = stream_row(d + sub.row_base + i * width, sec.w0, sec.w1, sec.w2);
      const uint64_t number = sub.first + i;
      // The rows refused here and on the next line are ones eager_stream lists as suspects.
      // Keeping them lazily would lose that information.
      if (r.type > 2) return std::optional<CosXrefSectionRead>();
      if (r.type == 1 && r.f2 == 0 && number != 0) return std::optional<CosXrefSectionRead>();
      if (r.type == 0 || r.type == 2 || (r.type == 1 && r.f2 != 0)) sec.has_entries = true;
    }
    // The 32-bit sum may wrap and still give the right answer: first 4294967295 with count 1 gives
    // 0, and subtracting 1 gives 4294967295. The count is at least 1, since empty ranges were
    // skipped.
    sec.max_number = std::max<uint32_t>(sec.max_number, sub.first + sub.count - 1);
  }
  sec.entry_count = cursor;
  // The buffer is moved only after the row checks, which read it through d. Later lookups decode
  // rows from this shared copy.
  sec.row_data = std::make_shared<const CosBytes>(std::move(*data));
  out.trailer = st.dictionary;
  out.is_stream = true;
  return std::optional<CosXrefSectionRead>(std::move(out));
}

// The first entry stored for a number stays. A later one never replaces it, and if the two
// disagree the number becomes a suspect, so the order in which sections are read into one map
// decides which entry wins.
void put_entry(CosXrefMap& map, uint32_t number, const CosXrefEntry& e,
               std::vector<uint32_t>& suspects) {
  auto [it, inserted] = map.emplace(number, e);
  if (!inserted && !cos_xref_entries_agree(it->second, e)) suspects.push_back(number);
}

// Reads rows by token, so their spacing doesn't matter, and overlapping subsections are settled by
// put_entry. An error part way through leaves the rows already read in the map.
CosResult<CosXrefTrailerRead> eager_table(const CosDocument& doc, uint64_t offset, CosParser& p,
                                          CosXrefMap& map, std::vector<uint32_t>& suspects,
                                          uint64_t& rows, std::vector<std::string>& warnings) {
  while (true) {
    auto header = read_subsection_header(doc, p);
    if (!header) return header.error();
    if (!*header) break;
    const auto [first, count, renumbered] = **header;
    if (renumbered) warnings.push_back(renumber_warning(offset));
    for (int64_t i = 0; i < count; ++i) {
      TableRow r = xref_read_table_row(p);
      // Counts rows for the caller, stopping at the maximum instead of wrapping to 0.
      if (rows != UINT64_MAX) ++rows;
      const uint32_t number = static_cast<uint32_t>(first + i);
      if (r.keyword.size() != 1) return CosError::syntax("bad xref entry", p.position);
      CosXrefEntry e;
      e.generation = table_generation(r.generation);
      if (r.keyword == "n") {
        auto off = cos_parse_unsigned(r.offset);
        if (!off) return CosError::syntax("bad xref entry", p.position);
        if (*off == 0) {
          // Object 0 is exempt, as in lazy_table. Neither case stores an entry, so another section
          // read into the same map can still supply one.
          if (number != 0) suspects.push_back(number);
          continue;
        }
        e.kind = CosXrefEntryKind::InUse;
        e.value = *off;
      } else if (r.keyword == "f") {
        e.kind = CosXrefEntryKind::Free;
      } else {
        return CosError::syntax("bad xref entry", p.position);
      }
      put_entry(map, number, e, suspects);
    }
  }
  auto t = cos_parse_object(p, 0);
  if (!t) return t.error();
  if (!t->as_dict()) return CosError::syntax("trailer is not a dictionary", p.position);
  return CosXrefTrailerRead{std::move(*t->as_dict()), false};
}

// Unlike lazy_stream, it takes ranges in any order and has no row cap of its own beyond the decode
// limit. Ranges share one cursor, so each continues in the data where the previous one stopped.
CosResult<CosXrefTrailerRead> eager_stream(const CosDocument& doc, uint64_t offset,
                                           CosIndirectObject& obj, CosXrefMap& map,
                                           std::vector<uint32_t>& suspects, uint64_t& rows) {
  const CosStream& st = *obj.object.as_stream();
  auto lay = stream_layout(st.dictionary, offset);
  if (!lay) return lay.error();
  const uint64_t width = lay->w0 + lay->w1 + lay->w2;
  auto data = cos_decode_stream(st, std::min(doc.decode_limit, width * kEagerRows));
  if (!data) return data.error();
  const uint64_t avail = data->size() / width;
  uint64_t cursor = 0;
  for (size_t i = 0; i + 1 < lay->index.size(); i += 2) {
    int64_t first = lay->index[i], count = lay->index[i + 1];
    if (range_bad(first, count)) return CosError::syntax("invalid xref object range", offset);
    for (int64_t k = 0; k < count; ++k) {
      // Once the rows run out no later range can have any, so both loops end. That is a normal
      // end, not an error.
      if (cursor >= avail) goto done;
      StreamRow r = stream_row(data->data() + cursor * width, lay->w0, lay->w1, lay->w2);
      ++cursor;
      if (rows != UINT64_MAX) ++rows;
      const uint32_t number = static_cast<uint32_t>(first + k);
      if (r.type > 2 || (r.type == 1 && r.f2 == 0)) {
        // A type above 2 makes even object 0 a suspect, while type 1 at offset 0 is tolerated for
        // object 0 alone.
        if (number != 0 || r.type > 2) suspects.push_back(number);
        continue;
      }
      if (auto e = stream_row_entry(r)) put_entry(map, number, *e, suspects);
    }
  }
done:
  return CosXrefTrailerRead{st.dictionary, true};
}

}  // namespace

// Compares just the fields that matter for the kind. A free entry's value is ignored because a
// stream row fills it in and a table row leaves it 0, so the two forms can still agree.
bool cos_xref_entries_agree(const CosXrefEntry& a, const CosXrefEntry& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case CosXrefEntryKind::Free:
      return a.generation == b.generation;
    case CosXrefEntryKind::InUse:
      return a.value == b.value && a.generation == b.generation;
    case CosXrefEntryKind::Compressed:
      return a.object_stream == b.object_stream && a.value == b.value;
  }
  return false;
}

CosResult<std::optional<CosXrefSectionRead>> cos_read_xref_section(const CosDocument& doc,
                                                                   uint64_t offset) {
  auto s = section_start(doc, offset);
  if (!s) return s.error();
  if (s->table) return lazy_table(doc, offset, s->parser);
  return lazy_stream(doc, offset, s->object);
}

// The map, suspects, row counter and warnings are added to and never cleared, so one set can be
// carried through several sections. What was added before an error stays there.
CosResult<CosXrefTrailerRead> cos_read_xref_section_into_map(const CosDocument& doc,
                                                             uint64_t offset, CosXrefMap& map,
                                                             std::vector<uint32_t>& suspects,
                                                             uint64_t& row_counter,
                                                             std::vector<std::string>& warnings) {
  auto s = section_start(doc, offset);
  if (!s) return s.error();
  if (s->table) return eager_table(doc, offset, s->parser, map, suspects, row_counter, warnings);
  return eager_stream(doc, offset, s->object, map, suspects, row_counter);
}

std::optional<CosXrefEntry> cos_xref_section_entry(const CosXrefSection& s, uint32_t number,
                                                   CosByteView bytes) {
  // Finds the first subsection that starts after number; the one before it is the only candidate.
  // With subsections 0..2 and 10..11, number 11 lands in the second at index 1, while 5 lands in
  // the first at index 5, past its count, and has no entry.
  auto it =
      std::upper_bound(s.subsections.begin(), s.subsections.end(), number,
                       [](uint32_t n, const CosXrefSubsection& sub) { return n < sub.first; });
  if (it == s.subsections.begin()) return std::nullopt;
  const CosXrefSubsection& sub = *(it - 1);
  const uint64_t i = number - sub.first;
  if (i >= sub.count) return std::nullopt;
  uint64_t pos = 0;
  if (__builtin_mul_overflow(i, sub.row_width, &pos) ||
      __builtin_add_overflow(pos, sub.row_base, &pos))
    return std::nullopt;
  if (s.row_data) {
    const uint64_t w = s.w0 + s.w1 + s.w2;
    // Subtracting after the first test avoids overflow in pos + w and ensures that stream_row has
    // a whole row to read.
    if (pos > s.row_data->size() || w > s.row_data->size() - pos) return std::nullopt;
    return stream_row_entry(stream_row(s.row_data->data() + pos, s.w0, s.w1, s.w2));
  }
  CosParser p{bytes, std::min<uint64_t>(pos, bytes.size()), 0};
  TableRow r = xref_read_table_row(p);
  if (r.keyword.size() != 1) return std::nullopt;
  CosXrefEntry e;
  e.generation = table_generation(r.generation);
  // The kind is already Free by default. The row's first number is not kept.
  if (r.keyword == "f") return e;
  if (r.keyword == "n") {
    auto off = cos_parse_unsigned(r.offset);
    if (!off || *off == 0) return std::nullopt;
    e.kind = CosXrefEntryKind::InUse;
    e.value = *off;
    return e;
  }
  return std::nullopt;
}

std::optional<CosXrefEntry> cos_xref_lookup(const CosXref& x, uint32_t number, CosByteView bytes) {
  if (x.is_map) {
    auto it = x.map->find(number);
    if (it == x.map->end()) return std::nullopt;
    return it->second;
  }
  // Revisions are ordered newest first, and the first entry found ends the search. A free entry
  // counts as found, so an object freed in a newer revision hides its older in-use row.
  for (const auto& rev : x.revisions) {
    auto e = cos_xref_section_entry(rev.main, number, bytes);
    // The hybrid section is asked only when the main one has no entry or a free one. If it has
    // none either, a free entry from the main section stands.
    if (rev.hybrid && (!e || e->kind == CosXrefEntryKind::Free)) {
      if (auto h = cos_xref_section_entry(*rev.hybrid, number, bytes)) e = h;
    }
    if (e) return e;
  }
  return std::nullopt;
}

// Returns the generation from "N G obj" at offset, or nothing if N is not the expected number or G
// is over 65535. Unlike a table row's generation, G is not clamped.
std::optional<uint16_t> cos_read_object_header(CosByteView bytes, uint32_t expected,
                                               uint64_t offset) {
  if (offset > bytes.size()) return std::nullopt;
  // The header must end within 128 bytes of offset, which bounds the skipping of leading space.
  // The span is cut only at its end, so the parser's position remains a file offset.
  const uint64_t end = std::min<uint64_t>(bytes.size(), offset + 128);
  CosParser p{bytes.subspan(0, end), offset, 0};
  cos_skip(p);
  auto n = parse_u32(cos_read_token(p));
  cos_skip(p);
  auto g = cos_parse_unsigned(cos_read_token(p));
  if (!n || !g || *g > 65535 || *n != expected) return std::nullopt;
  if (!cos_match_keyword(p, "obj")) return std::nullopt;
  return static_cast<uint16_t>(*g);
}

// Appends the numbers that have a row, free ones included. For one section they come out ascending
// and without repeats, because its subsections do.
void cos_xref_section_numbers(const CosXrefSection& s, std::vector<uint32_t>& out) {
  for (const auto& sub : s.subsections) {
    uint64_t count = sub.count;
    if (s.row_data) {
      const uint64_t w = s.w0 + s.w1 + s.w2;
      const uint64_t len = s.row_data->size();
      // Counts only whole rows the data holds after row_base, and the zero-width test guards the
      // division.
      count =
          w == 0 ? 0 : std::min<uint64_t>(count, (sub.row_base < len ? len - sub.row_base : 0) / w);
    }
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t n = static_cast<uint64_t>(sub.first) + i;
      if (n > 0xFFFFFFFFu) continue;
      out.push_back(static_cast<uint32_t>(n));
    }
  }
}

// Both forms give ascending numbers without repeats, the map form through the order of std::map.
std::vector<uint32_t> cos_in_use_object_numbers(const CosXref& x, CosByteView bytes) {
  std::vector<uint32_t> out;
  auto in_use = [](const std::optional<CosXrefEntry>& e) {
    return e && (e->kind == CosXrefEntryKind::InUse || e->kind == CosXrefEntryKind::Compressed);
  };
  if (x.is_map) {
    for (const auto& [n, e] : *x.map)
      if (e.kind == CosXrefEntryKind::InUse || e.kind == CosXrefEntryKind::Compressed)
        out.push_back(n);
    return out;
  }
  std::vector<uint32_t> numbers;
  // The numbers of a single section are already sorted and unique, so the sort is needed only when
  // several sections are merged.
  if (x.revisions.size() == 1 && !x.revisions[0].hybrid) {
    cos_xref_section_numbers(x.revisions[0].main, numbers);
  } else {
    for (const auto& r : x.revisions) {
      cos_xref_section_numbers(r.main, numbers);
      if (r.hybrid) cos_xref_section_numbers(*r.hybrid, numbers);
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  }
  // The full lookup lets the newest revision decide, so a number in use in an old section but
  // freed later is left out.
  for (uint32_t n : numbers)
    if (in_use(cos_xref_lookup(x, n, bytes))) out.push_back(n);
  return out;
}

// Returns false only when the caller should stop checking. An object whose header can't be found
// passes without a warning, since there is no generation to compare.
bool cos_check_entry_generation(CosByteView bytes, uint64_t header_offset, uint32_t number,
                                const CosXrefEntry& entry, CosReportedSet& reported,
                                std::vector<std::string>& warnings) {
  if (entry.kind != CosXrefEntryKind::InUse) return true;
  if (reported.count(number)) return true;
  auto g = cos_read_object_header(bytes, number, entry.value);
  if (!g) {
    // Without a header offset, or if adding it would overflow, there is no second place to look.
    if (header_offset == 0 || entry.value > UINT64_MAX - header_offset) return true;
    g = cos_read_object_header(bytes, number, entry.value + header_offset);
    if (!g) return true;
  }
  if (*g == entry.generation) return true;
  // The first 256 disagreeing objects get a warning each; the next one adds this summary and ends
  // the run. Going on after false would repeat the summary.
  if (reported.size() >= 256) {
    warnings.push_back("additional xref/header generation disagreements omitted after 256 objects");
    return false;
  }
  reported.insert(number);
  warnings.push_back(
      fmt::format("object {}: xref generation {} disagrees with object header generation {}",
                  number, entry.generation, *g));
  return true;
}

}  // namespace folaria::cos
