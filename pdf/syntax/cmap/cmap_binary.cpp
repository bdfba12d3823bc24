// Binary CMaps: reading sections with the shared Huffman tables, and writing them.
#include "pdf/syntax/cmap/cmap_binary.h"

#include <algorithm>
#include <cstring>
#include <queue>

namespace folaria::syntax {

// Like the other readers here, this checks the remaining length first, so on failure neither the
// position nor the output changes. Numbers are big-endian.
bool BcmapReader::u8(uint8_t& v) {
  if (left() < 1) return false;
  v = d_[pos_++];
  return true;
}
bool BcmapReader::u16(uint16_t& v) {
  if (left() < 2) return false;
  v = static_cast<uint16_t>((d_[pos_] << 8) | d_[pos_ + 1]);
  pos_ += 2;
  return true;
}
bool BcmapReader::u32(uint32_t& v) {
  if (left() < 4) return false;
  v = (static_cast<uint32_t>(d_[pos_]) << 24) | (static_cast<uint32_t>(d_[pos_ + 1]) << 16) |
      (static_cast<uint32_t>(d_[pos_ + 2]) << 8) | d_[pos_ + 3];
  pos_ += 4;
  return true;
}
bool BcmapReader::bytes(size_t n, std::span<const uint8_t>& out) {
  if (left() < n) return false;
  out = d_.subspan(pos_, n);
  pos_ += n;
  return true;
}

// Rebuilds a prefix code as a binary tree from the number of codes per length and the symbols in
// code order; the codes themselves aren't stored. An empty table still has its length byte, which
// must be read to keep the reader in step.
std::optional<BcmapCodeTable> bcmap_read_code_table(BcmapReader& r, bool wide) {
  uint16_t count;
  if (!r.u16(count)) return std::nullopt;
  BcmapCodeTable t;
  if (count == 0) {
    uint8_t skip;
    if (!r.u8(skip)) return std::nullopt;
    return t;
  }
  uint8_t m;
  if (!r.u8(m)) return std::nullopt;
  std::vector<uint16_t> counts(m);
  for (auto& c : counts)
    if (!r.u16(c)) return std::nullopt;
  // The count only sizes the reservation; how many symbols are read follows from the counts per
  // length.
  t.nodes.reserve(static_cast<size_t>(count) * 2);
  // Codes rise by one within a length and gain a zero bit when the length grows. One code of
  // length 1 and two of length 2 give 0, 10 and 11.
  uint64_t code = 0;
  for (size_t len = 1; len <= m; ++len) {
    for (uint16_t k = 0; k < counts[len - 1]; ++k) {
      uint32_t sym;
      if (wide) {
        if (!r.u32(sym)) return std::nullopt;
      } else {
        uint8_t s8;
        if (!r.u8(s8)) return std::nullopt;
        sym = s8;
      }
      // Walk the code from the root, most significant bit first.
      int32_t node = 0;
      bool dropped = false;
      for (size_t bit = 0; bit < len; ++bit) {
        const int b = static_cast<int>((code >> (len - 1 - bit)) & 1);
        // A code that runs through a shorter one is dropped. Its symbol was read before the walk,
        // so the next symbol is still read from the right place.
        if (t.nodes[static_cast<size_t>(node)].leaf) {
          dropped = true;
          break;
        }
        int32_t next = t.nodes[static_cast<size_t>(node)].child[b];
        if (next < 0) {
          next = static_cast<int32_t>(t.nodes.size());
          // This can move the nodes in memory, so they are reached by index and no reference is
          // kept across it.
          t.nodes.push_back({});
          t.nodes[static_cast<size_t>(node)].child[b] = next;
        }
        node = next;
      }
      if (!dropped) {
        auto& leaf = t.nodes[static_cast<size_t>(node)];
        // A node with children stays an inner node. Leaves thus have no children, and decode can
        // stop at the first one it meets.
        if (leaf.child[0] < 0 && leaf.child[1] < 0) {
          leaf.leaf = true;
          leaf.symbol = sym;
        }
      }
      ++code;
    }
    code <<= 1;
  }
  return t;
}

namespace {

class BitIn {
 public:
  explicit BitIn(std::span<const uint8_t> d) : d_(d) {}
  // Takes the most significant bit of each byte first, matching BitOut, and gives -1 once the data
  // is used up.
  int bit() {
    if (pos_ >= d_.size() * 8) return -1;
    const int b = (d_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1;
    ++pos_;
    return b;
  }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

// Follows bits from the root to a leaf. Running out of bits or meeting a missing branch gives
// none, which makes read_coded reject the section.
std::optional<uint32_t> decode(const BcmapCodeTable& t, BitIn& in) {
  size_t node = 0;
  for (;;) {
    const auto& n = t.nodes[node];
    if (n.leaf) return n.symbol;
    const int b = in.bit();
    if (b < 0 || n.child[b] < 0) return std::nullopt;
    node = static_cast<size_t>(n.child[b]);
  }
}

// For up to four bytes; with more, the leading ones would be shifted out.
uint32_t read_be(std::span<const uint8_t> b) {
  uint32_t v = 0;
  for (uint8_t c : b) v = (v << 8) | c;
  return v;
}

// Coded entries: starts and ends from the delta and length streams.
bool read_coded(BcmapReader& r, const BcmapCodeTable& a, const BcmapCodeTable* b, uint16_t& n,
                std::vector<uint32_t>& starts, std::vector<uint32_t>& ends, bool unicode) {
  if (!r.u16(n)) return false;
  // An empty CID block ends right after its count, while an empty Unicode block still has its
  // stream lengths to read.
  if (n == 0 && !unicode) return true;
  // Both bit streams carry a byte length, so the values after them start at a known byte whatever
  // the padding.
  uint32_t k;
  std::span<const uint8_t> sa, sb;
  if (!r.u32(k) || !r.bytes(k, sa)) return false;
  if (b) {
    uint32_t l;
    if (!r.u32(l) || !r.bytes(l, sb)) return false;
  }
  starts.resize(n);
  ends.resize(n);
  BitIn ia(sa), ib(sb);
  uint32_t prev_end = 0;
  for (uint16_t i = 0; i < n; ++i) {
    const auto d = decode(a, ia);
    if (!d) return false;
    // The first value is the start itself; later ones are the gap after the previous end. After an
    // end of 0x20, a gap of 0 starts at 0x21.
    const uint32_t start = i == 0 ? *d : prev_end + *d + 1;
    uint32_t end = start;
    if (b) {
      const auto l = decode(*b, ib);
      if (!l) return false;
      // A coded length of 0 means two codes, for example 0x21 to 0x22. Single codes are stored in
      // sections without a length stream.
      end = start + *l + 1;
    }
    starts[i] = start;
    ends[i] = end;
    prev_end = end;
  }
  return true;
}

}  // namespace

bool bcmap_read_codespaces(std::span<const uint8_t> body, CMap& m) {
  BcmapReader r(body);
  uint8_t count;
  if (!r.u8(count)) return false;
  for (uint8_t i = 0; i < count; ++i) {
    uint8_t w;
    std::span<const uint8_t> lo, hi;
    // The width is checked before it is used as a byte count, which also keeps it within the four
    // bytes read_be can hold.
    if (!r.u8(w) || w < 1 || w > 4 || !r.bytes(w, lo) || !r.bytes(w, hi)) return false;
    m.codespaces.push_back({read_be(lo), read_be(hi), w});
  }
  return true;
}

bool bcmap_read_ranges(std::span<const uint8_t> body, CMap& m) {
  BcmapReader r(body);
  uint8_t w;
  uint16_t count;
  if (!r.u8(w) || !r.u16(count)) return false;
  // An empty section is accepted whatever its width byte says; otherwise the width must be 1 to 4,
  // as it picks the list below.
  if (count == 0) return true;
  if (w < 1 || w > 4) return false;
  for (uint16_t i = 0; i < count; ++i) {
    std::span<const uint8_t> s, e;
    uint16_t cid;
    if (!r.bytes(w, s) || !r.bytes(w, e) || !r.u16(cid)) return false;
    m.notdef[w - 1u].push_back({read_be(s), read_be(e), cid});
  }
  return true;
}

bool bcmap_read_cid_section(std::span<const uint8_t> body, CMap& m, uint8_t width,
                            const BcmapCodeTable& a, const BcmapCodeTable* b) {
  BcmapReader r(body);
  uint16_t n;
  std::vector<uint32_t> starts, ends;
  if (!read_coded(r, a, b, n, starts, ends, false)) return false;
  uint32_t cid = 0;
  for (uint16_t i = 0; i < n; ++i) {
    uint16_t v;
    if (!r.u16(v)) return false;
    // After the first entry, 0 means that the CIDs continue from the previous range: if 0x20 to
    // 0x2F starts at CID 1, a following 0 stands for 1 + 15 + 1 = 17. Only the first entry can
    // therefore store a literal CID 0.
    if (i == 0 || v != 0)
      cid = v;
    else
      cid = cid + (ends[i - 1] - starts[i - 1]) + 1;
    m.cid[width - 1u].push_back({starts[i], ends[i], cid});
  }
  return true;
}

// With fixed_units of 0, each entry is preceded by a byte giving its number of units; otherwise
// the section's tag has fixed the number. The stored width of 0 lets the entries match codes of
// any width.
bool bcmap_read_unicode_section(std::span<const uint8_t> body, CMap& m, const BcmapCodeTable& a,
                                const BcmapCodeTable* b, int fixed_units) {
  BcmapReader r(body);
  uint16_t n;
  std::vector<uint32_t> starts, ends;
  if (!read_coded(r, a, b, n, starts, ends, true)) return false;
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t units = static_cast<uint8_t>(fixed_units);
    if (fixed_units == 0 && !r.u8(units)) return false;
    std::vector<uint16_t> dest(units);
    for (auto& u : dest)
      if (!r.u16(u)) return false;
    m.unicode.push_back({std::move(dest), starts[i], ends[i], 0});
  }
  return true;
}

// Reads a ten-byte header, then sections until the data ends. A malformed section, an unknown tag
// or a parent that can't be loaded rejects the whole CMap, so callers get a complete one or null.
std::unique_ptr<CMap> cmap_parse_binary_with(std::span<const uint8_t> data,
                                             const BcmapTables& tables, BcmapParentData parents,
                                             size_t depth) {
  // The depth limit also ends a chain of parents that leads back to itself; the null then passes
  // up through every level.
  if (depth > kCmapMaxDepth || data.size() < 10 || std::memcmp(data.data(), "bcmap", 5) != 0 ||
      data[5] != 1)
    return nullptr;
  BcmapReader head(data.subspan(6, 4));
  uint32_t total;
  head.u32(total);
  // The total includes the header. Bytes after it are ignored.
  if (total < 10 || total > data.size()) return nullptr;
  auto m = std::make_unique<CMap>();
  BcmapReader r(data.subspan(10, total - 10));
  while (r.left() > 0) {
    uint8_t tag;
    uint32_t len;
    std::span<const uint8_t> body;
    // The section length counts its own five bytes of tag and length, so it must be at least 5
    // before the subtraction.
    if (r.left() < 5 || !r.u8(tag) || !r.u32(len) || len < 5 || !r.bytes(len - 5, body))
      return nullptr;
    bool ok = true;
    if (tag >= 1 && tag <= 8) {
      // Tags 1 to 8 pair up by code width, odd for ranges and even for single codes: tag 3 gives
      // (3 + 1) / 2 = 2 bytes with lengths, tag 4 the same width without.
      ok = bcmap_read_cid_section(body, *m, static_cast<uint8_t>((tag + 1) / 2), tables.a,
                                  (tag & 1) ? &tables.b : nullptr);
    } else if (tag == 9) {
      // The body is the parent's name. It must be a predefined one, because the parent's data is
      // fetched by index.
      const PredefinedCmap p = cmap_predefined_lookup(body);
      const auto pd = parents && p.index < kPredefinedCmapCount ? parents(p.index) : std::nullopt;
      if (!pd) return nullptr;
      m->parent = cmap_parse_binary_with(*pd, tables, parents, depth + 1);
      ok = m->parent != nullptr;
    } else if (tag == 10) {
      ok = bcmap_read_ranges(body, *m);
    } else if (tag == 11) {
      ok = !body.empty();
      if (ok)
        m->wmode = body[0] == 0   ? CmapWritingMode::Horizontal
                   : body[0] == 1 ? CmapWritingMode::Vertical
                                  : CmapWritingMode::Unspecified;
    } else if (tag == 12) {
      ok = bcmap_read_codespaces(body, *m);
    } else if (tag == 13) {
      m->name = std::vector<uint8_t>(body.begin(), body.end());
    } else if (tag == 14) {
      // The layout is registry, zero byte, ordering, zero byte, then two bytes of supplement.
      // Their presence is checked before z2[1] and z2[2] are read.
      const auto z1 = std::find(body.begin(), body.end(), 0);
      if (z1 == body.end()) return nullptr;
      const auto z2 = std::find(z1 + 1, body.end(), 0);
      if (z2 == body.end() || body.end() - (z2 + 1) < 2) return nullptr;
      m->collection = cmap_character_collection(std::span<const uint8_t>(body.begin(), z1),
                                                std::span<const uint8_t>(z1 + 1, z2));
      m->supplement = (z2[1] << 8) | z2[2];
    } else if (tag >= 15 && tag <= 22) {
      // Tags 15 and 16 store a unit count per entry, 17 to 20 are single codes with one to four
      // units, and 21 and 22 are ranges with one or two. Tag 19 gives 19 - 16 = 3 units, tag 22
      // gives 22 - 20 = 2.
      const bool lengths = tag == 15 || tag == 21 || tag == 22;
      const int fixed = tag == 15 || tag == 16 ? 0 : tag <= 20 ? tag - 16 : tag - 20;
      ok = bcmap_read_unicode_section(body, *m, tables.a, lengths ? &tables.b : nullptr, fixed);
    } else {
      return nullptr;
    }
    if (!ok) return nullptr;
  }
  // Ranges and single codes arrive in separate sections, so each list is put in order of start
  // before cmap_finish removes overlaps.
  cmap_sort_ranges(m->cid);
  cmap_sort_ranges(m->notdef);
  std::stable_sort(
      m->unicode.begin(), m->unicode.end(),
      [](const CmapUnicodeRange& x, const CmapUnicodeRange& y) { return x.start < y.start; });
  cmap_finish(*m);
  return m;
}

bool cmap_is_binary(std::span<const uint8_t> data) {
  return data.size() >= 5 && std::memcmp(data.data(), "bcmap", 5) == 0;
}

// ---- writing ----

namespace {

class BitOut {
 public:
  // Starts a zero byte whenever the last one is full, so unused bits at the end stay zero. The
  // caller stores the byte length, not the bit count.
  void put(uint32_t code, uint8_t len) {
    for (int i = len - 1; i >= 0; --i) {
      if ((nbits_ & 7) == 0) bytes.push_back(0);
      if ((code >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> (nbits_ & 7));
      ++nbits_;
    }
  }
  std::vector<uint8_t> bytes;

 private:
  size_t nbits_ = 0;
};

void put16(std::vector<uint8_t>& o, uint32_t v) {
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& o, uint32_t v) {
  for (int i = 3; i >= 0; --i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_be(std::vector<uint8_t>& o, uint32_t v, uint8_t w) {
  for (int i = w - 1; i >= 0; --i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void section(std::vector<uint8_t>& out, uint8_t tag, const std::vector<uint8_t>& body) {
  out.push_back(tag);
  // The stored length includes the five bytes of tag and length, as the reader expects.
  put32(out, static_cast<uint32_t>(body.size() + 5));
  out.insert(out.end(), body.begin(), body.end());
}

struct Entry {
  uint32_t start, end;
  uint32_t cid;                // CID blocks
  std::vector<uint16_t> dest;  // Unicode blocks
};

// Serves two passes over the same CMaps. While counting it only gathers how often each symbol
// occurs; once the codes are built from those counts, it writes them. The second pass must produce
// the same symbols as the first, or some would have no code.
void symbol(BcmapCoder& c, bool table_a, uint32_t sym, BitOut& out) {
  if (c.counting) {
    ++(table_a ? c.count_a : c.count_b)[sym];
    return;
  }
  const auto& codes = table_a ? c.code_a : c.code_b;
  const auto it = codes.find(sym);
  if (it != codes.end()) out.put(it->second.first, it->second.second);
}

// One coded block of sorted, disjoint entries.
std::vector<uint8_t> coded_block(BcmapCoder& c, const std::vector<Entry>& es, bool lengths,
                                 bool unicode, bool counted) {
  BitOut sa, sb;
  uint32_t prev_end = 0;
  for (size_t i = 0; i < es.size(); ++i) {
    // The mirror of read_coded: the first start as it is, then gaps, where 0 means adjacent. The
    // entries must be sorted and disjoint, or the unsigned subtraction wraps round.
    symbol(c, true, i == 0 ? es[i].start : es[i].start - prev_end - 1, sa);
    // Two codes are stored as 0 and 257 codes as 255, so the symbol fits the one-byte table.
    if (lengths) symbol(c, false, es[i].end - es[i].start - 1, sb);
    prev_end = es[i].end;
  }
  std::vector<uint8_t> body;
  put16(body, static_cast<uint32_t>(es.size()));
  put32(body, static_cast<uint32_t>(sa.bytes.size()));
  body.insert(body.end(), sa.bytes.begin(), sa.bytes.end());
  if (lengths) {
    put32(body, static_cast<uint32_t>(sb.bytes.size()));
    body.insert(body.end(), sb.bytes.begin(), sb.bytes.end());
  }
  for (size_t i = 0; i < es.size(); ++i) {
    if (unicode) {
      if (counted) body.push_back(static_cast<uint8_t>(es[i].dest.size()));
      for (uint16_t u : es[i].dest) put16(body, u);
    } else {
      // A CID that continues the previous entry is written as 0, which bcmap_read_cid_section
      // turns back into the sum.
      const bool follows =
          i > 0 && es[i].cid == es[i - 1].cid + (es[i - 1].end - es[i - 1].start) + 1;
      put16(body, follows ? 0 : es[i].cid);
    }
  }
  return body;
}

// Splits sorted entries into blocks of at most 65535 and writes each as a section.
void blocks(std::vector<uint8_t>& out, BcmapCoder& c, uint8_t tag, const std::vector<Entry>& es,
            bool lengths, bool unicode, bool counted) {
  std::vector<Entry> cur;
  auto flush = [&] {
    if (!cur.empty()) section(out, tag, coded_block(c, cur, lengths, unicode, counted));
    cur.clear();
  };
  for (const Entry& e : es) {
    // A CID of 0 after the first entry would read as "follows on": start a new block for it.
    const bool zero_cid = !unicode && !cur.empty() && e.cid == 0 &&
                          !(0 == cur.back().cid + (cur.back().end - cur.back().start) + 1);
    // The block's entry count is a 16-bit field, hence the limit of 65535.
    if (cur.size() == 65535 || zero_cid) flush();
    cur.push_back(e);
  }
  flush();
}

}  // namespace

// Builds a Huffman code from the symbol counts, fills `codes` with (code, length) for each symbol
// and returns the table in the layout bcmap_read_code_table reads. With `wide` false, symbols are
// written as one byte and must be below 256.
std::vector<uint8_t> bcmap_build_code_table(
    const std::map<uint32_t, uint64_t>& freq, bool wide,
    std::map<uint32_t, std::pair<uint32_t, uint8_t>>& codes) {
  std::vector<uint8_t> out;
  codes.clear();
  if (freq.empty()) {
    put16(out, 0);
    out.push_back(0);
    return out;
  }
  // Huffman code lengths.
  struct Node {
    uint64_t weight;
    int left, right;
    uint32_t sym;
  };
  std::vector<Node> nodes;
  using Item = std::pair<uint64_t, int>;
  // The smallest weight comes out first. Equal weights are ordered by node index, so the same
  // counts give the same table.
  std::priority_queue<Item, std::vector<Item>, std::greater<>> q;
  for (const auto& [s, f] : freq) {
    nodes.push_back({f, -1, -1, s});
    q.push({f, static_cast<int>(nodes.size() - 1)});
  }
  if (nodes.size() == 1) {  // one symbol still needs a one-bit code
    // The partner has weight 0 and a marker symbol; without it the tree would be a bare root and
    // the code zero bits long.
    nodes.push_back({0, -1, -1, 0xFFFFFFFF});
    q.push({0, 1});
  }
  while (q.size() > 1) {
    const auto a = q.top();
    q.pop();
    const auto b = q.top();
    q.pop();
    nodes.push_back({a.first + b.first, a.second, b.second, 0});
    q.push({a.first + b.first, static_cast<int>(nodes.size() - 1)});
  }
  std::vector<std::pair<uint8_t, uint32_t>> lens;  // (length, symbol)
  // Walks the tree from the root; the depth at which a leaf is found is its code length.
  std::vector<std::pair<int, uint8_t>> stack = {{q.top().second, 0}};
  while (!stack.empty()) {
    const auto [n, d] = stack.back();
    stack.pop_back();
    if (nodes[static_cast<size_t>(n)].left < 0) {
      // Leaves out the marker, unless 0xFFFFFFFF is a real symbol.
      if (nodes[static_cast<size_t>(n)].sym != 0xFFFFFFFF || freq.count(0xFFFFFFFF))
        lens.push_back({d, nodes[static_cast<size_t>(n)].sym});
      continue;
    }
    stack.push_back({nodes[static_cast<size_t>(n)].left, static_cast<uint8_t>(d + 1)});
    stack.push_back({nodes[static_cast<size_t>(n)].right, static_cast<uint8_t>(d + 1)});
  }
  // If the one real symbol is 0xFFFFFFFF itself, both leaves passed the test above, and one must
  // go.
  if (freq.size() == 1) lens.resize(1);
  // The order by length, then symbol, is what lets the reader rebuild the codes from the counts
  // alone.
  std::sort(lens.begin(), lens.end());
  const uint8_t max_len = lens.back().first;
  put16(out, static_cast<uint32_t>(std::min<size_t>(lens.size(), 65535)));
  out.push_back(max_len);
  std::vector<uint32_t> counts(max_len + 1u, 0);
  for (const auto& [l, s] : lens) ++counts[l];
  for (uint8_t l = 1; l <= max_len; ++l) put16(out, counts[l]);
  // Must number the codes exactly as bcmap_read_code_table does: lengths 1, 2 and 2 give 0, 10 and
  // 11.
  uint32_t code = 0;
  size_t i = 0;
  for (uint8_t l = 1; l <= max_len; ++l) {
    for (; i < lens.size() && lens[i].first == l; ++i) {
      codes[lens[i].second] = {code, l};
      if (wide)
        put32(out, lens[i].second);
      else
        out.push_back(static_cast<uint8_t>(lens[i].second));
      ++code;
    }
    code <<= 1;
  }
  return out;
}

// Runs for both passes of the coder; the bytes are usable only when `c` is no longer counting. The
// CMap's lists must be sorted and free of overlaps, as cmap_finish leaves them, because the blocks
// store gaps between entries.
std::vector<uint8_t> bcmap_write(const CMap& m, BcmapCoder& c) {
  std::vector<uint8_t> s;
  if (m.name) section(s, 13, *m.name);
  if (m.collection) {
    std::vector<uint8_t> b;
    const auto& col = *m.collection;
    static const char* names[] = {"Japan1", "GB1", "CNS1", "Korea1", "Identity"};
    if (col.kind == CmapCollectionKind::Custom) {
      b = col.registry;
      b.push_back(0);
      b.insert(b.end(), col.ordering.begin(), col.ordering.end());
    } else {
      b = {'A', 'd', 'o', 'b', 'e', 0};
      const char* o = names[static_cast<int>(col.kind)];
      b.insert(b.end(), o, o + std::strlen(o));
    }
    b.push_back(0);
    put16(b, static_cast<uint32_t>(m.supplement));
    section(s, 14, b);
  }
  if (m.wmode != CmapWritingMode::Unspecified) section(s, 11, {static_cast<uint8_t>(m.wmode)});
  // The parent is stored by name, not by content, so the reader has to find it again among the
  // predefined CMaps.
  if (m.parent && m.parent->name) section(s, 9, *m.parent->name);
  // The section's count is a single byte, so longer lists go into several sections.
  for (size_t i = 0; i < m.codespaces.size(); i += 255) {
    std::vector<uint8_t> b;
    const size_t n = std::min<size_t>(255, m.codespaces.size() - i);
    b.push_back(static_cast<uint8_t>(n));
    for (size_t k = i; k < i + n; ++k) {
      const auto& r = m.codespaces[k];
      b.push_back(r.width);
      put_be(b, r.low, r.width);
      put_be(b, r.high, r.width);
    }
    section(s, 12, b);
  }
  for (uint8_t w = 1; w <= 4; ++w) {
    const auto& list = m.notdef[w - 1u];
    for (size_t i = 0; i < list.size(); i += 65535) {
      std::vector<uint8_t> b;
      const size_t n = std::min<size_t>(65535, list.size() - i);
      b.push_back(w);
      put16(b, static_cast<uint32_t>(n));
      for (size_t k = i; k < i + n; ++k) {
        put_be(b, list[k].start, w);
        put_be(b, list[k].end, w);
        put16(b, list[k].cid);
      }
      section(s, 10, b);
    }
  }
  for (uint8_t w = 1; w <= 4; ++w) {
    std::vector<Entry> singles, ranges;
    for (const auto& r : m.cid[w - 1u]) {
      // Ranges are coded with a length byte: at most 257 codes each.
      for (uint64_t st = r.start; st <= r.end;) {
        // A range from 0 to 599 is cut into 0 to 256, 257 to 513 and 514 to 599, and each piece's
        // CID moves on by its distance from the start.
        const uint64_t en = std::min<uint64_t>(r.end, st + 256);
        const uint32_t cid = static_cast<uint32_t>(r.cid + (st - r.start));
        if (en == st)
          singles.push_back({static_cast<uint32_t>(st), static_cast<uint32_t>(st), cid, {}});
        else
          ranges.push_back({static_cast<uint32_t>(st), static_cast<uint32_t>(en), cid, {}});
        // The counter has 64 bits, so after a range ending at 0xFFFFFFFF it passes the end instead
        // of wrapping to 0 and looping.
        st = en + 1;
      }
    }
    // An odd tag for ranges and an even one for single codes: width 2 uses 3 and 4. Empty lists
    // write no section.
    blocks(s, c, static_cast<uint8_t>(2 * w - 1), ranges, true, false, false);
    blocks(s, c, static_cast<uint8_t>(2 * w), singles, false, false, false);
  }
  {
    std::vector<Entry> singles[5], counted_singles, ranges1, ranges2, counted_ranges;
    for (const auto& u : m.unicode) {
      // The unit count is stored in one byte, so longer destinations are left out.
      if (u.destination.size() > 255) continue;
      for (uint64_t st = u.start; st <= u.end;) {
        const uint64_t en = std::min<uint64_t>(u.end, st + 256);
        std::vector<uint16_t> d = u.destination;
        if (!d.empty()) {
          // Pieces after the first need their own destination, with the last unit moved on by the
          // distance from the range's start.
          const uint64_t last = d.back() + (st - u.start);
          if (last > 0xFFFF)
            d.clear();  // answers none, as the original piece does
          else
            d.back() = static_cast<uint16_t>(last);
        }
        Entry e{static_cast<uint32_t>(st), static_cast<uint32_t>(en), 0, std::move(d)};
        const size_t units = e.dest.size();
        // An empty destination needs a form with a stored count, because the fixed tags imply at
        // least one unit. The fixed forms save that byte for up to four units in single codes and
        // two in ranges.
        if (units == 0) {
          (en == st ? counted_singles : counted_ranges).push_back(std::move(e));
        } else if (en == st) {
          (units <= 4 ? singles[units] : counted_singles).push_back(std::move(e));
        } else {
          (units == 1 ? ranges1 : units == 2 ? ranges2 : counted_ranges).push_back(std::move(e));
        }
        st = en + 1;
      }
    }
    blocks(s, c, 21, ranges1, true, true, false);
    blocks(s, c, 22, ranges2, true, true, false);
    blocks(s, c, 15, counted_ranges, true, true, true);
    for (int k = 1; k <= 4; ++k)
      blocks(s, c, static_cast<uint8_t>(16 + k), singles[k], false, true, false);
    blocks(s, c, 16, counted_singles, false, true, true);
  }
  std::vector<uint8_t> out = {'b', 'c', 'm', 'a', 'p', 1};
  // The total includes the header: six bytes of signature and version, and these four.
  put32(out, static_cast<uint32_t>(s.size() + 10));
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

}  // namespace folaria::syntax
