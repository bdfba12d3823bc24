/*
 * Builds JBIG2 streams for tests and, alongside, the page bitmap a decoder should get from them.
 * Bitmaps and integers go through the arithmetic coder with its context arrays or through Huffman
 * tables over a BitWriter; the region methods pass the result to segment() and draw the same
 * bitmap on page, or keep it in stored when it is intermediate. Segment numbers, dictionaries and
 * retained contexts carry over between calls, so a dictionary has to be built before the region
 * that names it. The order of coded values and the context numbers must match the decoding
 * procedures step by step, because nothing in the stream marks a slip.
 */
#include "testing/jbig2/encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "pdf/codec/jbig2/arithmetic/mq.h"
#include "pdf/codec/jbig2/huffman/huffman.h"

namespace ovtest::jbig2 {

namespace {
const folaria::jbig2::MqQe* kQe = folaria::jbig2::kMqTable;

void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
}
void put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}
void region_info(std::vector<uint8_t>& v, uint32_t w, uint32_t h, uint32_t x, uint32_t y, int op) {
  put32(v, w);
  put32(v, h);
  put32(v, x);
  put32(v, y);
  v.push_back(uint8_t(op));
}
// Smallest l with 2^l >= n: 5 gives 3, 8 gives 3, and 1 or 0 gives 0.
uint32_t code_len(uint64_t n) {
  uint32_t l = 0;
  while ((uint64_t(1) << l) < n) ++l;
  return l;
}
// Rounds toward minus infinity where plain division would round toward zero: -1 gives -1 and -257
// gives -2. Halftone cells left of or above the region depend on it.
int64_t floor_div256(int64_t v) { return v >= 0 ? v / 256 : -((-v + 255) / 256); }
}  // namespace

Img random_img(std::mt19937& rng, uint32_t w, uint32_t h, int black, bool runs) {
  Img img(w, h);
  std::uniform_int_distribution<int> d(0, 255);
  for (uint32_t y = 0; y < h; ++y) {
    int cur = 0;
    for (uint32_t x = 0; x < w; ++x) {
      if (runs) {
        // About one pixel in eleven draws a new colour and the others repeat the last, which gives
        // horizontal runs. The share is doubled here, so black = 128 or more makes every draw
        // black.
        if (d(rng) < 24) cur = d(rng) < black * 2 ? 1 : 0;
        img.set(x, y, cur);
      } else {
        img.set(x, y, d(rng) < black);
      }
    }
  }
  return img;
}

// Draws src at (x, y) with the JBIG2 combination operators: 0 OR, 1 AND, 2 XOR, 3 XNOR, and other
// values replace. Pixels that fall outside dst are dropped, so negative positions are allowed.
void compose(Img& dst, const Img& src, int64_t x, int64_t y, int op) {
  for (int64_t j = 0; j < src.h; ++j)
    for (int64_t i = 0; i < src.w; ++i) {
      int64_t dx = x + i, dy = y + j;
      if (dx < 0 || dy < 0 || dx >= dst.w || dy >= dst.h) continue;
      int s = src.get(i, j), d = dst.get(dx, dy), r = 0;
      switch (op) {
        case 0:
          r = s | d;
          break;
        case 1:
          r = s & d;
          break;
        case 2:
          r = s ^ d;
          break;
        case 3:
          r = 1 - (s ^ d);
          break;
        default:
          r = s;
          break;
      }
      dst.set(dx, dy, r);
    }
}

std::vector<uint8_t> pack_rows(const Img& img) {
  size_t rb = (img.w + 7) / 8;
  std::vector<uint8_t> out(rb * img.h, 0);
  for (uint32_t y = 0; y < img.h; ++y)
    for (uint32_t x = 0; x < img.w; ++x)
      if (img.get(x, y)) out[y * rb + x / 8] |= uint8_t(0x80 >> (x % 8));
  return out;
}

// ---- MQ encoder ----

MqEncoder::MqEncoder() : a_(0x8000), c_(0), ct_(12), out_{0} {}

// Moves finished bits from c_ into out_. Bit 27 of c_ is a carry out of the byte being formed and
// has to be added to the byte written before, so out_ starts with a placeholder byte that finish()
// drops.
void MqEncoder::byte_out() {
  uint8_t& b = out_.back();
  // After 0xFF the next byte takes 7 new bits and its top bit holds the carry, since 0xFF itself
  // cannot be raised without a second carry.
  if (b == 0xFF) {
    out_.push_back(uint8_t(c_ >> 20));
    c_ &= 0xFFFFF;
    ct_ = 7;
  } else if (c_ < 0x8000000) {
    out_.push_back(uint8_t(c_ >> 19));
    c_ &= 0x7FFFF;
    ct_ = 8;
  } else {
    // The carry goes into the previous byte. If that makes it 0xFF, the 7-bit rule applies to the
    // byte that follows.
    ++b;
    if (b == 0xFF) {
      c_ &= 0x7FFFFFF;
      out_.push_back(uint8_t(c_ >> 20));
      c_ &= 0xFFFFF;
      ct_ = 7;
    } else {
      out_.push_back(uint8_t(c_ >> 19));
      c_ &= 0x7FFFF;
      ct_ = 8;
    }
  }
}

void MqEncoder::renorm() {
  do {
    a_ <<= 1;
    c_ <<= 1;
    if (--ct_ == 0) byte_out();
  } while ((a_ & 0x8000) == 0);
}

// A context byte keeps the state number in bits 0 to 6 and the more probable symbol in bit 7, so
// an array of zeros is the starting state. at() throws when an index exceeds the array, which
// catches a context array too small for its template.
void MqEncoder::encode(std::vector<uint8_t>& cx, uint32_t index, int bit) {
  uint8_t& s = cx.at(index);
  unsigned i = s & 0x7F, mps = s >> 7;
  uint32_t qe = kQe[i].qe;
  if (unsigned(bit) == mps) {
    a_ -= qe;
    if ((a_ & 0x8000) == 0) {
      // Conditional exchange: if the part left for the probable symbol is smaller than qe, the two
      // parts swap places, so the larger one goes to the more probable symbol. The branch for the
      // other symbol mirrors it, and a decoder has to make the same test.
      if (a_ < qe)
        a_ = qe;
      else
        c_ += qe;
      s = uint8_t((mps << 7) | kQe[i].nmps);
      renorm();
    } else {
      c_ += qe;
    }
  } else {
    a_ -= qe;
    if (a_ < qe)
      c_ += qe;
    else
      a_ = qe;
    if (kQe[i].sw) mps = 1 - mps;
    s = uint8_t((mps << 7) | kQe[i].nlps);
    renorm();
  }
}

std::vector<uint8_t> MqEncoder::finish() {
  // Picks a value within the final interval that ends in many one bits, then pushes it out with
  // two byte_out() calls. The data ends in the marker FF AC; an FF already in last place is shared
  // with it. The coder cannot be used again afterwards.
  uint32_t tempc = c_ + a_;
  c_ |= 0xFFFF;
  if (c_ >= tempc) c_ -= 0x8000;
  c_ <<= ct_;
  byte_out();
  c_ <<= ct_;
  byte_out();
  if (out_.back() != 0xFF) out_.push_back(0xFF);
  out_.push_back(0xAC);
  return std::vector<uint8_t>(out_.begin() + 1, out_.end());
}

// ---- generic and refinement contexts, written out pixel by pixel ----

namespace {
// Packs neighbouring pixels into a context number, with the pixel to the left in bit 0. Templates
// 0 to 3 use 16, 13, 10 and 10 bits, which gives the array sizes 65536, 8192 and 1024 the callers
// allocate. Near an edge the coordinates lie outside the image, so Img::get has to accept them.
uint32_t generic_cx(const Img& m, int64_t x, int64_t y, int t, const std::vector<At>& at) {
  auto p = [&](int64_t dx, int64_t dy) { return uint32_t(m.get(x + dx, y + dy)); };
  auto a = [&](int i) { return uint32_t(m.get(x + at[i].x, y + at[i].y)); };
  switch (t) {
    case 0:
      return p(-1, 0) | p(-2, 0) << 1 | p(-3, 0) << 2 | p(-4, 0) << 3 | a(0) << 4 | p(2, -1) << 5 |
             p(1, -1) << 6 | p(0, -1) << 7 | p(-1, -1) << 8 | p(-2, -1) << 9 | a(1) << 10 |
             a(2) << 11 | p(1, -2) << 12 | p(0, -2) << 13 | p(-1, -2) << 14 | a(3) << 15;
    case 1:
      return p(-1, 0) | p(-2, 0) << 1 | p(-3, 0) << 2 | a(0) << 3 | p(2, -1) << 4 | p(1, -1) << 5 |
             p(0, -1) << 6 | p(-1, -1) << 7 | p(-2, -1) << 8 | p(2, -2) << 9 | p(1, -2) << 10 |
             p(0, -2) << 11 | p(-1, -2) << 12;
    case 2:
      return p(-1, 0) | p(-2, 0) << 1 | a(0) << 2 | p(1, -1) << 3 | p(0, -1) << 4 | p(-1, -1) << 5 |
             p(-2, -1) << 6 | p(1, -2) << 7 | p(0, -2) << 8 | p(-1, -2) << 9;
    default:
      return p(-1, 0) | p(-2, 0) << 1 | p(-3, 0) << 2 | p(-4, 0) << 3 | a(0) << 4 | p(1, -1) << 5 |
             p(0, -1) << 6 | p(-1, -1) << 7 | p(-2, -1) << 8 | p(-3, -1) << 9;
  }
}

// Mixes pixels of the reference, shifted by (dx, dy), with pixels of the target coded so far. With
// dx = 2, target column 5 looks around reference column 3. Template 0 makes 13 bits (8192
// contexts); template 1 makes 10 (1024) and ignores at.
uint32_t refine_cx(const Img& m, const Img& r, int64_t x, int64_t y, int dx, int dy, int t,
                   const std::vector<At>& at) {
  auto R = [&](int64_t i, int64_t j) { return uint32_t(r.get(x - dx + i, y - dy + j)); };
  auto P = [&](int64_t i, int64_t j) { return uint32_t(m.get(x + i, y + j)); };
  if (t == 0)
    return R(1, 1) | R(0, 1) << 1 | R(-1, 1) << 2 | R(1, 0) << 3 | R(0, 0) << 4 | R(-1, 0) << 5 |
           R(1, -1) << 6 | R(0, -1) << 7 | R(at[1].x, at[1].y) << 8 | P(-1, 0) << 9 |
           P(1, -1) << 10 | P(0, -1) << 11 | P(at[0].x, at[0].y) << 12;
  return R(1, 1) | R(0, 1) << 1 | R(1, 0) << 2 | R(0, 0) << 3 | R(-1, 0) << 4 | R(0, -1) << 5 |
         P(-1, 0) << 6 | P(1, -1) << 7 | P(0, -1) << 8 | P(-1, -1) << 9;
}
}  // namespace

// Codes a bitmap row by row, and cx carries the statistics on between calls that share it. A pixel
// marked in skip is not coded yet still enters later contexts, so it has to be 0 in img, as the
// decoder will assume.
void encode_generic(MqEncoder& mq, std::vector<uint8_t>& cx, const Img& img, int tmpl, bool tpgdon,
                    const std::vector<At>& at_in, const Img* skip) {
  static const uint32_t sltp[4] = {0x9B25, 0x0795, 0x00E5, 0x0195};
  std::vector<At> at = at_in;
  while (at.size() < 4) at.push_back({0, 0});
  int ltp = 0;
  for (uint32_t y = 0; y < img.h; ++y) {
    if (tpgdon) {
      bool typical = true;
      for (uint32_t x = 0; x < img.w && typical; ++x)
        typical = img.get(x, y) == (y ? img.get(x, int64_t(y) - 1) : 0);
      // The coded bit tells whether the state changed since the last row, not the state itself:
      // typical flags 1, 1, 0 are sent as 1, 0, 1.
      mq.encode(cx, sltp[tmpl], int(typical) ^ ltp);
      ltp = typical;
      if (typical) continue;
    }
    for (uint32_t x = 0; x < img.w; ++x) {
      if (skip && skip->get(x, y)) continue;
      mq.encode(cx, generic_cx(img, x, y, tmpl, at), img.get(x, y));
    }
  }
}

void encode_refinement(MqEncoder& mq, std::vector<uint8_t>& cx, const Img& img, const Img& ref,
                       int dx, int dy, int tmpl, const std::vector<At>& at_in, bool tpgron) {
  std::vector<At> at = at_in;
  while (at.size() < 2) at.push_back({-1, -1});
  auto uniform = [&](int64_t x, int64_t y, int& v) {
    int s = 0;
    for (int j = -1; j <= 1; ++j)
      for (int i = -1; i <= 1; ++i) s += ref.get(x - dx + i, y - dy + j);
    v = s == 9;
    return s == 0 || s == 9;
  };
  int ltp = 0;
  for (uint32_t y = 0; y < img.h; ++y) {
    if (tpgron) {
      // A row is typical when its pixels over one-coloured 3 by 3 reference blocks have that
      // colour. Those pixels are then left out below; the others in the row are still coded,
      // unlike in encode_generic, where a typical row is skipped whole.
      bool typical = true;
      for (uint32_t x = 0; x < img.w && typical; ++x) {
        int v;
        if (uniform(x, y, v) && img.get(x, y) != v) typical = false;
      }
      // The flag's context is the one in which just the reference pixel under the target is set:
      // bit 4 in template 0 and bit 3 in template 1, as refine_cx orders them.
      mq.encode(cx, tmpl == 0 ? 0x10 : 0x08, int(typical) ^ ltp);
      ltp = typical;
    }
    for (uint32_t x = 0; x < img.w; ++x) {
      int v;
      if (ltp && uniform(x, y, v)) continue;
      mq.encode(cx, refine_cx(img, ref, x, y, dx, dy, tmpl, at), img.get(x, y));
    }
  }
}

// Codes a sign, a prefix that selects a range, and the distance from the range's start: -25 gives
// sign 1, prefix 110 and 25 - 20 = 5 in 6 bits. nullopt is the out-of-band mark, coded as minus
// zero (1, 0, 00), which no number produces since 0 has sign 0.
void encode_int(MqEncoder& mq, std::vector<uint8_t>& cx, std::optional<int32_t> value) {
  uint32_t prev = 1;
  auto put = [&](int b) {
    mq.encode(cx, prev, b);
    // The bits coded so far form the context. From 256 on, bit 8 stays set and the last 8 bits
    // roll through, so the index stays below 512.
    prev = prev < 256 ? (prev << 1) | uint32_t(b) : (((prev << 1) | uint32_t(b)) & 511) | 256;
  };
  if (!value) {
    put(1);
    put(0);
    put(0);
    put(0);
    return;
  }
  int64_t v = *value;
  int s = v < 0;
  uint64_t mag = uint64_t(s ? -v : v);
  struct R {
    uint64_t hi;
    int prefix_ones;
    int bits;
    uint64_t off;
  };
  static const R ranges[] = {{3, 0, 2, 0},    {19, 1, 4, 4},      {83, 2, 6, 20},
                             {339, 3, 8, 84}, {4435, 4, 12, 340}, {UINT64_MAX, 5, 32, 4436}};
  put(s);
  for (const R& r : ranges) {
    if (mag > r.hi) continue;
    for (int i = 0; i < r.prefix_ones; ++i) put(1);
    if (r.prefix_ones < 5) put(0);
    uint64_t bits = mag - r.off;
    for (int i = r.bits - 1; i >= 0; --i) put(int((bits >> i) & 1));
    return;
  }
}

void encode_iaid(MqEncoder& mq, std::vector<uint8_t>& cx, uint32_t len, uint32_t id) {
  uint32_t prev = 1;
  for (int i = int(len) - 1; i >= 0; --i) {
    int b = (id >> i) & 1;
    mq.encode(cx, prev, b);
    prev = (prev << 1) | uint32_t(b);
  }
}

// ---- bits and Huffman ----

void BitWriter::bits(uint64_t v, unsigned n) {
  for (int i = int(n) - 1; i >= 0; --i) {
    if (fill_ == 0) out_.push_back(0);
    if ((v >> i) & 1) out_.back() |= uint8_t(0x80 >> fill_);
    fill_ = (fill_ + 1) & 7;
  }
}
void BitWriter::align() { fill_ = 0; }
void BitWriter::bytes(const std::vector<uint8_t>& b) {
  align();
  out_.insert(out_.end(), b.begin(), b.end());
}
std::vector<uint8_t> BitWriter::take() {
  fill_ = 0;
  return std::move(out_);
}

// Assigns prefix codes from the lengths alone, shorter codes first and equal lengths in line
// order. Lengths 1, 2, 3, 3 give 0, 10, 110 and 111. Lines of length 0 get no code, which is why
// count[0] is cleared before the sums.
HuffEncoder::HuffEncoder(std::vector<HuffLine> lines)
    : lines_(std::move(lines)), codes_(lines_.size(), 0) {
  unsigned lenmax = 0;
  for (auto& l : lines_) lenmax = std::max<unsigned>(lenmax, l.prefix);
  std::vector<uint32_t> count(lenmax + 2, 0);
  for (auto& l : lines_) count[l.prefix]++;
  count[0] = 0;
  uint32_t first = 0;
  for (unsigned len = 1; len <= lenmax; ++len) {
    first = (first + count[len - 1]) * 2;
    uint32_t cur = first;
    for (size_t i = 0; i < lines_.size(); ++i)
      if (lines_[i].prefix == len) codes_[i] = cur++;
  }
}

HuffEncoder HuffEncoder::standard(int n) {
  std::vector<HuffLine> out;
  for (auto& l : folaria::jbig2::jbig2_standard_table_lines(n))
    out.push_back({l.range_low, l.prefix_length, l.range_length,
                   l.is_oob     ? 3
                   : l.is_lower ? 1
                                : (l.range_length == 32 ? 2 : 0)});
  return HuffEncoder(std::move(out));
}

void HuffEncoder::encode(BitWriter& w, std::optional<int32_t> value) const {
  // Bounded ranges are tried first, the open ones in a second pass. An open range writes the
  // distance from its limit in 32 bits: for the downward one, a limit of -5 and a value of -8 give
  // 3. A value that no line covers aborts the test program.
  for (int pass = 0; pass < 2; ++pass)
    for (size_t i = 0; i < lines_.size(); ++i) {
      const HuffLine& l = lines_[i];
      if (l.prefix == 0) continue;
      if (!value) {
        if (l.kind == 3) return w.bits(codes_[i], l.prefix);
        continue;
      }
      int64_t v = *value;
      if (pass == 0 && l.kind == 0 && v >= l.low && v < int64_t(l.low) + (int64_t(1) << l.range)) {
        w.bits(codes_[i], l.prefix);
        return w.bits(uint64_t(v - l.low), l.range);
      }
      if (pass == 1 && l.kind == 1 && v <= l.low) {
        w.bits(codes_[i], l.prefix);
        return w.bits(uint64_t(l.low - v), 32);
      }
      if (pass == 1 && l.kind == 2 && v >= l.low) {
        w.bits(codes_[i], l.prefix);
        return w.bits(uint64_t(v - l.low), 32);
      }
    }
  std::fprintf(stderr, "test encoder: value not representable in this table\n");
  std::abort();
}

// ---- text regions ----

namespace {

struct TextCtx {
  std::vector<uint8_t> iadt, iafs, iads, iait, iaid, iari, iardw, iardh, iardx, iardy;
  uint32_t len = 0;
  explicit TextCtx(uint32_t l = 0)
      : iadt(512),
        iafs(512),
        iads(512),
        iait(512),
        iaid(size_t(1) << l),
        iari(512),
        iardw(512),
        iardh(512),
        iardx(512),
        iardy(512),
        len(l) {}
};

struct TextHuff {
  explicit TextHuff(const TextParams& p)
      : fs(HuffEncoder::standard(6 + p.sel_fs)),
        ds(HuffEncoder::standard(8 + p.sel_ds)),
        dt(HuffEncoder::standard(11 + p.sel_dt)),
        rd(HuffEncoder::standard(14 + p.sel_rd)) {}
  HuffEncoder fs, ds, dt, rd;
  HuffEncoder rsize = HuffEncoder::standard(1);
};

bool corner_right(int rc) { return rc == 2 || rc == 3; }
bool corner_bottom(int rc) { return rc == 0 || rc == 2; }

// Where an instance lands and how CURS moves, as the text region procedure does it.
struct Placed {
  int64_t x, y, curs_after;
};
// s moves along the line and t across it; transposed swaps the two axes. For a corner at the far
// end s advances by the size less 1 beforehand, otherwise afterwards, so in both cases the bitmap
// starts at s: s = 10 and width 8 cover 10 to 17 and leave curs_after at 17.
Placed place(const Img& ib, int64_t s, int64_t t, const TextParams& p) {
  int64_t W = ib.w, H = ib.h, curs = s;
  if (!p.transposed && corner_right(p.refcorner)) curs += W - 1;
  if (p.transposed && corner_bottom(p.refcorner)) curs += H - 1;
  int64_t si = curs, ti = t, x, y;
  if (!p.transposed) {
    x = corner_right(p.refcorner) ? si - W + 1 : si;
    y = corner_bottom(p.refcorner) ? ti - H + 1 : ti;
  } else {
    x = corner_right(p.refcorner) ? ti - W + 1 : ti;
    y = corner_bottom(p.refcorner) ? si - H + 1 : si;
  }
  int64_t after = si;
  if (!p.transposed && !corner_right(p.refcorner)) after = si + W - 1;
  if (p.transposed && !corner_bottom(p.refcorner)) after = si + H - 1;
  return {x, y, after};
}

// Codes the instances of one text region (or aggregate symbol) into either coder.
void encode_text(MqEncoder* mq, TextCtx* tc, std::vector<uint8_t>* rcx, BitWriter* bw,
                 uint32_t idlen, const std::vector<Img>& syms, const std::vector<Instance>& inst,
                 const TextParams& p) {
  // Either mq and tc or bw is set, and the other side is null; rcx is needed by both when
  // instances are refined. Instances must come grouped by strip in rising t, since a strip is
  // coded as a step from the one before.
  TextHuff th(p);
  std::vector<uint8_t> unused;  // the Huffman path has no contexts
  const int64_t strips = int64_t(1) << p.logstrips;
  auto put_int = [&](std::vector<uint8_t>& cx, const HuffEncoder& he, std::optional<int32_t> v) {
    if (bw)
      he.encode(*bw, v);
    else
      encode_int(*mq, cx, v);
  };
  // The starting strip is coded as 1, which the decoder reads as -strips. A first strip at t = 0
  // is then one step away, and 1 is the smallest step the standard tables for this field hold.
  put_int((tc ? tc->iadt : unused), th.dt, 1);
  int64_t stript = -strips, firsts = 0, curs = 0;
  size_t i = 0;
  while (i < inst.size()) {
    // Rounds t down to a multiple of strips, below zero too: with 4 rows per strip, 7 gives 4 and
    // -3 gives -4. The remainder is coded per instance further down.
    int64_t base = inst[i].t - ((inst[i].t % strips + strips) % strips);
    put_int((tc ? tc->iadt : unused), th.dt, int32_t((base - stript) / strips));
    stript = base;
    bool first = true;
    while (i < inst.size() && inst[i].t - ((inst[i].t % strips + strips) % strips) == base) {
      const Instance& in = inst[i];
      if (first) {
        // A strip's first s is relative to the first s of the strip before; later ones count from
        // where the previous bitmap ended, less dsoffset. After an end at 17, s = 20 with dsoffset
        // 1 is sent as 2.
        put_int((tc ? tc->iafs : unused), th.fs, int32_t(in.s - firsts));
        firsts = in.s;
        first = false;
      } else {
        put_int((tc ? tc->iads : unused), th.ds, int32_t(in.s - curs - p.dsoffset));
      }
      if (p.logstrips) {
        if (bw)
          bw->bits(uint64_t(in.t - base), unsigned(p.logstrips));
        else
          encode_int(*mq, tc->iait, int32_t(in.t - base));
      }
      if (bw)
        bw->bits(in.id, std::max<uint32_t>(idlen, 1));
      else
        encode_iaid(*mq, tc->iaid, tc->len, in.id);
      static const Img none;
      const Img* ib =
          in.id < syms.size() ? &syms[in.id] : &none;  // out of range on purpose in tests
      if (p.refine) {
        if (bw)
          bw->bits(in.refine ? 1 : 0, 1);
        else
          encode_int(*mq, tc->iari, in.refine ? 1 : 0);
        if (in.refine) {
          put_int((tc ? tc->iardw : unused), th.rd, in.rdw);
          put_int((tc ? tc->iardh : unused), th.rd, in.rdh);
          put_int((tc ? tc->iardx : unused), th.rd, in.rdx);
          put_int((tc ? tc->iardy : unused), th.rd, in.rdy);
          // floor keeps odd negative deltas right: rdw = -3 gives -2, where integer division would
          // give -1.
          int dx = int(std::floor(in.rdw / 2.0)) + in.rdx,
              dy = int(std::floor(in.rdh / 2.0)) + in.rdy;
          if (bw) {
            // Own coded bytes per refinement; the statistics run on across the region.
            MqEncoder sub;
            encode_refinement(sub, *rcx, in.refined, *ib, dx, dy, p.rtemplate, p.rat, false);
            auto bytes = sub.finish();
            th.rsize.encode(*bw, int32_t(bytes.size()));
            bw->bytes(bytes);
          } else {
            encode_refinement(*mq, *rcx, in.refined, *ib, dx, dy, p.rtemplate, p.rat, false);
          }
          ib = &in.refined;
        }
      }
      curs = place(*ib, in.s, in.t, p).curs_after;
      ++i;
    }
    put_int((tc ? tc->iads : unused), th.ds, std::nullopt);
  }
}

std::vector<uint8_t> symbol_id_table_bits(BitWriter& w, uint32_t nsyms, uint32_t len) {
  // Run codes: the length itself and 32 (repeat) get 1-bit codes.
  std::vector<HuffLine> runs;
  for (int i = 0; i < 35; ++i) {
    // With two codes of length 1, len is written as 0 and 32 as 1. The symbols share one code
    // length, so a symbol's code equals its id, and encode_text() can write ids as plain bits.
    uint8_t pl = (uint32_t(i) == len || i == 32) ? 1 : 0;
    w.bits(pl, 4);
    runs.push_back({i, pl, 0, 0});
  }
  HuffEncoder rc(runs);
  uint32_t done = 0;
  while (done < nsyms) {
    rc.encode(w, int32_t(len));
    ++done;
    // Code 32 repeats the previous length 3 to 6 times, with the count less 3 in 2 bits. For 9
    // symbols: one length, a repeat of 6, then two single lengths.
    while (nsyms - done >= 3) {
      uint32_t rep = std::min<uint32_t>(6, nsyms - done);
      rc.encode(w, 32);
      w.bits(rep - 3, 2);
      done += rep;
    }
  }
  w.align();
  return {};
}

}  // namespace

void render_text(Img& region, const std::vector<Img>& syms, const std::vector<Instance>& inst,
                 const TextParams& p) {
  for (const Instance& in : inst) {
    if (!in.refine && in.id >= syms.size()) continue;
    const Img& ib = in.refine ? in.refined : syms.at(in.id);
    Placed pl = place(ib, in.s, in.t, p);
    compose(region, ib, pl.x, pl.y, p.combop);
  }
}

// ---- segments ----

void StreamBuilder::segment(uint8_t type, const std::vector<uint32_t>& refs,
                            const std::vector<uint8_t>& data, bool unknown_length,
                            uint32_t number) {
  Seg s;
  uint32_t num = number == UINT32_MAX ? next_number++ : number;
  put32(s.header, num);
  s.header.push_back(type);
  if (refs.size() <= 4) {
    // Up to four references fit a count in the top three bits. Beyond that come a marker, a 29-bit
    // count and one retention bit per reference plus one for the segment itself: n / 8 + 1 bytes,
    // so 8 references take 2.
    s.header.push_back(uint8_t(refs.size() << 5));
  } else {
    uint32_t n = uint32_t(refs.size());
    s.header.push_back(uint8_t(0xE0 | ((n >> 24) & 0x1F)));
    s.header.push_back(uint8_t(n >> 16));
    s.header.push_back(uint8_t(n >> 8));
    s.header.push_back(uint8_t(n));
    for (uint32_t i = 0; i < n / 8 + 1; ++i) s.header.push_back(0);
  }
  for (uint32_t r : refs) {
    // The width of a reference depends on this segment's own number, not on the number referred
    // to.
    if (num <= 256)
      s.header.push_back(uint8_t(r));
    else if (num <= 65536)
      put16(s.header, r);
    else
      put32(s.header, r);
  }
  s.header.push_back(1);
  put32(s.header, unknown_length ? 0xFFFFFFFFu : uint32_t(data.size()));
  s.data = data;
  bytes.insert(bytes.end(), s.header.begin(), s.header.end());
  bytes.insert(bytes.end(), s.data.begin(), s.data.end());
  segs_.push_back(std::move(s));
}

// Adds the file header for a one-page file. For segments 1 and 2 the sequential form is H1 D1 H2
// D2; the other is H1 H2, an end-of-file header, then D1 D2.
std::vector<uint8_t> StreamBuilder::file(bool sequential) const {
  std::vector<uint8_t> out = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A};
  out.push_back(sequential ? 1 : 0);
  put32(out, 1);
  if (sequential) {
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    // The header part ends with an end-of-file header.
    for (auto& s : segs_) out.insert(out.end(), s.header.begin(), s.header.end());
    put32(out, next_number);
    out.push_back(51);
    out.push_back(0);
    out.push_back(1);
    put32(out, 0);
    for (auto& s : segs_) out.insert(out.end(), s.data.begin(), s.data.end());
  }
  return out;
}

// Has to come before the regions, as it replaces page. declared_height writes another height into
// the stream than the bitmap has; 0 means the same.
void StreamBuilder::page_info(uint32_t w, uint32_t h, int defpixel, uint32_t declared_height) {
  page = Img(w, h, uint8_t(defpixel));
  std::vector<uint8_t> d;
  put32(d, w);
  put32(d, declared_height ? declared_height : h);
  put32(d, 0);
  put32(d, 0);
  d.push_back(uint8_t(defpixel ? 4 : 0));
  put16(d, 0);
  segment(48, {}, d);
}

void StreamBuilder::end_of_page() { segment(49, {}, {}); }
void StreamBuilder::end_of_file() { segment(51, {}, {}); }

uint32_t StreamBuilder::generic_region(const Img& img, uint32_t x, uint32_t y, int op, int tmpl,
                                       bool tpgdon, std::vector<At> at, bool intermediate,
                                       bool unknown_length) {
  if (at.empty()) {
    if (tmpl == 0)
      at = {{3, -1}, {-3, -1}, {2, -2}, {-2, -2}};
    else
      at = {{tmpl == 1 ? 3 : 2, -1}};
  }
  std::vector<uint8_t> d;
  region_info(d, img.w, img.h, x, y, op);
  d.push_back(uint8_t((tmpl << 1) | (tpgdon ? 8 : 0)));
  for (size_t i = 0; i < (tmpl == 0 ? 4u : 1u); ++i) {
    d.push_back(uint8_t(int8_t(at[i].x)));
    d.push_back(uint8_t(int8_t(at[i].y)));
  }
  MqEncoder mq;
  std::vector<uint8_t> cx(tmpl == 0 ? 65536 : tmpl == 1 ? 8192 : 1024, 0);
  encode_generic(mq, cx, img, tmpl, tpgdon, at);
  auto coded = mq.finish();
  d.insert(d.end(), coded.begin(), coded.end());
  // With the length unknown, the reader finds the end at FF AC, and the row count follows that
  // marker.
  if (unknown_length) put32(d, img.h);
  uint32_t num = next_number;
  segment(intermediate ? 36 : 38, {}, d, unknown_length);
  if (intermediate)
    stored.push_back({num, img});
  else
    compose(page, img, x, y, op);
  return num;
}

uint32_t StreamBuilder::mmr_region(const Img& img, const std::vector<uint8_t>& t6, uint32_t x,
                                   uint32_t y, int op) {
  std::vector<uint8_t> d;
  region_info(d, img.w, img.h, x, y, op);
  d.push_back(1);
  d.insert(d.end(), t6.begin(), t6.end());
  uint32_t num = next_number;
  segment(38, {}, d);
  compose(page, img, x, y, op);
  return num;
}

// Without ref_segment the decoder refines the page itself, so reference then has to equal the page
// under the region. With template 0, at needs two entries.
uint32_t StreamBuilder::refinement_region(const Img& target, const Img& reference, uint32_t x,
                                          uint32_t y, int op, int tmpl, bool tpgron,
                                          std::optional<uint32_t> ref_segment, std::vector<At> at,
                                          bool intermediate) {
  std::vector<uint8_t> d;
  region_info(d, target.w, target.h, x, y, op);
  d.push_back(uint8_t(tmpl | (tpgron ? 2 : 0)));
  if (tmpl == 0)
    for (int i = 0; i < 2; ++i) {
      d.push_back(uint8_t(int8_t(at[i].x)));
      d.push_back(uint8_t(int8_t(at[i].y)));
    }
  MqEncoder mq;
  std::vector<uint8_t> cx(tmpl == 0 ? 8192 : 1024, 0);
  encode_refinement(mq, cx, target, reference, 0, 0, tmpl, at, tpgron);
  auto coded = mq.finish();
  d.insert(d.end(), coded.begin(), coded.end());
  uint32_t num = next_number;
  std::vector<uint32_t> refs;
  if (ref_segment) refs.push_back(*ref_segment);
  segment(intermediate ? 40 : 42, refs, d);
  if (intermediate)
    stored.push_back({num, target});
  else
    compose(page, target, x, y, op);
  return num;
}

// Codes new symbols in classes of equal height. classes is taken by value because aggregate
// symbols get their bitmap here. export_flags holds one flag per symbol, input symbols first, then
// the new ones in order.
uint32_t StreamBuilder::symbol_dictionary(const std::vector<uint32_t>& input_dicts,
                                          std::vector<std::vector<NewSymbol>> classes,
                                          const std::vector<bool>& export_flags,
                                          const SymbolDictParams& p) {
  std::vector<uint32_t> refs;
  std::vector<Img> known;
  for (uint32_t d : input_dicts) {
    refs.push_back(d);
    for (auto& s : dictionaries.at(d)) known.push_back(s);
  }
  const uint32_t ninput = uint32_t(known.size());
  uint32_t nnew = 0;
  for (auto& c : classes) nnew += uint32_t(c.size());
  const uint32_t len = code_len(uint64_t(ninput) + nnew);
  std::vector<uint8_t> d;
  uint16_t flags =
      uint16_t((p.huffman ? 1 : 0) | (p.refagg ? 2 : 0) | (p.use_retained ? 0x100 : 0) |
               ((p.dh_table - 4) << 2) | ((p.dw_table - 2) << 4) | (p.retain ? 0x200 : 0) |
               (p.tmpl << 10) | (p.rtemplate << 12));
  put16(d, flags);
  if (!p.huffman)
    for (size_t i = 0; i < (p.tmpl == 0 ? 4u : 1u); ++i) {
      d.push_back(uint8_t(int8_t(p.at[i].x)));
      d.push_back(uint8_t(int8_t(p.at[i].y)));
    }
  if (p.refagg && p.rtemplate == 0)
    for (int i = 0; i < 2; ++i) {
      d.push_back(uint8_t(int8_t(p.rat[i].x)));
      d.push_back(uint8_t(int8_t(p.rat[i].y)));
    }
  uint32_t nexp = 0;
  for (bool f : export_flags) nexp += f;
  put32(d, nexp);
  put32(d, nnew);

  MqEncoder mq;
  BitWriter bw;
  std::vector<uint8_t> iadh(512), iadw(512), iaex(512), iaai(512);
  std::vector<uint8_t> gcx(p.tmpl == 0 ? 65536 : p.tmpl == 1 ? 8192 : 1024, 0);
  std::vector<uint8_t> rcx(p.rtemplate == 0 ? 8192 : 1024, 0);
  // Continues with the bit statistics an earlier call with retain left behind, so that call has to
  // have used the same templates for the array sizes to fit. The integer contexts start fresh.
  if (p.use_retained) {
    gcx = retained_generic;
    rcx = retained_refinement;
  }
  TextCtx tc(len);
  const HuffEncoder b4 = HuffEncoder::standard(p.dh_table), b2 = HuffEncoder::standard(p.dw_table),
                    b1 = HuffEncoder::standard(1), b15 = HuffEncoder::standard(15);
  TextParams tp;
  tp.huffman = p.huffman;
  tp.refine = true;
  tp.rtemplate = p.rtemplate;
  tp.rat = p.rat;
  uint32_t height = 0;
  for (auto& cls : classes) {
    uint32_t h = cls.at(0).bitmap.h;
    // Heights are coded as steps from the class before, starting from 0. With standard table 4,
    // which starts at 1, the height has to rise from class to class.
    if (p.huffman)
      b4.encode(bw, int32_t(h - height));
    else
      encode_int(mq, iadh, int32_t(h) - int32_t(height));
    height = h;
    uint32_t width = 0;
    std::vector<Img> class_bitmaps;
    for (auto& ns : cls) {
      if (ns.kind == 2) {
        Img agg(ns.bitmap.w, h);
        render_text(agg, known, ns.parts, tp);
        ns.bitmap = agg;
      }
      const Img& bm = ns.bitmap;
      // Widths are steps within the class: 10, 12, 9 are sent as 10, 2, -3, and the out-of-band
      // value closes the class.
      if (p.huffman)
        b2.encode(bw, int32_t(bm.w - width));
      else
        encode_int(mq, iadw, int32_t(bm.w) - int32_t(width));
      width = bm.w;
      if (!p.refagg) {
        if (p.huffman)
          class_bitmaps.push_back(bm);
        else
          encode_generic(mq, gcx, bm, p.tmpl, false, p.at);
      } else if (ns.kind == 1) {
        // A count of 1 selects the short form: an id, an offset and a refinement, without strips
        // or positions. The arithmetic path uses the text coder's id and offset contexts, because
        // the statistics are shared with aggregates.
        if (p.huffman) {
          b1.encode(bw, 1);
          bw.bits(ns.ref_id, std::max<uint32_t>(len, 1));
          b15.encode(bw, ns.rdx);
          b15.encode(bw, ns.rdy);
          MqEncoder sub;
          encode_refinement(sub, rcx, bm, known.at(ns.ref_id), ns.rdx, ns.rdy, p.rtemplate, p.rat,
                            false);
          auto bytes = sub.finish();
          b1.encode(bw, int32_t(bytes.size()));
          bw.bytes(bytes);
        } else {
          encode_int(mq, iaai, 1);
          encode_iaid(mq, tc.iaid, len, ns.ref_id);
          encode_int(mq, tc.iardx, ns.rdx);
          encode_int(mq, tc.iardy, ns.rdy);
          encode_refinement(mq, rcx, bm, known.at(ns.ref_id), ns.rdx, ns.rdy, p.rtemplate, p.rat,
                            false);
        }
      } else {
        if (p.huffman) {
          b1.encode(bw, int32_t(ns.parts.size()));
          encode_text(nullptr, nullptr, &rcx, &bw, len, known, ns.parts, tp);
        } else {
          encode_int(mq, iaai, int32_t(ns.parts.size()));
          encode_text(&mq, &tc, &rcx, nullptr, len, known, ns.parts, tp);
        }
      }
      known.push_back(bm);
    }
    if (p.huffman)
      b2.encode(bw, std::nullopt);
    else
      encode_int(mq, iadw, std::nullopt);
    if (p.huffman && !p.refagg) {
      // The bitmaps stand side by side in one strip: widths 5 and 7 make 12 pixels, 2 bytes a row.
      // A size of 0 announces plain rows instead of coded data.
      uint32_t totw = 0;
      for (auto& b : class_bitmaps) totw += b.w;
      Img coll(totw, h);
      uint32_t x = 0;
      for (auto& b : class_bitmaps) {
        compose(coll, b, x, 0, 4);
        x += b.w;
      }
      if (p.mmr_collective) {
        const auto t6 = mmr_coder(coll);
        b1.encode(bw, int32_t(t6.size()));
        bw.bytes(t6);
      } else {
        b1.encode(bw, 0);
        bw.bytes(pack_rows(coll));
      }
    }
  }
  // Export runs, starting with the not-exported flag.
  std::vector<int32_t> runs;
  bool cur = false;
  size_t i = 0;
  // Run lengths alternate between left out and exported: flags 1, 1, 0 give 0, 2, 1, with the
  // leading 0 because the first symbol is exported.
  while (i < export_flags.size()) {
    int32_t n = 0;
    while (i < export_flags.size() && export_flags[i] == cur) ++n, ++i;
    runs.push_back(n);
    cur = !cur;
  }
  for (int32_t r : runs) {
    if (p.huffman)
      b1.encode(bw, r);
    else
      encode_int(mq, iaex, r);
  }
  std::vector<uint8_t> coded = p.huffman ? bw.take() : mq.finish();
  d.insert(d.end(), coded.begin(), coded.end());
  if (p.retain) {
    retained_generic = gcx;
    retained_refinement = rcx;
  }
  std::vector<Img> exported;
  for (size_t k = 0; k < export_flags.size(); ++k)
    if (export_flags[k]) exported.push_back(known.at(k));
  uint32_t num = next_number;
  segment(0, refs, d);
  if (dictionaries.size() <= num) dictionaries.resize(num + 1);
  dictionaries[num] = exported;
  return num;
}

// The symbols of the named dictionaries are joined in the order of dicts, and an instance's id is
// an index into that list. declared_instances lets the count in the stream differ from the size of
// inst.
uint32_t StreamBuilder::text_region(const std::vector<uint32_t>& dicts, uint32_t w, uint32_t h,
                                    uint32_t x, uint32_t y, int op,
                                    const std::vector<Instance>& inst, const TextParams& p,
                                    bool intermediate, uint32_t declared_instances) {
  std::vector<Img> syms;
  for (uint32_t dn : dicts)
    for (auto& s : dictionaries.at(dn)) syms.push_back(s);
  const uint32_t len = code_len(syms.size());
  std::vector<uint8_t> d;
  region_info(d, w, h, x, y, op);
  uint16_t flags = uint16_t((p.huffman ? 1 : 0) | (p.refine ? 2 : 0) | (p.logstrips << 2) |
                            (p.refcorner << 4) | (p.transposed ? 0x40 : 0) | (p.combop << 7) |
                            (p.defpixel << 9) | ((p.dsoffset & 0x1F) << 10) | (p.rtemplate << 15));
  put16(d, flags);
  if (p.huffman)
    put16(d, uint32_t(p.sel_fs | (p.sel_ds << 2) | (p.sel_dt << 4) | (p.sel_rd << 6) |
                      (p.sel_rd << 8) | (p.sel_rd << 10) | (p.sel_rd << 12)));
  if (p.refine && p.rtemplate == 0)
    for (int i = 0; i < 2; ++i) {
      d.push_back(uint8_t(int8_t(p.rat[i].x)));
      d.push_back(uint8_t(int8_t(p.rat[i].y)));
    }
  put32(d, declared_instances == UINT32_MAX ? uint32_t(inst.size()) : declared_instances);
  std::vector<uint8_t> coded;
  if (p.huffman) {
    BitWriter bw;
    uint32_t hl = std::max<uint32_t>(len, 1);
    symbol_id_table_bits(bw, uint32_t(syms.size()), hl);
    std::vector<uint8_t> rcx(p.rtemplate == 0 ? 8192 : 1024, 0);
    encode_text(nullptr, nullptr, &rcx, &bw, hl, syms, inst, p);
    coded = bw.take();
  } else {
    MqEncoder mq;
    TextCtx tc(len);
    std::vector<uint8_t> rcx(p.rtemplate == 0 ? 8192 : 1024, 0);
    encode_text(&mq, &tc, &rcx, nullptr, len, syms, inst, p);
    coded = mq.finish();
  }
  d.insert(d.end(), coded.begin(), coded.end());
  Img region(w, h, uint8_t(p.defpixel));
  render_text(region, syms, inst, p);
  uint32_t num = next_number;
  segment(intermediate ? 4 : 6, dicts, d);
  if (intermediate)
    stored.push_back({num, region});
  else
    compose(page, region, x, y, op);
  return num;
}

uint32_t StreamBuilder::pattern_dictionary(const std::vector<Img>& patterns, int tmpl, bool mmr) {
  uint32_t pw = patterns.at(0).w, ph = patterns.at(0).h;
  Img coll(pw * uint32_t(patterns.size()), ph);
  for (size_t g = 0; g < patterns.size(); ++g) compose(coll, patterns[g], int64_t(g * pw), 0, 4);
  std::vector<uint8_t> d;
  d.push_back(uint8_t((tmpl << 1) | (mmr ? 1 : 0)));
  d.push_back(uint8_t(pw));
  d.push_back(uint8_t(ph));
  put32(d, uint32_t(patterns.size() - 1));
  // The first adaptive pixel lies one pattern width to the left, at the same spot of the previous
  // pattern. The positions are not written, as the format fixes them.
  std::vector<At> at = {{-int(pw), 0}, {-3, -1}, {2, -2}, {-2, -2}};
  std::vector<uint8_t> coded;
  if (mmr) {
    coded = mmr_coder(coll);
  } else {
    MqEncoder mq;
    std::vector<uint8_t> cx(tmpl == 0 ? 65536 : tmpl == 1 ? 8192 : 1024, 0);
    encode_generic(mq, cx, coll, tmpl, false, at);
    coded = mq.finish();
  }
  d.insert(d.end(), coded.begin(), coded.end());
  uint32_t num = next_number;
  segment(16, {}, d);
  return num;
}

uint32_t StreamBuilder::halftone_region(uint32_t pattern_dict, const std::vector<Img>& patterns,
                                        uint32_t w, uint32_t h, uint32_t x, uint32_t y, int op,
                                        uint32_t hgw, uint32_t hgh, int32_t hgx, int32_t hgy,
                                        uint16_t hrx, uint16_t hry,
                                        const std::vector<uint32_t>& gray, int tmpl,
                                        bool enable_skip, int hcombop, int defpixel, bool mmr) {
  const uint32_t pw = patterns.at(0).w, ph = patterns.at(0).h;
  std::vector<uint8_t> d;
  region_info(d, w, h, x, y, op);
  d.push_back(uint8_t((mmr ? 1 : 0) | (tmpl << 1) | (enable_skip ? 8 : 0) | (hcombop << 4) |
                      (defpixel << 7)));
  put32(d, hgw);
  put32(d, hgh);
  put32(d, uint32_t(hgx));
  put32(d, uint32_t(hgy));
  put16(d, hrx);
  put16(d, hry);
  auto cell = [&](int64_t mg, int64_t ng) {
    // Grid steps are in 1/256 pixel. With hrx = 2048, hry = 0 and the origin at 0, the cell in row
    // 1, column 2 lands at x = 16, y = 8.
    return std::pair<int64_t, int64_t>{floor_div256(hgx + mg * hry + ng * hrx),
                                       floor_div256(hgy + mg * hrx - ng * hry)};
  };
  Img skip(hgw, hgh);
  if (enable_skip && !mmr)
    for (uint32_t mg = 0; mg < hgh; ++mg)
      for (uint32_t ng = 0; ng < hgw; ++ng) {
        auto [cx, cy] = cell(mg, ng);
        if (cx >= w || cx + pw <= 0 || cy >= h || cy + ph <= 0) skip.set(ng, mg, 1);
      }
  uint32_t bpp = std::max<uint32_t>(1, code_len(patterns.size()));
  MqEncoder mq;
  std::vector<uint8_t> cx(tmpl == 0 ? 65536 : tmpl == 1 ? 8192 : 1024, 0);
  std::vector<At> at;
  if (tmpl == 0)
    at = {{3, -1}, {-3, -1}, {2, -2}, {-2, -2}};
  else
    at = {{tmpl == 1 ? 3 : 2, -1}};
  std::vector<uint8_t> coded;
  for (int j = int(bpp) - 1; j >= 0; --j) {
    Img plane(hgw, hgh);
    for (uint32_t mg = 0; mg < hgh; ++mg)
      for (uint32_t ng = 0; ng < hgw; ++ng) {
        if (skip.get(ng, mg)) continue;
        uint32_t g = gray.at(size_t(mg) * hgw + ng);
        int b = (g >> j) & 1;
        // Planes are Gray coded from the top bit down: below the top, a bit is sent XORed with the
        // one above it, so 5 (101) becomes 111.
        if (j < int(bpp) - 1) b ^= (g >> (j + 1)) & 1;
        plane.set(ng, mg, b);
      }
    if (mmr) {
      auto t6 = mmr_coder(plane);
      coded.insert(coded.end(), t6.begin(), t6.end());
    } else {
      // These planes run through one coder and one set of contexts, so finish() comes after the
      // last. MMR planes are coded apart and appended.
      encode_generic(mq, cx, plane, tmpl, false, at, enable_skip ? &skip : nullptr);
    }
  }
  if (!mmr) coded = mq.finish();
  d.insert(d.end(), coded.begin(), coded.end());
  Img region(w, h, uint8_t(defpixel));
  for (uint32_t mg = 0; mg < hgh; ++mg)
    for (uint32_t ng = 0; ng < hgw; ++ng) {
      auto [cx2, cy2] = cell(mg, ng);
      uint32_t g = gray.at(size_t(mg) * hgw + ng);
      if (g < patterns.size()) compose(region, patterns[g], cx2, cy2, hcombop);
    }
  uint32_t num = next_number;
  segment(22, {pattern_dict}, d);
  compose(page, region, x, y, op);
  return num;
}

}  // namespace ovtest::jbig2
