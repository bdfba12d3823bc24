/*
 * Decodes a deflate stream piece by piece, keeping everything needed to continue in an
 * InflateState. Each step loops over a pending match, then a block header, stored bytes or Huffman
 * symbols, until the target is reached, the input runs out or the stream ends. Bits reads from the
 * saved bit buffer and Out writes into the caller's vector, taking older history from the window
 * saved by earlier steps. Position, buffer and window belong together, so one state must be
 * continued with the same input.
 */
#include "pdf/syntax/inflate.h"

#include <algorithm>
#include <cstring>

namespace folaria::syntax {

namespace {
// Indexed by length symbol minus 257. Symbol 266 gives index 9: base 13 plus one extra bit, so a
// length of 13 or 14.
constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// The last distance symbol reaches 24577 + 8191 = 32768, exactly kWindow, so a full window covers
// the farthest encodable distance.
constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Order in which a dynamic header sends the code-length lengths. Entries not sent keep length 0.
constexpr uint8_t kClOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
constexpr size_t kWindow = 32768;

const InflateTable& fixed_lit() {
  static const InflateTable t = [] {
    uint8_t l[288];
    for (int i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    return inflate_build_table(l, 288);
  }();
  return t;
}
const InflateTable& fixed_dist() {
  static const InflateTable t = [] {
    uint8_t l[32];
    // All 32 codes get a table entry, but the decoder rejects distance symbols above 29.
    std::fill(l, l + 32, 5);
    return inflate_build_table(l, 32);
  }();
  return t;
}

// Bits are consumed from the low end of the buffer. The state is held by reference, so each read
// is already saved when a step stops.
struct Bits {
  InflateState& st;
  ByteView in;
  void refill(uint32_t need) {
    // The limit of 56 keeps the new byte inside 64 bits. Running out of input is not signalled
    // here; callers compare bit_count afterwards.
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
  // Decodes one symbol; false on bad data or missing input.
  bool symbol(const InflateTable& t, uint32_t& sym) {
    refill(t.width);
    uint32_t e = t.entries[st.bit_buffer & ((1ull << t.width) - 1)];
    uint32_t len = (e >> 16) & 0xFF;
    // Near the end of input the index may include bits that were never supplied, so an entry
    // longer than bit_count is refused. Length 0 marks a pattern with no code.
    if (len == 0 || len > st.bit_count) return false;
    st.bit_buffer >>= len;
    st.bit_count -= len;
    sym = e & 0xFFFF;
    return true;
  }
  // Drops the partial byte and gives whole buffered bytes back to the input.
  void align() {
    uint32_t drop = st.bit_count % 8;
    st.bit_buffer >>= drop;
    st.bit_count -= drop;
    // With 21 bits buffered, 5 are dropped and the other 16 move input_pos back by 2 bytes. Stored
    // data is then copied straight from the input.
    st.input_pos -= st.bit_count / 8;
    st.bit_buffer = 0;
    st.bit_count = 0;
  }
};
}  // namespace

// Builds a direct lookup table from canonical code lengths, which must not exceed 15. The next
// bits of input, as many as the longest code, index the table.
InflateTable inflate_build_table(const uint8_t* lengths, size_t count) {
  InflateTable t;
  uint32_t maxlen = 0;
  for (size_t i = 0; i < count; ++i) maxlen = std::max<uint32_t>(maxlen, lengths[i]);
  // With no codes, both entries keep length 0 and every lookup fails. A block without distance
  // codes can therefore still decode literals.
  if (maxlen == 0) {
    t.width = 1;
    t.entries.assign(2, 0);
    return t;
  }
  t.width = maxlen;
  t.entries.assign(size_t{1} << maxlen, 0);
  uint32_t bl_count[16] = {0};
  for (size_t i = 0; i < count; ++i) bl_count[lengths[i]]++;
  // Unused symbols must not take up code space, or the first real code would be shifted.
  bl_count[0] = 0;
  uint32_t next[16] = {0};
  uint32_t code = 0;
  for (uint32_t b = 1; b <= 15; ++b) {
    // Lengths 2, 1, 3, 3 give first codes 0, 2 and 6 for lengths 1, 2 and 3, so the symbols get
    // 10, 0, 110 and 111 in binary.
    code = (code + bl_count[b - 1]) << 1;
    next[b] = code;
  }
  for (size_t s = 0; s < count; ++s) {
    uint32_t len = lengths[s];
    if (!len) continue;
    uint32_t c = next[len]++;
    if (c >= (1u << len)) continue;  // over-subscribed: no room left for this code
    uint32_t rev = 0;
    // Codes arrive highest bit first while the buffer is read from its low end, so code 110 is
    // stored under index 011.
    for (uint32_t i = 0; i < len; ++i) rev |= ((c >> i) & 1) << (len - 1 - i);
    uint32_t entry = (len << 16) | static_cast<uint32_t>(s);
    // The bits above a short code can be anything, so its entry is repeated. In a table of width
    // 3, the one-bit code 0 fills slots 0, 2, 4 and 6.
    for (size_t k = rev; k < t.entries.size(); k += (size_t{1} << len)) t.entries[k] = entry;
  }
  return t;
}

InflateState InflateState::for_input(ByteView in) {
  InflateState st;
  // Bytes 78 9C pass: the low nibble is 8, 0x789C is 31 times 996, and the dictionary bit is
  // clear. Otherwise decoding starts at byte 0 as raw deflate.
  if (in.size() >= 2 && (in[0] & 0x0F) == 8 && ((in[0] << 8) | in[1]) % 31 == 0 && !(in[1] & 0x20))
    st.input_pos = 2;
  return st;
}

bool InflateState::used_up(ByteView in) const {
  if (finished) return true;
  return block == Block::Header && !match_pending && input_pos >= in.size() && bit_count < 3;
}

namespace {
// The output of one call: decoded straight into the caller's vector, which grows by doubling up
// to the target; back-references farther than this call's output read the saved window.
struct Out {
  Bytes& v;
  const Bytes& window;
  size_t start, pos, limit;  // positions in v: this call's first byte, the next, the target
  // Cached data pointer; a resize can move the storage, so reserve() refreshes it.
  uint8_t* p;
  Out(Bytes& out, const Bytes& w, size_t target)
      : v(out), window(w), start(out.size()), pos(out.size()), limit(target), p(out.data()) {}
  size_t produced() const { return pos - start; }
  size_t room() const { return limit - pos; }
  // Makes room for n more bytes and 8 of slack (wide copies may write past their end).
  void reserve(size_t n) {
    if (pos + n + 8 <= v.size()) return;
    // While decoding, the vector's size runs ahead of pos. Only bytes before pos are output, and
    // the step trims the rest at its end.
    const size_t want = std::max({v.size() * 2, start + size_t{64} * 1024});
    const size_t most = limit > SIZE_MAX - 8 ? SIZE_MAX : limit + 8;  // never far past the target
    v.resize(std::max(pos + n + 8, std::min(want, most)));
    p = v.data();
  }
  // Copies len bytes from dist back (dist no more than the output so far, window included).
  void copy_match(size_t dist, size_t len) {
    reserve(len);
    const size_t here = produced();
    // A match may start in the window and go on into this call's output. With 10 bytes produced,
    // distance 30 and length 50, the window's last 20 bytes come first, then 30 bytes from start.
    if (dist > here) {
      const size_t back = dist - here, n = std::min(len, back);
      std::memcpy(p + pos, window.data() + window.size() - back, n);
      pos += n;
      len -= n;
      if (!len) return;
    }
    uint8_t* d = p + pos;
    const uint8_t* s = d - dist;
    pos += len;
    // At this distance an 8-byte source and destination cannot overlap. The last step may write up
    // to 7 bytes too many, which the slack from reserve() absorbs.
    if (dist >= 8) {
      // Forward in 8-byte steps: each step reads bytes already written.
      for (size_t i = 0; i < len; i += 8) std::memcpy(d + i, s + i, 8);
    } else if (dist == 1) {
      std::memset(d, *s, len);
    } else {
      // Short distances repeat their own output, so bytes must go one at a time: distance 3 after
      // "abc" with length 7 yields "abcabca".
      for (size_t i = 0; i < len; ++i) d[i] = s[i];
    }
  }
};
}  // namespace

// The target is a total size for out, including bytes already there, which are neither changed nor
// used as history.
void inflate_stream_step(InflateState& st, ByteView in, Bytes& out, size_t target) {
  if (st.finished || out.size() >= target) return;
  Bytes& w = st.window;
  Out o(out, w, target);
  Bits bits{st, in};
  auto total_now = [&] { return st.total_out + o.produced(); };

  while (!st.finished && o.room() > 0) {
    if (st.match_pending) {
      if (st.match_dist < 1 || st.match_dist > total_now() ||
          st.match_dist > w.size() + o.produced()) {
        st.match_pending = false;
        continue;
      }
      // A match longer than the room left is split: length 100 with room for 30 leaves 70 pending
      // for the next call, at the same distance.
      size_t n = static_cast<size_t>(std::min<uint64_t>(st.match_len, o.room()));
      o.copy_match(static_cast<size_t>(st.match_dist), n);
      st.match_len -= n;
      if (st.match_len == 0) st.match_pending = false;
      continue;
    }
    if (st.block == InflateState::Block::Header) {
      // Input ending between blocks only stops the loop and leaves finished unset; used_up() makes
      // the same test.
      if (st.input_pos >= in.size() && st.bit_count < 3) break;
      uint32_t hdr;
      if (!bits.take(3, hdr)) {
        st.finished = true;
        break;
      }
      st.final_block = hdr & 1;
      uint32_t type = hdr >> 1;
      if (type == 0) {
        bits.align();
        if (in.size() - st.input_pos < 4) {
          st.finished = true;
          break;
        }
        uint32_t len = in[st.input_pos] | (in[st.input_pos + 1] << 8);
        // Skips the two length bytes and the two that follow them.
        st.input_pos += 4;
        if (len == 0) {
          if (st.final_block || st.input_pos >= in.size()) st.finished = true;
          continue;
        }
        st.stored_left = len;
        st.block = InflateState::Block::Stored;
      } else if (type == 1) {
        st.lit = fixed_lit();
        st.dist = fixed_dist();
        st.block = InflateState::Block::Huffman;
      } else if (type == 2) {
        uint32_t hlit, hdist, hclen;
        if (!bits.take(5, hlit) || !bits.take(5, hdist) || !bits.take(4, hclen)) {
          st.finished = true;
          break;
        }
        hlit += 257;
        hdist += 1;
        hclen += 4;
        uint8_t cl[19] = {0};
        bool ok = true;
        for (uint32_t i = 0; i < hclen && ok; ++i) {
          uint32_t v;
          ok = bits.take(3, v);
          cl[kClOrder[i]] = static_cast<uint8_t>(v);
        }
        if (!ok) {
          st.finished = true;
          break;
        }
        InflateTable clt = inflate_build_table(cl, 19);
        // Both alphabets share one list because a repeat may run from the literal lengths into the
        // distance lengths.
        std::vector<uint8_t> lens(hlit + hdist, 0);
        size_t i = 0;
        uint8_t prev = 0;
        while (i < lens.size() && ok) {
          uint32_t sym;
          if (!bits.symbol(clt, sym)) {
            ok = false;
            break;
          }
          if (sym < 16) {
            lens[i++] = prev = static_cast<uint8_t>(sym);
            continue;
          }
          uint32_t rep, val = 0, extra;
          if (sym == 16) {
            ok = bits.take(2, extra);
            rep = 3 + extra;
            val = prev;
          } else if (sym == 17) {
            ok = bits.take(3, extra);
            rep = 3 + extra;
          } else {
            ok = bits.take(7, extra);
            rep = 11 + extra;
          }
          if (!ok) break;
          // A repeat that would pass the end of the list is cut there.
          for (uint32_t k = 0; k < rep && i < lens.size(); ++k)
            lens[i++] = static_cast<uint8_t>(val);
          // After a run of zeros, a following symbol 16 must repeat zero, not the last length
          // before the run.
          if (sym != 16) prev = 0;
        }
        if (!ok) {
          st.finished = true;
          break;
        }
        st.lit = inflate_build_table(lens.data(), hlit);
        st.dist = inflate_build_table(lens.data() + hlit, hdist);
        st.block = InflateState::Block::Huffman;
      } else {
        st.finished = true;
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
        if (st.final_block) st.finished = true;
      } else if (st.input_pos >= in.size()) {
        // Input ended inside the block: the bytes copied so far stay in the output and the stream
        // ends.
        st.finished = true;
      }
      continue;
    }
    // Huffman block. While a whole symbol with its longest match fits, and 8 input bytes are
    // left, one wide refill serves a literal/length, its extra bits, a distance and its extra
    // bits (at most 48 bits) without further checks.
    {
      const uint32_t* lit = st.lit.entries.data();
      const uint32_t* dist = st.dist.entries.data();
      const uint64_t lmask = (uint64_t{1} << st.lit.width) - 1;
      const uint64_t dmask = (uint64_t{1} << st.dist.width) - 1;
      uint64_t bb = st.bit_buffer;
      uint32_t bc = st.bit_count;
      size_t ip = static_cast<size_t>(st.input_pos);
      // Working on local copies, this loop leaves before consuming anything it cannot handle, so
      // the careful path decodes the same symbol again.
      while (o.room() >= 258 && ip + 8 <= in.size()) {
        if (bc < 48) {
          uint64_t v;
          std::memcpy(&v, in.data() + ip, 8);
          bb |= v << bc;
          // With bc at 10, 6 bytes are counted and bc becomes 58. Loaded bits above bc are
          // harmless: the next refill ORs the same bits into the same places.
          ip += (63 - bc) >> 3;
          bc |= 56;
        }
        uint32_t e = lit[bb & lmask];
        uint32_t len = (e >> 16) & 0xFF;
        if (len == 0) break;  // bad data: the careful path below ends the stream
        uint32_t sym = e & 0xFFFF;
        if (sym < 256) {
          bb >>= len;
          bc -= len;
          o.reserve(1);
          o.p[o.pos++] = static_cast<uint8_t>(sym);
          continue;
        }
        if (sym == 256 || sym > 285) break;  // block end, or a zero length: the careful path
        const uint32_t le = kLenExtra[sym - 257];
        const uint64_t after_len = bb >> len;
        const uint32_t mlen =
            kLenBase[sym - 257] + static_cast<uint32_t>(after_len & ((1u << le) - 1));
        const uint64_t db = after_len >> le;
        const uint32_t de = dist[db & dmask];
        const uint32_t dlen = (de >> 16) & 0xFF;
        const uint32_t dsym = de & 0xFFFF;
        if (dlen == 0 || dsym > 29) break;
        const uint32_t dx = kDistExtra[dsym];
        const uint32_t md =
            kDistBase[dsym] + static_cast<uint32_t>((db >> dlen) & ((1u << dx) - 1));
        const uint32_t used = len + le + dlen + dx;
        bb >>= used;
        bc -= used;
        if (md > total_now()) continue;  // farther back than the output: skipped
        o.copy_match(md, mlen);
      }
      // Every exit from the loop must pass here, or the careful path would read bits already
      // consumed.
      st.bit_buffer = bb;
      st.bit_count = bc;
      st.input_pos = ip;
    }
    // The fast loop may have filled the last of the room, and another literal would pass the
    // target.
    if (o.room() == 0) break;
    uint32_t sym;
    if (!bits.symbol(st.lit, sym)) {
      st.finished = true;
      break;
    }
    if (sym < 256) {
      o.reserve(1);
      o.p[o.pos++] = static_cast<uint8_t>(sym);
      continue;
    }
    if (sym == 256) {
      st.block = InflateState::Block::Header;
      if (st.final_block) st.finished = true;
      continue;
    }
    // Symbols 286 and 287 keep length 0: their distance is still read, to stay in step with the
    // input, but nothing is copied.
    uint64_t len = 0;
    if (sym <= 285) {
      uint32_t extra = 0;
      if (!bits.take(kLenExtra[sym - 257], extra)) {
        st.finished = true;
        break;
      }
      len = kLenBase[sym - 257] + extra;
    }
    uint32_t dsym;
    if (!bits.symbol(st.dist, dsym) || dsym > 29) {
      st.finished = true;
      break;
    }
    uint32_t dextra = 0;
    if (!bits.take(kDistExtra[dsym], dextra)) {
      st.finished = true;
      break;
    }
    // The match is only recorded here and copied at the top of the loop, where it can be split
    // across calls.
    st.match_len = len;
    st.match_dist = kDistBase[dsym] + dextra;
    st.match_pending = len > 0;
    if (st.match_pending && st.match_dist > total_now()) st.match_pending = false;
  }

  // Must come before the window update, which takes its bytes from the end of out.
  out.resize(o.pos);
  const size_t produced = o.produced();
  st.total_out += produced;
  // The window keeps the last 32 KiB of all output.
  if (produced >= kWindow) {
    w.assign(out.end() - kWindow, out.end());
  } else {
    w.insert(w.end(), out.end() - static_cast<std::ptrdiff_t>(produced), out.end());
    // A window of 30000 bytes plus 5000 new ones loses its oldest 2232.
    if (w.size() > kWindow) w.erase(w.begin(), w.end() - kWindow);
  }
}

}  // namespace folaria::syntax
