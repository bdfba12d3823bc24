#include "pdf/codec/inflate.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "pdf/codec/inflate_kernels.h"
#include "pdf/codec/kernels.h"

namespace folaria::codec {

namespace {
constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kClOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
constexpr size_t kWindow = 32768;
// The low n bits.
constexpr auto kMask = [] {
  std::array<uint32_t, 32> m{};
  for (uint32_t n = 0; n < 32; ++n) m[n] = (uint32_t{1} << n) - 1;
  return m;
}();
// First-level widths: most codes fit, and the tables stay small to build for short streams.
constexpr uint32_t kLitRoot = 10, kDistRoot = 8, kLengthsRoot = 7;

// A first-level literal/length entry may stand for two literals (kPair) when both codes fit in
// the first level's bits: a run of short literals then costs one lookup and one branch a pair.
// The flags' bits 12..13 count an entry's literals. A pair's extra bits are its second code's
// length: the careful path, which takes bits consumed less extra bits and the value's low byte,
// reads it as its first literal alone (the bits after it may not have come in yet).
constexpr uint32_t kLiteral = 1u << 12, kPair = 1u << 13, kEnd = 1u << 14, kLink = 1u << 15;
constexpr uint32_t kLiterals = kLiteral | kPair;

enum class Code : uint8_t { LitLen, Dist, Lengths };

constexpr uint32_t entry(uint32_t len, uint32_t extra, uint32_t flags, uint32_t value) {
  return len | (extra << 8) | flags | (value << 16);
}

// No code: consumes nothing. In a literal/length table it also bears the block end's flag, so
// that the fast loop tells both from a length with one test; a distance's reads as distance 0.
constexpr uint32_t invalid_entry(Code kind) { return kind == Code::LitLen ? kEnd : 0; }

// Each symbol's entry less its code's length. The bits consumed count a length's or distance's
// extra bits too: the fast loop then moves past a code and its extra bits with one shift.
constexpr auto kLitLenEntries = [] {
  std::array<uint32_t, 288> e{};
  for (uint32_t s = 0; s < 288; ++s)
    e[s] = s < 256    ? entry(0, 0, kLiteral, s)
           : s == 256 ? entry(0, 0, kEnd, 0)
           : s <= 285 ? entry(kLenExtra[s - 257], kLenExtra[s - 257], 0, kLenBase[s - 257])
                      : invalid_entry(Code::LitLen);
  return e;
}();
constexpr auto kDistEntries = [] {
  std::array<uint32_t, 32> e{};
  for (uint32_t s = 0; s < 30; ++s) e[s] = entry(kDistExtra[s], kDistExtra[s], 0, kDistBase[s]);
  return e;
}();

constexpr uint32_t entry_of(Code kind, uint32_t sym, uint32_t len) {
  switch (kind) {
    case Code::LitLen:
      return sym < 286 ? kLitLenEntries[sym] + len : invalid_entry(kind);
    case Code::Dist:
      return sym < 30 ? kDistEntries[sym] + len : invalid_entry(kind);
    case Code::Lengths: {
      // Repeats count their extra bits too, as lengths and distances do.
      const uint32_t extra = sym == 16 ? 2 : sym == 17 ? 3 : sym == 18 ? 7 : 0;
      return entry(len + extra, extra, 0, sym);
    }
  }
  return 0;
}

constexpr auto kReversedBytes = [] {
  std::array<uint8_t, 256> r{};
  for (uint32_t i = 0; i < 256; ++i)
    for (uint32_t b = 0; b < 8; ++b) r[i] |= static_cast<uint8_t>(((i >> b) & 1) << (7 - b));
  return r;
}();

constexpr auto kReversed10 = [] {
  std::array<uint16_t, 1024> r{};
  for (uint32_t i = 0; i < 1024; ++i)
    for (uint32_t b = 0; b < 10; ++b) r[i] |= static_cast<uint16_t>(((i >> b) & 1) << (9 - b));
  return r;
}();

// As reversed, for a code of at most 10 bits: one load, not two.
inline uint32_t reversed_short(uint32_t code, uint32_t len) {
  return kReversed10[code] >> (10 - len);
}
static_assert(kLitRoot <= 10 && kDistRoot <= 10 && kLengthsRoot <= 10,
              "a first level's codes are reversed by reversed_short");

// The low len bits of code in reverse order (len at most 15; deflate sends codes' first bit first).
inline uint32_t reversed(uint32_t code, uint32_t len) {
  const uint32_t r16 =
      (uint32_t{kReversedBytes[code & 0xFF]} << 8) | kReversedBytes[(code >> 8) & 0xFF];
  return r16 >> (16 - len);
}

// Which symbols have each code length, as sets of bits: within a length, codes go to symbols in
// their order, so the sets give each length's symbols in code order without a sort (a sort's
// counters make a chain through memory from each symbol to the next of its length).
struct LengthSets {
  static constexpr size_t kWords = 5;  // 320 symbols, more than any code has
  uint64_t of[16][kWords];
  uint32_t count[16];
  uint32_t max = 0;  // the longest length in use
  size_t words;
  LengthSets(const uint8_t* lengths, size_t n) : words((n + 63) / 64) {
#if defined(__SSE2__)
    length_sets<kWords>(lengths, n, words, of, count, max);
#else
    for (uint32_t len = 0; len < 16; ++len) {
      count[len] = 0;
      for (size_t w = 0; w < words; ++w) of[len][w] = 0;
    }
    for (size_t s = 0; s < n; ++s) {
      const uint32_t len = lengths[s] & 15;
      of[len][s / 64] |= uint64_t{1} << (s % 64);
      count[len]++;
      max = std::max(max, len);
    }
#endif
    count[0] = 0;
    for (uint32_t len = max + 1; len < 16; ++len) count[len] = 0;
  }
  // Calls f(symbol) for the first n symbols of length len (n at most its count), in order. The
  // loop runs by the count, not by the words: a loop over each word's bits would end in a branch
  // that is hard to foretell once for every word of every length.
  template <class F>
  void each(uint32_t len, uint32_t n, F&& f) const {
    const uint64_t* word = of[len];
    uint64_t m = *word;
    for (; n; --n) {
      while (!m) m = *++word;
      f(static_cast<uint32_t>((word - of[len]) * 64 + static_cast<size_t>(__builtin_ctzll(m))));
      m &= m - 1;
    }
  }
};

// Copies a table's first half entries above themselves, in 16-byte steps: the string move a
// plain copy of unknown size becomes starts up slower than these short copies take.
inline void double_up(uint32_t* t, size_t half) {
#if defined(__SSE2__)
  if (half >= 4) return copy_words_16(t + half, t, half);
#endif
  for (size_t i = 0; i < half; ++i) t[half + i] = t[i];
}

// The literal codes short enough to be one of a pair, recorded as the first level is filled a
// length at a time: each one's reversed code and its symbol.
struct ShortLiterals {
  uint16_t rev[256];
  uint32_t sym[256];
  uint32_t at[17] = {0};  // where each length's codes begin; its end is the next length's start
  uint32_t n = 0;
  uint32_t shortest = 16;  // the shortest length with a literal
  void start(uint32_t len) { at[len] = at[len + 1] = n; }
  void add(uint32_t len, uint32_t r, uint32_t s) {
    if (n == 0) shortest = len;
    rev[n] = static_cast<uint16_t>(r);
    sym[n++] = s;
    at[len + 1] = n;
  }
  // Places the entries of the pairs whose two codes take len bits in all, in a first level of
  // 2^len entries that are copied above themselves after: a pair's index is the first code's bits
  // and then the second's, which no other code or pair shares (the codes are prefix-free). The
  // outer loop takes the fewer codes: each inner loop's end is a branch hard to foretell.
  void pairs(uint32_t* t, uint32_t len) const {
    for (uint32_t l1 = shortest; l1 + shortest <= len; ++l1) {
      const uint32_t l2 = len - l1, a0 = at[l1], a1 = at[l1 + 1], b0 = at[l2], b1 = at[l2 + 1];
      const uint32_t both = len | (l2 << 8) | kPair;
      if (a1 - a0 <= b1 - b0) {
        for (uint32_t a = a0; a < a1; ++a)
          for (uint32_t b = b0; b < b1; ++b)
            t[rev[a] | (uint32_t{rev[b]} << l1)] = both | (sym[a] << 16) | (sym[b] << 24);
      } else {
        for (uint32_t b = b0; b < b1; ++b)
          for (uint32_t a = a0; a < a1; ++a)
            t[rev[a] | (uint32_t{rev[b]} << l1)] = both | (sym[a] << 16) | (sym[b] << 24);
      }
    }
  }
};

// Builds t for the code lengths given; false when the lengths do not make a usable code: over-
// subscribed, or incomplete beyond a lone one-bit code (or no code at all, where `may_be_empty`).
// The lengths are read in whole 16-byte pieces: up to count rounded up to 16 must be readable.
// The kind is a template argument: each code's entry is then a plain table load.
template <Code kind>
bool build_table(InflateTable& t, const uint8_t* lengths, size_t count, uint32_t root,
                 bool may_be_empty) {
  const LengthSets sets(lengths, count);
  const uint32_t* const n_len = sets.count;
  const uint32_t max = sets.max;
  uint32_t used = 0;
  int64_t left = 1;
  bool over = false;
  for (uint32_t len = 1; len <= 15; ++len) {
    left = left * 2 - n_len[len];
    if (left < 0) over = true;
    used += n_len[len];
  }
  // The first level always has 2^root entries: the fast loop's masks are constants.
  t.bits = root;
  if (max == 0) {
    t.entries.assign(size_t{1} << root, invalid_entry(kind));
    return may_be_empty;
  }
  const bool complete = !over && left == 0;
  // Room for the second levels of most codes too, so that adding them does not move the first.
  t.entries.reserve((size_t{3} << root) / 2);
  t.entries.resize(size_t{1} << root);
  // The first level is filled a length at a time: a code of length len sits at one index of the
  // first 2^len entries, and before the next length those are copied above themselves (the bit
  // that tells the copies apart is one the code does not read). Indices no code takes stay
  // invalid.
  uint32_t* const first_level = t.entries.data();
  first_level[0] = invalid_entry(kind);
  uint32_t code = 0;
  // A literal/length code's pairs are placed as the first level grows, those of len bits in all
  // before the copy to len + 1: the copies then give them every index they own, at no more cost
  // than one store a pair (a pass over the whole first level costs more than it saves on a short
  // stream's block).
  [[maybe_unused]] ShortLiterals shorts;
  for (uint32_t len = 1; len <= std::min(max, root); ++len, code <<= 1) {
    double_up(first_level, size_t{1} << (len - 1));
    // Codes past this length's room get none (an over-subscribed code).
    const uint32_t fit = code < (1u << len) ? std::min(n_len[len], (1u << len) - code) : 0;
    uint32_t c = code;
    if constexpr (kind == Code::LitLen) {
      shorts.start(len);
      sets.each(len, fit, [&](uint32_t sym) {
        const uint32_t r = reversed_short(c++, len);
        first_level[r] = entry_of(kind, sym, len);
        if (sym < 256 && len < root) shorts.add(len, r, sym);
      });
      shorts.pairs(first_level, len);
    } else {
      sets.each(len, fit, [&](uint32_t sym) {
        first_level[reversed_short(c++, len)] = entry_of(kind, sym, len);
      });
    }
    code += n_len[len];
  }
  uint32_t remaining[16];
  std::copy(n_len, n_len + 16, remaining);
  uint32_t prefix = UINT32_MAX, sub_at = 0, sub_bits = 0;
  for (uint32_t len = root + 1; len <= max; ++len, code <<= 1) {
    sets.each(len, n_len[len], [&](uint32_t sym) {
      const uint32_t e = entry_of(kind, sym, len);
      remaining[len]--;
      const uint32_t c = code++;
      if (c >= (1u << len)) return;  // over-subscribed: no room left for this code
      const uint32_t first = c >> (len - root);
      if (first != prefix) {
        // A second level wide enough for the codes still to come under this prefix.
        prefix = first;
        sub_bits = len - root;
        int64_t room = int64_t{1} << sub_bits;
        room -= remaining[len] + 1;
        while (room > 0 && root + sub_bits < max) {
          ++sub_bits;
          room = room * 2 - remaining[root + sub_bits];
        }
        sub_at = static_cast<uint32_t>(t.entries.size());
        t.entries.resize(sub_at + (size_t{1} << sub_bits), invalid_entry(kind));
        t.entries[reversed(first, root)] = entry(root, sub_bits, kLink, sub_at);
      }
      const uint32_t tail = len - root;
      if (tail > sub_bits) return;  // only codes that do not make a code can land here
      const uint32_t r = reversed(c & ((1u << tail) - 1), tail);
      for (uint32_t j = r; j < (1u << sub_bits); j += 1u << tail) t.entries[sub_at + j] = e;
    });
  }
  // Codes shorter than the first level (no second levels then): copies until it is full.
  for (uint32_t len = max + 1; len <= root; ++len) {
    double_up(first_level, size_t{1} << (len - 1));
    if constexpr (kind == Code::LitLen) {
      shorts.start(len);
      shorts.pairs(first_level, len);
    }
  }
  return complete || (!over && used == 1 && max == 1);
}

struct Fixed {
  InflateTable lit, dist;
  Fixed() {
    uint8_t l[288];  // a whole number of 16-byte pieces, as build_table reads
    for (int i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    build_table<Code::LitLen>(lit, l, 288, kLitRoot, false);
    std::fill(l, l + 32, 5);
    build_table<Code::Dist>(dist, l, 32, kDistRoot, false);
  }
};
const Fixed& fixed_codes() {
  static const Fixed f;
  return f;
}

// One table lookup, two for a code longer than the first level.
inline uint32_t lookup(const uint32_t* t, uint32_t root, uint64_t bits) {
  uint32_t e = t[bits & ((uint64_t{1} << root) - 1)];
  if (e & kLink) e = t[(e >> 16) + ((bits >> root) & ((1u << ((e >> 8) & 15)) - 1))];
  return e;
}

// Writes a literal entry's byte or pair of bytes.
inline void put2(uint8_t*& out, uint32_t e) {
  const uint16_t v = static_cast<uint16_t>(e >> 16);
  std::memcpy(out, &v, 2);
  out += (e >> 12) & 3;
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

struct Bits {
  InflateState& st;
  ByteView in;
  void refill(uint32_t need) {
    if (st.bit_count >= need) return;
    if (in.size() - st.input_pos >= 8) {
      // Whole bytes up to 56 bits or more at once, the bits above the count cleared after.
      st.bit_buffer |= load64(in.data() + st.input_pos) << st.bit_count;
      st.input_pos += (63 - st.bit_count) >> 3;
      st.bit_count |= 56;
      st.bit_buffer &= ~uint64_t{0} >> (64 - st.bit_count);
      return;
    }
    while (st.bit_count < need && st.bit_count <= 56 && st.input_pos < in.size()) {
      st.bit_buffer |= static_cast<uint64_t>(in[st.input_pos++]) << st.bit_count;
      st.bit_count += 8;
    }
  }
  bool take(uint32_t n, uint32_t& v) {
    refill(n);
    if (st.bit_count < n) return false;
    v = static_cast<uint32_t>(st.bit_buffer & ((1ull << n) - 1));
    st.bit_buffer >>= n;
    st.bit_count -= n;
    return true;
  }
  // Decodes one code's entry, leaving its extra bits; false on bad data or missing input.
  bool code(const InflateTable& t, uint32_t& e) {
    refill(15);
    e = lookup(t.entries.data(), t.bits, st.bit_buffer);
    const uint32_t len = (e & 0xFF) - ((e >> 8) & 15);
    if (len == 0 || len > st.bit_count) return false;
    st.bit_buffer >>= len;
    st.bit_count -= len;
    return true;
  }
  // Drops the partial byte and gives whole buffered bytes back to the input.
  void align() {
    uint32_t drop = st.bit_count % 8;
    st.bit_buffer >>= drop;
    st.bit_count -= drop;
    st.input_pos -= st.bit_count / 8;
    st.bit_buffer = 0;
    st.bit_count = 0;
  }
};
}  // namespace

InflateState InflateState::for_input(ByteView in) {
  InflateState st;
  if (codec_is_zlib_header(in.data(), in.size())) st.input_pos = 2;
  return st;
}

InflateState InflateState::whole_after_header() {
  InflateState st;
  st.input_pos = 2;
  st.keep_window = false;
  return st;
}

bool InflateState::used_up(ByteView in) const {
  if (finished) return true;
  return block == Block::Header && !match_pending && input_pos >= in.size() && bit_count < 3;
}

namespace {

// Copies len (at least 1) bytes to d from dist bytes before it, forward in wide steps, each
// reading bytes already written; the last may run into the slack.
inline void copy_back(uint8_t* d, size_t dist, size_t len) {
  const uint8_t* s = d - dist;
  size_t i = 0;
  // Most matches are short: their copy takes no branch that depends on the length.
  if (dist >= 16) {
    for (; i < 64; i += 16) std::memcpy(d + i, s + i, 16);
    for (; i < len; i += 16) std::memcpy(d + i, s + i, 16);
  } else if (dist >= 8) {
    std::memcpy(d, s, 8);
    std::memcpy(d + 8, s + 8, 8);
    for (i = 16; i < len; i += 8) std::memcpy(d + i, s + i, 8);
  } else if (dist == 1) {
    std::memset(d, *s, len);
  } else {
    // The bytes repeat every dist: after the first 8, each step of 8 copies from a whole number
    // of repeats back, at least 8.
    constexpr uint8_t kRepeats[8] = {0, 0, 8, 9, 8, 10, 12, 14};
    for (; i < len && i < 8; ++i) d[i] = s[i];
    for (const size_t back = kRepeats[dist]; i < len; i += 8) std::memcpy(d + i, d + i - back, 8);
  }
}

// Copies len bytes from dist back to out, where the first of them lie before the vector's history
// (at history), in the window; room made already. Returns the end of the copy. Kept apart, this
// rare case leaves the fast loop's output position in a register.
[[gnu::noinline]] uint8_t* copy_from_window(uint8_t* out, const uint8_t* history,
                                            const Bytes& window, size_t dist, size_t len) {
  const size_t back = dist - static_cast<size_t>(out - history), n = std::min(len, back);
  std::memcpy(out, window.data() + window.size() - back, n);
  if (n < len) copy_back(out + n, dist, len - n);
  return out + len;
}

// The output of one call: decoded straight into the caller's vector, which grows by doubling up
// to the target; back-references farther than the vector's history read the saved window.
template <class V>
struct Out {
  V& v;
  const Bytes& window;
  size_t start, pos, limit;  // positions in v: this call's first byte, the next, the target
  size_t history;            // where v's bytes that back-references may read begin
  uint8_t* p;
  Out(V& out, const Bytes& w, size_t target, bool whole)
      : v(out),
        window(w),
        start(out.size()),
        pos(out.size()),
        limit(target),
        history(whole ? 0 : out.size()),
        p(out.data()) {}
  size_t produced() const { return pos - start; }
  size_t room() const { return limit - pos; }
  // How far back a reference may reach.
  size_t reach() const { return window.size() + (pos - history); }
  // Makes room for n more bytes and the slack.
  void reserve(size_t n) {
    if (pos + n + kInflateOverrun <= v.size()) return;
    const size_t want = std::max({v.size() * 2, start + size_t{64} * 1024});
    const size_t most = limit > SIZE_MAX - kInflateOverrun ? SIZE_MAX : limit + kInflateOverrun;
    v.resize(std::max(pos + n + kInflateOverrun, std::min(want, most)));
    p = v.data();
  }
  // Copies len bytes from dist back (dist no more than reach()), room made already.
  void copy_match(size_t dist, size_t len) {
    if (dist > pos - history) {
      copy_from_window(p + pos, p + history, window, dist, len);
    } else {
      copy_back(p + pos, dist, len);
    }
    pos += len;
  }
};

// Reads a dynamic block's code lengths into st's tables; false when the input ends first.
bool read_dynamic(InflateState& st, Bits& bits) {
  uint32_t hlit, hdist, hclen;
  if (!bits.take(5, hlit) || !bits.take(5, hdist) || !bits.take(4, hclen)) return false;
  hlit += 257;
  hdist += 1;
  hclen += 4;
  if (hlit > 286 || hdist > 30) st.damaged = true;
  uint8_t cl[32] = {0};  // read in whole 16-byte pieces
  for (uint32_t i = 0; i < hclen; ++i) {
    uint32_t v;
    if (!bits.take(3, v)) return false;
    cl[kClOrder[i]] = static_cast<uint8_t>(v);
  }
  InflateTable& clt = st.lengths;
  if (!build_table<Code::Lengths>(clt, cl, 19, kLengthsRoot, false)) st.damaged = true;
  // Room for a last store of 16 beyond the lengths, and for the reads of the distance code's
  // lengths in whole 16-byte pieces.
  alignas(16) uint8_t lens[320 + 16] = {0};
  const size_t total = hlit + hdist;
  size_t i = 0;
  // A length is stored as a run of one: lengths and runs take one path, not a branch between
  // them that the mix of the two makes hard to foretell.
  auto put = [&](uint32_t sym, uint32_t extra) {
    const uint32_t rep = sym < 16 ? 1 : (sym == 18 ? 11 : 3) + extra;
    if (sym == 16 && i == 0) st.damaged = true;
    const uint32_t val = sym < 16 ? sym : sym == 16 && i ? lens[i - 1] : 0;
    if (i + rep > total) st.damaged = true;
    const size_t n = std::min<size_t>(rep, total - i);
#if defined(__SSE2__)
    fill_bytes_16(lens + i, static_cast<uint8_t>(val), n);
#else
    std::memset(lens + i, static_cast<int>(val), n);
#endif
    i += n;
  };
  {
    // While 8 input bytes are left, the bits are held in locals, not in the state through memory
    // as the careful reads below hold them. A code here is at most 7 bits, all in the one level,
    // and with its extra bits at most 14: one refill is enough for four, and the refill is then
    // off the path from one code to the next for most.
    const uint32_t* const ct = clt.entries.data();
    uint64_t bb = st.bit_buffer;
    uint32_t bc = st.bit_count;
    const uint8_t* ip = bits.in.data() + st.input_pos;
    const uint8_t* const stop = bits.in.data() + (bits.in.size() >= 8 ? bits.in.size() - 8 : 0);
    bool bad = false;
    while (!bad && i < total && bits.in.size() >= 8 && ip <= stop) {
      bb |= load64(ip) << bc;
      ip += (63 - bc) >> 3;
      bc |= 56;
      for (int k = 0; k < 4 && i < total; ++k) {
        const uint32_t e = ct[bb & kMask[kLengthsRoot]];
        const uint32_t u = e & 0xFF, x = (e >> 8) & 15;
        if (u == 0) {
          bad = true;  // no code: the careful read below fails on it
          break;
        }
        const uint32_t extra = static_cast<uint32_t>((bb & kMask[u]) >> (u - x));
        bb >>= u;
        bc -= u;
        put(e >> 16, extra);
      }
    }
    st.input_pos = static_cast<uint64_t>(ip - bits.in.data());
    st.bit_buffer = bb & ((uint64_t{1} << bc) - 1);
    st.bit_count = bc;
  }
  while (i < total) {
    uint32_t e, extra;
    if (!bits.code(clt, e) || !bits.take((e >> 8) & 15, extra)) return false;
    put(e >> 16, extra);
  }
  if (lens[256] == 0) st.damaged = true;
  if (!build_table<Code::LitLen>(st.lit, lens, hlit, kLitRoot, false)) st.damaged = true;
  if (!build_table<Code::Dist>(st.dist, lens + hlit, hdist, kDistRoot, true)) st.damaged = true;
  return true;
}
}  // namespace

template <class V>
void inflate_stream_step(InflateState& st, ByteView in, V& out, size_t target) {
  if (st.finished || out.size() >= target) return;
  Bytes& w = st.window;
  Out<V> o(out, w, target, !st.keep_window);
  Bits bits{st, in};
  // Ends the stream; unless `clean`, what came out is a best effort.
  auto finish = [&](bool clean) {
    st.finished = true;
    if (!clean) st.damaged = true;
  };

  while (!st.finished && o.room() > 0) {
    if (st.match_pending) {
      if (st.match_dist < 1 || st.match_dist > o.reach()) {
        st.match_pending = false;
        st.damaged = true;
        continue;
      }
      size_t n = static_cast<size_t>(std::min<uint64_t>(st.match_len, o.room()));
      o.reserve(n);
      o.copy_match(static_cast<size_t>(st.match_dist), n);
      st.match_len -= n;
      if (st.match_len == 0) st.match_pending = false;
      continue;
    }
    if (st.block == InflateState::Block::Header) {
      // The input ends before the final block.
      if (st.input_pos >= in.size() && st.bit_count < 3) {
        finish(false);
        break;
      }
      uint32_t hdr;
      if (!bits.take(3, hdr)) {
        finish(false);
        break;
      }
      st.final_block = hdr & 1;
      uint32_t type = hdr >> 1;
      if (type == 0) {
        bits.align();
        if (in.size() - st.input_pos < 4) {
          finish(false);
          break;
        }
        const uint32_t len = in[st.input_pos] | (in[st.input_pos + 1] << 8);
        const uint32_t nlen = in[st.input_pos + 2] | (in[st.input_pos + 3] << 8);
        if ((len ^ 0xFFFF) != nlen) st.damaged = true;
        st.input_pos += 4;
        if (len == 0) {
          if (st.final_block || st.input_pos >= in.size()) finish(st.final_block);
          continue;
        }
        st.stored_left = len;
        st.block = InflateState::Block::Stored;
      } else if (type == 1) {
        st.fixed = true;
        st.block = InflateState::Block::Huffman;
      } else if (type == 2) {
        st.fixed = false;
        if (!read_dynamic(st, bits)) {
          finish(false);
          break;
        }
        st.block = InflateState::Block::Huffman;
      } else {
        finish(false);
        break;
      }
      continue;
    }
    if (st.block == InflateState::Block::Stored) {
      size_t avail = in.size() - st.input_pos;
      size_t n = static_cast<size_t>(
          std::min<uint64_t>({st.stored_left, o.room(), static_cast<uint64_t>(avail)}));
      o.reserve(n);
      std::memcpy(o.p + o.pos, in.data() + st.input_pos, n);
      o.pos += n;
      st.input_pos += n;
      st.stored_left -= n;
      if (st.stored_left == 0) {
        st.block = InflateState::Block::Header;
        if (st.final_block) finish(true);
      } else if (st.input_pos >= in.size()) {
        finish(false);
      }
      continue;
    }
    const InflateTable& lt = st.fixed ? fixed_codes().lit : st.lit;
    const InflateTable& dt = st.fixed ? fixed_codes().dist : st.dist;
    // Huffman block. While six literals fit and 8 input bytes are left, the loop keeps the
    // next code's table entry looked up ahead, from bits already held, so that the refill that
    // tops up the bit buffer is not on the path from one code to the next. One refill a round
    // serves a match whole: a length, its extra bits, a distance and its extra bits take at most
    // 48 of the 56 bits counted, and the first level of the code after them reads bits above the
    // count, which a refill leaves holding the next input's (all 64 bits are input). Anything
    // unusual (a block end, a bad code, a reference too far back, a match that runs past the
    // target) is left to the careful path, with the bits of that code not yet taken. The output
    // position lives in locals: stores of bytes may alias anything. The first levels' widths are
    // constants: their masks take no register.
    {
      const uint32_t* const lit = lt.entries.data();
      const uint32_t* const dist = dt.entries.data();
      uint64_t bb = st.bit_buffer;
      uint32_t bc = st.bit_count;
      const uint8_t* ip = in.data() + st.input_pos;
      // Where a refill of 8 bytes may still be read.
      const uint8_t* const in_stop = in.data() + (in.size() >= 8 ? in.size() - 8 : 0);
      bool unusual = in.size() < 8;
      // A refill: whole bytes up to 56 bits or more, the bits above the count the next input's
      // (loaded again unchanged by the next refill).
      auto refill = [&] {
        bb |= load64(ip) << bc;
        ip += (63 - bc) >> 3;
        bc |= 56;
      };
      while (!unusual && o.room() >= 6 && ip <= in_stop) {
        o.reserve(std::min<size_t>(258, o.room()));
        uint8_t* out = o.p + o.pos;
        // Where the output may go up to: the target, and the vector less the slack. Six literals
        // (three pairs) must fit, and a match as it is decoded (up to the target's last byte).
        // Below `roomy` they and the longest match fit, and no match needs its length checked.
        uint8_t* const end = o.p + std::min(o.limit, o.v.size() - kInflateOverrun);
        uint8_t* const roomy = end - std::min<size_t>(260, end - out);
        // Distances up to out - history are in the vector; `far` more in the window before it.
        const uint8_t* const history = o.p + o.history;
        const size_t far = o.window.size();
        refill();
        // The next code's entry: always at least its first level, looked up from the first
        // kLitRoot bits held (never fewer are held at the loop's top).
        uint32_t e = lit[bb & ((1u << kLitRoot) - 1)];
        while (ip <= in_stop) {
          const bool checked = out >= roomy;
          if (checked && end - out < 6) break;
          refill();
          if (e & kLink) e = lit[(e >> 16) + ((bb >> kLitRoot) & kMask[(e >> 8) & 15])];
          // Laid out straight on: literals are the most common codes.
          if (e & kLiterals) [[likely]] {
            // Up to two more: three codes of at most 15 bits leave 11 of the 56, enough for the
            // first level of the code after them. Each writes two bytes, the second the pair's
            // (or one the next literal overwrites).
            bb >>= e & 63;
            bc -= e & 0xFF;
            put2(out, e);
            e = lookup(lit, kLitRoot, bb);
            if (e & kLiterals) {
              bb >>= e & 63;
              bc -= e & 0xFF;
              put2(out, e);
              e = lookup(lit, kLitRoot, bb);
              if (e & kLiterals) {
                bb >>= e & 63;
                bc -= e & 0xFF;
                put2(out, e);
                e = lit[bb & ((1u << kLitRoot) - 1)];
              }
            }
            // A length after them waits for the next refill.
            continue;
          }
          // A block end or no code (both flagged so).
          if (e & kEnd) {
            unusual = true;
            break;
          }
          // The length's code and extra bits, then the distance's.
          const uint32_t ul = e & 0xFF, lx = (e >> 8) & 15;
          const size_t mlen = (e >> 16) + static_cast<uint32_t>((bb & kMask[ul]) >> (ul - lx));
          const uint64_t b = bb >> ul;
          const uint32_t d = lookup(dist, kDistRoot, b);
          const uint32_t du = d & 0xFF, dx = (d >> 8) & 15;
          // No code reads as distance 0.
          const size_t md = (d >> 16) + static_cast<uint32_t>((b & kMask[du]) >> (du - dx));
          if (checked && mlen > static_cast<size_t>(end - out)) {
            unusual = true;
            break;
          }
          const size_t in_vector = static_cast<size_t>(out - history);
          if (md - 1 >= in_vector && (md == 0 || md > in_vector + far)) {
            // Too far back, before the window.
            unusual = true;
            break;
          }
          // The next code's first level: in the 16 bits past the 48 the match may have taken.
          bb = b >> du;
          bc -= ul + du;
          e = lit[bb & ((1u << kLitRoot) - 1)];
          if (md - 1 >= in_vector) [[unlikely]] {
            out = copy_from_window(out, history, o.window, md, mlen);
            continue;
          }
          copy_back(out, md, mlen);
          out += mlen;
        }
        o.pos = static_cast<size_t>(out - o.p);
      }
      st.input_pos = static_cast<uint64_t>(ip - in.data());
      // The bits above the count are the next input bytes' again: the careful path wants zeros.
      st.bit_buffer = bb & ((uint64_t{1} << bc) - 1);
      st.bit_count = bc;
    }
    if (o.room() == 0) break;
    uint32_t e;
    if (!bits.code(lt, e)) {
      finish(false);
      break;
    }
    if (e & kLiterals) {
      o.reserve(1);
      o.p[o.pos++] = static_cast<uint8_t>(e >> 16);
      continue;
    }
    if (e & kEnd) {
      st.block = InflateState::Block::Header;
      if (st.final_block) finish(true);
      continue;
    }
    uint32_t extra = 0;
    if (!bits.take((e >> 8) & 15, extra)) {
      finish(false);
      break;
    }
    const uint32_t len = (e >> 16) + extra;
    uint32_t d;
    if (!bits.code(dt, d)) {
      finish(false);
      break;
    }
    uint32_t dextra = 0;
    if (!bits.take((d >> 8) & 15, dextra)) {
      finish(false);
      break;
    }
    st.match_len = len;
    st.match_dist = (d >> 16) + dextra;
    st.match_pending = true;
    // Farther back than the output: skipped.
    if (st.match_dist > o.reach()) {
      st.match_pending = false;
      st.damaged = true;
    }
  }

  out.resize(o.pos);
  const size_t produced = o.produced();
  st.total_out += produced;
  if (!st.keep_window) return;
  // The window keeps the last 32 KiB of all output.
  if (produced >= kWindow) {
    w.assign(out.end() - kWindow, out.end());
  } else {
    w.insert(w.end(), out.end() - static_cast<std::ptrdiff_t>(produced), out.end());
    if (w.size() > kWindow) w.erase(w.begin(), w.end() - kWindow);
  }
}

template void inflate_stream_step(InflateState&, ByteView, Bytes&, size_t);
template void inflate_stream_step(InflateState&, ByteView, UnclearedBytes&, size_t);

}  // namespace folaria::codec
