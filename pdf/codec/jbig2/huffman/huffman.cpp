/*
 * Builds Huffman decoding trees from table lines and reads values with them. Lines come from the
 * built-in standard tables or from a code table segment; both go through
 * jbig2_build_huffman_table, which derives the codes from the prefix lengths and the order of the
 * lines alone. jbig2_huffman_decode then walks the tree bit by bit to a leaf and adds the extra
 * range bits to the leaf's base. Standard tables are built on first use and kept in the caller's
 * slots.
 */
#include "pdf/codec/jbig2/huffman/huffman.h"

#include <span>

namespace folaria::jbig2 {

namespace {

struct L {
  uint8_t prefix;
  uint8_t range;
  int32_t low;
  uint8_t kind;  // 0 normal, 1 lower, 2 upper, 3 out-of-band
};

// Lines of T.88 Tables B.1 to B.15: prefix length, range length, range low, line kind.
// Plain arrays, so that nothing is built at start-up.
constexpr L kB1[] = {{1, 4, 0, 0}, {2, 8, 16, 0}, {3, 16, 272, 0}, {3, 32, 65808, 2}};
// The prefix lengths 1, 2, 3, 4, 5, 6, 6 yield the codes 0, 10, 110, 1110, 11110, 111110 and
// 111111. The order of the lines decides which of the two longest codes is the out-of-band one, so
// lines must not be rearranged.
constexpr L kB2[] = {{1, 0, 0, 0},  {2, 0, 1, 0},   {3, 0, 2, 0}, {4, 3, 3, 0},
                     {5, 6, 11, 0}, {6, 32, 75, 2}, {6, 0, 0, 3}};
constexpr L kB3[] = {{8, 8, -256, 0}, {1, 0, 0, 0},     {2, 0, 1, 0},   {3, 0, 2, 0}, {4, 3, 3, 0},
                     {5, 6, 11, 0},   {8, 32, -257, 1}, {7, 32, 75, 2}, {6, 0, 0, 3}};
constexpr L kB4[] = {{1, 0, 1, 0}, {2, 0, 2, 0},  {3, 0, 3, 0},
                     {4, 3, 4, 0}, {5, 6, 12, 0}, {5, 32, 76, 2}};
constexpr L kB5[] = {{7, 8, -255, 0}, {1, 0, 1, 0},  {2, 0, 2, 0},     {3, 0, 3, 0},
                     {4, 3, 4, 0},    {5, 6, 12, 0}, {7, 32, -256, 1}, {6, 32, 76, 2}};
constexpr L kB6[] = {{5, 10, -2048, 0}, {4, 9, -1024, 0}, {4, 8, -512, 0}, {4, 7, -256, 0},
                     {5, 6, -128, 0},   {5, 5, -64, 0},   {4, 5, -32, 0},  {2, 7, 0, 0},
                     {3, 7, 128, 0},    {3, 8, 256, 0},   {4, 9, 512, 0},  {4, 10, 1024, 0},
                     {6, 32, -2049, 1}, {6, 32, 2048, 2}};
constexpr L kB7[] = {{4, 9, -1024, 0}, {3, 8, -512, 0},   {4, 7, -256, 0}, {5, 6, -128, 0},
                     {5, 5, -64, 0},   {4, 5, -32, 0},    {4, 5, 0, 0},    {5, 5, 32, 0},
                     {5, 6, 64, 0},    {4, 7, 128, 0},    {3, 8, 256, 0},  {3, 9, 512, 0},
                     {3, 10, 1024, 0}, {5, 32, -1025, 1}, {5, 32, 2048, 2}};
constexpr L kB8[] = {{8, 3, -15, 0}, {9, 1, -7, 0},   {8, 1, -5, 0},   {9, 0, -3, 0},
                     {7, 0, -2, 0},  {4, 0, -1, 0},   {2, 1, 0, 0},    {5, 0, 2, 0},
                     {6, 0, 3, 0},   {3, 4, 4, 0},    {6, 1, 20, 0},   {4, 4, 22, 0},
                     {4, 5, 38, 0},  {5, 6, 70, 0},   {5, 7, 134, 0},  {6, 7, 262, 0},
                     {7, 8, 390, 0}, {6, 10, 646, 0}, {9, 32, -16, 1}, {9, 32, 1670, 2},
                     {2, 0, 0, 3}};
constexpr L kB9[] = {{8, 4, -31, 0},   {9, 2, -15, 0}, {8, 2, -11, 0},   {9, 1, -7, 0},
                     {7, 1, -5, 0},    {4, 1, -3, 0},  {3, 1, -1, 0},    {3, 1, 1, 0},
                     {5, 1, 3, 0},     {6, 1, 5, 0},   {3, 5, 7, 0},     {6, 2, 39, 0},
                     {4, 5, 43, 0},    {4, 6, 75, 0},  {5, 7, 139, 0},   {5, 8, 267, 0},
                     {6, 8, 523, 0},   {7, 9, 779, 0}, {6, 11, 1291, 0}, {9, 32, -32, 1},
                     {9, 32, 3339, 2}, {2, 0, 0, 3}};
constexpr L kB10[] = {{7, 4, -21, 0},   {8, 0, -5, 0},    {7, 0, -4, 0},   {5, 0, -3, 0},
                      {2, 2, -2, 0},    {5, 0, 2, 0},     {6, 0, 3, 0},    {7, 0, 4, 0},
                      {8, 0, 5, 0},     {2, 6, 6, 0},     {5, 5, 70, 0},   {6, 5, 102, 0},
                      {6, 6, 134, 0},   {6, 7, 198, 0},   {6, 8, 326, 0},  {6, 9, 582, 0},
                      {6, 10, 1094, 0}, {7, 11, 2118, 0}, {8, 32, -22, 1}, {8, 32, 4166, 2},
                      {2, 0, 0, 3}};
constexpr L kB11[] = {{1, 0, 1, 0},  {2, 1, 2, 0},  {4, 0, 4, 0},   {4, 1, 5, 0},  {5, 1, 7, 0},
                      {5, 2, 9, 0},  {6, 2, 13, 0}, {7, 2, 17, 0},  {7, 3, 21, 0}, {7, 4, 29, 0},
                      {7, 5, 45, 0}, {7, 6, 77, 0}, {7, 32, 141, 2}};
constexpr L kB12[] = {{1, 0, 1, 0},  {2, 0, 2, 0},  {3, 1, 3, 0},  {5, 0, 5, 0},  {5, 1, 6, 0},
                      {6, 1, 8, 0},  {7, 0, 10, 0}, {7, 1, 11, 0}, {7, 2, 13, 0}, {7, 3, 17, 0},
                      {7, 4, 25, 0}, {8, 5, 41, 0}, {8, 32, 73, 2}};
constexpr L kB13[] = {{1, 0, 1, 0},  {3, 0, 2, 0},  {4, 0, 3, 0},   {5, 0, 4, 0},  {4, 1, 5, 0},
                      {3, 3, 7, 0},  {6, 1, 15, 0}, {6, 2, 17, 0},  {6, 3, 21, 0}, {6, 4, 29, 0},
                      {6, 5, 45, 0}, {7, 6, 77, 0}, {7, 32, 141, 2}};
constexpr L kB14[] = {{3, 0, -2, 0}, {3, 0, -1, 0}, {1, 0, 0, 0}, {3, 0, 1, 0}, {3, 0, 2, 0}};
constexpr L kB15[] = {{7, 4, -24, 0}, {6, 2, -8, 0},   {5, 1, -4, 0}, {4, 0, -2, 0}, {3, 0, -1, 0},
                      {1, 0, 0, 0},   {3, 0, 1, 0},    {4, 0, 2, 0},  {5, 1, 3, 0},  {6, 2, 5, 0},
                      {7, 4, 9, 0},   {7, 32, -25, 1}, {7, 32, 25, 2}};
// Spans, since the tables differ in length; table n sits at index n - 1.
constexpr std::span<const L> kTables[15] = {kB1, kB2,  kB3,  kB4,  kB5,  kB6,  kB7, kB8,
                                            kB9, kB10, kB11, kB12, kB13, kB14, kB15};

}  // namespace

std::vector<Jbig2TableLine> jbig2_standard_table_lines(int n) {
  std::vector<Jbig2TableLine> out;
  if (n < 1 || n > 15) return out;
  for (const L& l : kTables[n - 1]) {
    Jbig2TableLine t;
    t.prefix_length = l.prefix;
    t.range_length = l.range;
    t.range_low = l.low;
    // Upper lines need no flag: they decode like normal ones, adding 32 range bits to the low end.
    t.is_lower = l.kind == 1;
    t.is_oob = l.kind == 3;
    out.push_back(t);
  }
  return out;
}

Jbig2Result<Jbig2HuffmanTable> jbig2_build_huffman_table(std::span<const Jbig2TableLine> lines) {
  unsigned lenmax = 0;
  for (const auto& l : lines) lenmax = l.prefix_length > lenmax ? l.prefix_length : lenmax;
  // Codes are held in 32 bits. A segment can state prefix lengths up to 255, so this is where
  // those are turned away.
  if (lenmax > 32) return err_huffman(kHuffmanPrefixTooLong);
  std::vector<uint64_t> lencount(lenmax + 2, 0);
  for (const auto& l : lines) lencount[l.prefix_length]++;
  // A prefix length of 0 means the line has no code; counting such lines would shift the first
  // code of length 1 away from 0.
  lencount[0] = 0;
  Jbig2HuffmanTable t;
  t.nodes.reserve(lines.size() * 2 + 1);
  // The root is node 0 and is nobody's child, so a child index of 0 can stand for "no branch".
  t.nodes.push_back({});
  int64_t firstcode = 0;
  for (unsigned curlen = 1; curlen <= lenmax; ++curlen) {
    // The first code of a length follows the last one of the length before, with a zero appended.
    // For lengths 1, 2, 3, 3 the first codes are 0, then (0 + 1) * 2 = 2 (binary 10), then (2 + 1)
    // * 2 = 6 (110), and the second code of length 3 is 111.
    firstcode = (firstcode + int64_t(lencount[curlen - 1])) * 2;
    if (firstcode > INT32_MAX) return err_huffman(kHuffmanInvalid);
    int64_t curcode = firstcode;
    // Lines of equal length take consecutive codes in the order they are listed.
    for (const auto& l : lines) {
      if (l.prefix_length != curlen) continue;
      if (curcode >= 0xFFFFFFFFll) return err_huffman(kHuffmanInvalid);
      uint32_t code = uint32_t(curcode++);
      uint32_t node = 0;
      for (int b = int(curlen) - 1; b >= 0; --b) {
        // A leaf on the way down means that a shorter code is a prefix of this one.
        if (t.nodes[node].leaf) return err_huffman(kHuffmanPrefixConflict);
        unsigned bit = (code >> b) & 1;
        if (b == 0) {
          uint32_t child = t.nodes[node].child[bit];
          if (child == 0) {
            // Nodes are linked by index, since push_back may move the vector and leave references
            // dangling; the leaf reference below is taken only after the push.
            child = uint32_t(t.nodes.size());
            t.nodes.push_back({});
            t.nodes[node].child[bit] = child;
          } else if (!t.nodes[child].leaf) {
            // A longer code already passes through here.
            return err_huffman(kHuffmanPrefixConflict);
          }
          Jbig2HuffmanNode& leaf = t.nodes[child];
          leaf.leaf = true;
          leaf.is_lower = l.is_lower;
          leaf.is_oob = l.is_oob;
          leaf.range_length = l.range_length;
          leaf.range_low = l.range_low;
        } else {
          uint32_t child = t.nodes[node].child[bit];
          if (child == 0) {
            child = uint32_t(t.nodes.size());
            t.nodes.push_back({});
            t.nodes[node].child[bit] = child;
          }
          node = child;
        }
      }
    }
  }
  return t;
}

// Reads one value, leaving r just after its range bits. A table without codes has only the root,
// which is not a leaf, so decoding with it always ends in an error.
Jbig2Result<Jbig2HuffmanValue> jbig2_huffman_decode(const Jbig2HuffmanTable& t, Jbig2Reader& r) {
  uint32_t node = 0;
  while (!t.nodes[node].leaf) {
    int b = r.bit();
    // Running out of data gives kInvalid, whereas a bit pattern that no code has gives a Huffman
    // error.
    if (b < 0) return kInvalid;
    uint32_t child = t.nodes[node].child[b];
    if (child == 0) return err_huffman(kHuffmanInvalid);
    node = child;
  }
  const Jbig2HuffmanNode& n = t.nodes[node];
  // Returns before the range bits, as an out-of-band code has none.
  if (n.is_oob) return Jbig2HuffmanValue{0, true};
  J2_TRY(uint32_t bits, r.bits(n.range_length, err_huffman(kHuffmanInvalid)));
  // Lower lines count downwards: with a low of -257, range bits of 3 give -260. The sum is
  // unsigned so that 32 range bits may wrap without signed overflow.
  uint32_t v = n.is_lower ? uint32_t(n.range_low) - bits : uint32_t(n.range_low) + bits;
  return Jbig2HuffmanValue{int32_t(v), false};
}

Jbig2Result<Jbig2HuffmanTable> jbig2_read_code_table_segment(std::span<const uint8_t> data) {
  // The fixed part is a flags byte and two 32-bit bounds; the lines follow it as packed bits.
  if (data.size() < 9) return kInvalid;
  uint8_t flags = data[0];
  bool htoob = flags & 1;
  // The widths of the prefix-length and range-length fields, 1 to 8 bits each, so what they hold
  // fits a uint8_t.
  unsigned htps = ((flags >> 1) & 7) + 1;
  unsigned htrs = ((flags >> 4) & 7) + 1;
  int32_t htlow = int32_t(read_be32(data.data() + 1));
  int32_t hthigh = int32_t(read_be32(data.data() + 5));
  Jbig2Reader r(data);
  // Nine bytes of eight bits.
  r.position = 72;
  std::vector<Jbig2TableLine> lines;
  // Kept in 64 bits, so that a step past INT32_MAX can be detected instead of overflowing.
  int64_t cur = htlow;
  const Jbig2Error e = err_huffman(kHuffmanInvalid);
  // Each line starts where the one before ended: from 0, a range length of 4 covers 0 to 15 and
  // the next line starts at 16. With hthigh at or below htlow there are no such lines, and the
  // closing ones follow directly.
  while (cur < hthigh) {
    if (lines.size() >= 65536) return e;
    J2_TRY(uint32_t preflen, r.bits(htps, e));
    J2_TRY(uint32_t rangelen, r.bits(htrs, e));
    Jbig2TableLine l;
    l.range_low = int32_t(cur);
    l.prefix_length = uint8_t(preflen);
    l.range_length = uint8_t(rangelen);
    lines.push_back(l);
    if (rangelen > 63 || rangelen >= 32) return e;  // a 2^32 step always leaves the i32 range
    cur += int64_t(1) << rangelen;
    if (cur > INT32_MAX) return e;
  }
  {
    // The lower line covers everything below htlow, counting down from htlow - 1. Only its prefix
    // length is stored; the range length is fixed at 32.
    J2_TRY(uint32_t preflen, r.bits(htps, e));
    // With htlow at INT32_MIN there is no value below to start from.
    if (int64_t(htlow) - 1 < INT32_MIN) return e;
    Jbig2TableLine l;
    l.range_low = htlow - 1;
    l.prefix_length = uint8_t(preflen);
    l.range_length = 32;
    l.is_lower = true;
    lines.push_back(l);
  }
  {
    J2_TRY(uint32_t preflen, r.bits(htps, e));
    Jbig2TableLine l;
    // The upper line starts at cur rather than hthigh, because the last step may have gone beyond
    // hthigh.
    l.range_low = int32_t(cur);
    l.prefix_length = uint8_t(preflen);
    l.range_length = 32;
    lines.push_back(l);
  }
  if (htoob) {
    J2_TRY(uint32_t preflen, r.bits(htps, e));
    Jbig2TableLine l;
    l.prefix_length = uint8_t(preflen);
    l.is_oob = true;
    lines.push_back(l);
  }
  // The lines go in as read: normal, lower, upper, then out-of-band. That order settles the codes
  // among equal prefix lengths.
  return jbig2_build_huffman_table(lines);
}

Jbig2TableRef jbig2_standard_table(Jbig2StandardTables& slots, int n) {
  if (n < 1 || n > 15) return nullptr;
  // Filled on the first request for table n; later calls return the same table.
  auto& slot = slots[n - 1];
  if (!slot) {
    auto lines = jbig2_standard_table_lines(n);
    auto t = jbig2_build_huffman_table(lines);
    slot = std::make_shared<const Jbig2HuffmanTable>(t.take());
  }
  return slot;
}

}  // namespace folaria::jbig2
