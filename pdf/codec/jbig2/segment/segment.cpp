/*
 * Turns JBIG2 bytes into a list of segments ordered by number. jbig2_collect_segments reads the
 * optional globals first, then looks for a file header to choose the sequential or the
 * random-access reader; bare data is read sequentially. Both readers use the same two steps,
 * header parsing and data slicing, and move one Jbig2Reader forward. One Jbig2ReadTotals spans
 * globals and data, so the limits cover both together.
 */
#include "pdf/codec/jbig2/segment/segment.h"

#include <algorithm>

namespace folaria::jbig2 {

namespace {
// Position i holds the type number of enumerator i, so this order must match Jbig2SegmentType: 48
// sits at index 14, PageInformation.
constexpr uint8_t kTypeNumbers[22] = {0,  4,  6,  7,  16, 20, 22, 23, 36, 38, 39,
                                      40, 42, 43, 48, 49, 50, 51, 52, 53, 54, 62};
constexpr uint8_t kFileId[8] = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A};

// The totals saturate, and the limits are inclusive: 1,048,576 segments or 4,194,304 references
// pass, one more fails.
Jbig2Status count_segment(Jbig2ReadTotals& t, const Jbig2Segment& s) {
  t.segments = sat_add(t.segments, 1);
  t.references = sat_add(t.references, s.referred_to.size());
  if (t.segments > 0x100000 || t.references > 0x400000) return err_limit(kLimitSegmentCount);
  return ok_status();
}
}  // namespace

std::optional<Jbig2SegmentType> jbig2_segment_type_from_number(uint8_t number) {
  for (uint8_t i = 0; i < 22; ++i)
    if (kTypeNumbers[i] == number) return Jbig2SegmentType(i);
  return std::nullopt;
}

Jbig2Result<Jbig2Segment> jbig2_parse_segment_header(Jbig2Reader& r) {
  Jbig2Segment s;
  J2_TRY(s.number, r.u32());
  J2_TRY(uint8_t flags, r.u8());
  auto type = jbig2_segment_type_from_number(flags & 0x3F);
  if (!type) return err_segment(kSegmentUnknownType);
  s.type = *type;
  bool long_page = flags & 0x40;
  J2_TRY(uint8_t rts, r.u8());
  // The top three bits hold a count of 0 to 4, or 7 for the long form with a 29-bit count.
  uint32_t count = rts >> 5;
  if (count == 5 || count == 6) return err_segment(kSegmentReferenceCount);
  if (count == 7) {
    J2_TRY(uint8_t b1, r.u8());
    J2_TRY(uint8_t b2, r.u8());
    J2_TRY(uint8_t b3, r.u8());
    count = (uint32_t(rts & 0x1F) << 24) | (uint32_t(b1) << 16) | (uint32_t(b2) << 8) | b3;
    if (count >= 65536) return err_segment(kSegmentReferenceCount);
    // The retention flags take one bit per reference plus one, rounded up to bytes: 8 references
    // need 9 bits, so 2 bytes.
    size_t skip = count / 8 + 1;
    if (r.remaining_bytes() < skip) return kInvalid;
    r.position += uint64_t(skip) * 8;
  }
  unsigned ref_size = s.number <= 256 ? 1 : s.number <= 65536 ? 2 : 4;
  // Checking the whole list here bounds the reserve and lets the loop call value() without testing
  // each read.
  if (r.remaining_bytes() < size_t(count) * ref_size) return kInvalid;
  s.referred_to.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t ref;
    if (ref_size == 1) {
      ref = r.u8().value();
    } else if (ref_size == 2) {
      ref = r.u16().value();
    } else {
      ref = r.u32().value();
    }
    // References must point to lower numbers, which also rules out a segment that refers to
    // itself.
    if (ref >= s.number) return err_segment(kSegmentForwardReference);
    s.referred_to.push_back(ref);
  }
  if (long_page) {
    J2_TRY(s.page_association, r.u32());
  } else {
    J2_TRY(s.page_association, r.u8());
  }
  J2_TRY(s.data_length, r.u32());
  s.data_length_known = s.data_length != 0xFFFFFFFFu;
  return s;
}

Jbig2Result<Jbig2Segment> jbig2_read_segment_data(Jbig2Reader& r, Jbig2Segment s) {
  size_t start = r.byte_pos();
  size_t avail = r.remaining_bytes();
  if (s.data_length_known) {
    if (avail < s.data_length) return kInvalid;
    // The data is a view into the reader's bytes, so that buffer must outlive the segment.
    s.data = r.data.subspan(start, s.data_length);
    r.position += uint64_t(s.data_length) * 8;
    return s;
  }
  if (avail < 18) return kInvalid;
  const uint8_t* d = r.data.data() + start;
  bool mmr = d[17] & 1;
  uint8_t m0 = mmr ? 0x00 : 0xFF, m1 = mmr ? 0x00 : 0xAC;
  // Scanning starts after the 17-byte region information and the flags byte. Four more bytes after
  // the marker belong to the data, so a marker at offset 18 gives a length of 24.
  for (size_t p = 18; p + 6 <= avail; ++p) {
    if (d[p] == m0 && d[p + 1] == m1) {
      size_t len = p + 6;
      s.data = r.data.subspan(start, len);
      r.position += uint64_t(len) * 8;
      return s;
    }
  }
  return err_segment(kSegmentUnknownLength);
}

Jbig2Status jbig2_read_segments_sequential(Jbig2Reader& r, std::vector<Jbig2Segment>& segments,
                                           Jbig2ReadTotals& totals) {
  while (!r.at_end()) {
    J2_TRY(Jbig2Segment h, jbig2_parse_segment_header(r));
    J2_TRY(Jbig2Segment s, jbig2_read_segment_data(r, std::move(h)));
    J2_CHECK(count_segment(totals, s));
    bool eof = s.type == Jbig2SegmentType::EndOfFile;
    segments.push_back(std::move(s));
    if (eof) break;
  }
  return ok_status();
}

Jbig2Status jbig2_read_segments_random_access(Jbig2Reader& r, std::vector<Jbig2Segment>& segments,
                                              Jbig2ReadTotals& totals) {
  std::vector<Jbig2Segment> headers;
  // The end-of-file header closes the header list; the data parts follow in the same order.
  while (!r.at_end()) {
    J2_TRY(Jbig2Segment h, jbig2_parse_segment_header(r));
    J2_CHECK(count_segment(totals, h));
    bool eof = h.type == Jbig2SegmentType::EndOfFile;
    headers.push_back(std::move(h));
    if (eof) break;
  }
  for (auto& h : headers) {
    J2_TRY(Jbig2Segment s, jbig2_read_segment_data(r, std::move(h)));
    segments.push_back(std::move(s));
  }
  return ok_status();
}

Jbig2Result<std::vector<Jbig2Segment>> jbig2_collect_segments(
    std::span<const uint8_t> data, std::optional<std::span<const uint8_t>> globals) {
  Jbig2ReadTotals totals;
  std::vector<Jbig2Segment> segments;
  if (globals) {
    Jbig2Reader g(*globals);
    J2_CHECK(jbig2_read_segments_sequential(g, segments, totals));
  }
  if (data.size() >= 8 && std::equal(kFileId, kFileId + 8, data.begin())) {
    if (data.size() == 8) return kInvalid;
    uint8_t flags = data[8];
    if (flags > 15) return err_page(kPageHeaderFlags);
    // Bit 1 set means the 4-byte page count is absent: 8 id bytes plus 1 flags byte, or 13 with
    // the count, which is skipped.
    size_t header = (flags & 2) ? 9 : 13;
    if (data.size() < header) return kInvalid;
    Jbig2Reader r(data);
    r.position = uint64_t(header) * 8;
    if (flags & 1) {
      J2_CHECK(jbig2_read_segments_sequential(r, segments, totals));
    } else {
      J2_CHECK(jbig2_read_segments_random_access(r, segments, totals));
    }
  } else {
    Jbig2Reader r(data);
    J2_CHECK(jbig2_read_segments_sequential(r, segments, totals));
  }
  // Stability keeps globals, which were read first, ahead of page segments with an equal number.
  std::stable_sort(
      segments.begin(), segments.end(),
      [](const Jbig2Segment& a, const Jbig2Segment& b) { return a.number < b.number; });
  return segments;
}

}  // namespace folaria::jbig2
