/*
 * Builds segment streams byte by byte and checks how they are read: file headers, header fields,
 * reference sizes, unknown lengths, end of file, ordering and the segment limit. The helpers at
 * the top produce the bytes; the tests then call either the header parser alone or
 * jbig2_collect_segments on the whole stream.
 */
#include "pdf/codec/jbig2/segment/segment.h"

#include "testing/jbig2/decoder_checks.h"

namespace folaria::jbig2 {
namespace {

using Bytes = std::vector<uint8_t>;

// Big-endian: the high byte goes first.
void put32(Bytes& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
}

// A segment header with short-form references and a one-byte page association.
Bytes header(uint32_t number, uint8_t type, std::vector<uint32_t> refs, uint32_t length) {
  Bytes h;
  put32(h, number);
  h.push_back(type);
  // The count sits in the top three bits, so this form is right for up to four references.
  h.push_back(uint8_t(refs.size() << 5));
  for (uint32_t r : refs) {
    if (number <= 256)
      h.push_back(uint8_t(r));
    else if (number <= 65536) {
      h.push_back(uint8_t(r >> 8));
      h.push_back(uint8_t(r));
    } else
      put32(h, r);
  }
  h.push_back(1);
  put32(h, length);
  return h;
}

// Returning a default error on unexpected success avoids asking a successful result for its error.
Jbig2Error collect_error(const Bytes& data) {
  auto r = jbig2_collect_segments(data, std::nullopt);
  EXPECT_FALSE(r.ok());
  return r.ok() ? Jbig2Error{} : r.error();
}

TEST(SegmentReading, FileHeaderVariants) {
  const Bytes id = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A};
  EXPECT_EQ(collect_error(id), kInvalid);
  Bytes bad = id;
  bad.push_back(0x10);
  EXPECT_EQ(collect_error(bad), err_page(kPageHeaderFlags));
  Bytes short_count = id;
  short_count.insert(short_count.end(), {0x00, 0, 0, 0});  // 12 bytes: page count cut off
  EXPECT_EQ(collect_error(short_count), kInvalid);
  // Sequential, no page count: 9-byte header, then one end-of-file segment.
  Bytes seq = id;
  // Bit 0 selects sequential order and bit 1 says the page count is absent.
  seq.push_back(0x03);
  auto eof = header(0, 51, {}, 0);
  seq.insert(seq.end(), eof.begin(), eof.end());
  auto r = jbig2_collect_segments(seq, std::nullopt);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value().size(), 1u);
  EXPECT_EQ(r.value()[0].type, Jbig2SegmentType::EndOfFile);
}

TEST(SegmentReading, HeaderFieldErrors) {
  struct Case {
    Bytes data;
    Jbig2Error want;
  };
  Bytes t63 = header(1, 63, {}, 0), t1 = header(1, 1, {}, 0);
  Bytes c5 = header(1, 48, {}, 0), c6 = header(1, 48, {}, 0);
  // Byte 5 is the count byte, after the 4-byte number and the flags: 0xA0 >> 5 is 5 and 0xC0 >> 5
  // is 6.
  c5[5] = 0xA0;
  c6[5] = 0xC0;
  // The long-form count is 0x010000, or 65,536, one over the largest accepted.
  Bytes long_refused = {0, 0, 0, 1, 48, 0xE0, 0x01, 0x00, 0x00};
  Bytes self_ref = header(300, 48, {300}, 0);
  Bytes truncated = header(1, 48, {}, 0);
  // Nine of 11 bytes leave only two of the four length bytes.
  truncated.resize(9);
  for (const Case& c : std::vector<Case>{{t63, err_segment(kSegmentUnknownType)},
                                         {t1, err_segment(kSegmentUnknownType)},
                                         {c5, err_segment(kSegmentReferenceCount)},
                                         {c6, err_segment(kSegmentReferenceCount)},
                                         {long_refused, err_segment(kSegmentReferenceCount)},
                                         {self_ref, err_segment(kSegmentForwardReference)},
                                         {truncated, kInvalid}}) {
    Jbig2Reader r(c.data);
    auto h = jbig2_parse_segment_header(r);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error(), c.want);
  }
}

TEST(SegmentReading, ReferenceSizesFollowTheSegmentNumber) {
  // These numbers straddle both size changes: 256 uses one byte per reference, 257 and 65536 two,
  // 65537 four. The final position check shows that no byte was left over.
  for (uint32_t number : {256u, 257u, 65536u, 65537u}) {
    Bytes h = header(number, 48, {7, 255}, 0);
    Jbig2Reader r(h);
    auto s = jbig2_parse_segment_header(r);
    ASSERT_TRUE(s.ok()) << number;
    EXPECT_EQ(s.value().referred_to, (std::vector<uint32_t>{7, 255}));
    EXPECT_EQ(r.byte_pos(), h.size());
  }
  // The long form with 65,535 references skips 8,192 retention bytes.
  Bytes lf = {0, 1, 0, 0, 48, 0xE0, 0x00, 0xFF, 0xFF};
  lf.resize(lf.size() + 8192, 0);
  // Segment number 65,536 takes two-byte references, and the highest one, 65,534, is still below
  // it.
  for (uint32_t i = 0; i < 65535; ++i) {
    lf.push_back(uint8_t(i >> 8));
    lf.push_back(uint8_t(i));
  }
  lf.push_back(1);
  put32(lf, 0);
  Jbig2Reader r(lf);
  auto s = jbig2_parse_segment_header(r);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value().referred_to.size(), 65535u);
  EXPECT_EQ(s.value().referred_to.back(), 65534u);
}

TEST(SegmentReading, UnknownLengthFindsTheEndMarker) {
  auto region = [](bool mmr, Bytes body) {
    // Seventeen zero bytes fill the region information; the next byte is the flags byte with the
    // MMR bit.
    Bytes d(17, 0);
    d.push_back(mmr ? 1 : 0);
    d.insert(d.end(), body.begin(), body.end());
    return d;
  };
  struct Case {
    bool mmr;
    Bytes body;
    std::optional<size_t> length;
  };
  // Lengths count from the start of the data: 18 + 6 gives 24. In the MMR case the marker 00 00
  // starts at offset 20, so the length is 26.
  for (const Case& c : std::vector<Case>{
           {false, {0xFF, 0xAC, 0, 0, 0, 1}, 24},
           {false, {1, 2, 0xFF, 0xAC, 0, 0, 0}, std::nullopt},  // marker 5 bytes before the end
           {true, {0xFF, 0xAC, 0, 0, 0, 0, 0, 1}, 26},          // with MMR, FF AC is data
       }) {
    Bytes seg = header(1, 38, {}, 0xFFFFFFFFu);
    auto d = region(c.mmr, c.body);
    seg.insert(seg.end(), d.begin(), d.end());
    auto r = jbig2_collect_segments(seg, std::nullopt);
    if (c.length) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value()[0].data.size(), *c.length);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), err_segment(kSegmentUnknownLength));
    }
  }
}

TEST(SegmentReading, EndOfFileStopsAndPaddingFails) {
  Bytes data = header(0, 48, {}, 0);
  auto eof = header(1, 51, {}, 0);
  data.insert(data.end(), eof.begin(), eof.end());
  // These bytes would fail as a header, so success shows that reading stopped at end of file.
  data.insert(data.end(), {1, 2, 3, 4, 5});
  auto r = jbig2_collect_segments(data, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().size(), 2u);
  Bytes padded = header(0, 48, {}, 0);
  // With no end-of-file segment, three zero bytes are taken as the start of a header and run out
  // within its number.
  padded.insert(padded.end(), {0, 0, 0});
  EXPECT_EQ(collect_error(padded), kInvalid);
}

TEST(SegmentReading, GlobalsSortAheadOfPageSegmentsWithTheSameNumber) {
  Bytes globals = header(5, 53, {}, 0);
  Bytes page = header(5, 48, {}, 0);
  auto p2 = header(2, 49, {}, 0);
  page.insert(page.end(), p2.begin(), p2.end());
  auto r = jbig2_collect_segments(page, std::span<const uint8_t>(globals));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value().size(), 3u);
  // The expected order is 2, then the global 5, then the page's 5.
  EXPECT_EQ(r.value()[0].number, 2u);
  EXPECT_EQ(r.value()[1].type, Jbig2SegmentType::Tables);
  EXPECT_EQ(r.value()[2].type, Jbig2SegmentType::PageInformation);
}

TEST(SegmentReading, TooManySegmentsFailFast) {
  Bytes one = header(0, 50, {}, 0);
  Bytes data;
  data.reserve(one.size() * 0x100001);
  // 1,048,577 segments are one over the limit; they can share number 0 because duplicates are not
  // rejected.
  for (uint32_t i = 0; i < 0x100001; ++i) data.insert(data.end(), one.begin(), one.end());
  EXPECT_EQ(collect_error(data), err_limit(kLimitSegmentCount));
}

}  // namespace
}  // namespace folaria::jbig2
