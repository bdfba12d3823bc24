// TrueType glyph mapping: our own reader of the 'cmap' table, and the symbolic and non-symbolic
// routes from a one-byte code to a glyph id with their per-code cache.
#include <cstdio>

#include "pdf/interpret/big_endian.h"
#include "pdf/interpret/font.h"
#include "pdf/interpret/glyph.h"

namespace folaria::interpret {

namespace {

// The least number of bytes from the subtable start that each format needs.
std::optional<size_t> format_minimum(uint16_t format) {
  switch (format) {
    case 0:
      return 262;
    case 2:
      return 518;
    case 4:
      return 16;
    case 6:
      return 10;
    case 8:
      return 8208;
    case 10:
      return 20;
    case 12:
      return 16;
    case 13:
      return 16;
    case 14:
      return 10;
    default:
      return std::nullopt;
  }
}

std::optional<uint32_t> nonzero(uint32_t g) {
  return g ? std::optional<uint32_t>(g) : std::nullopt;
}

}  // namespace

std::vector<CmapRecord> cmap_usable_records(std::span<const uint8_t> t) {
  std::vector<CmapRecord> out;
  if (t.size() < 4) return out;
  const uint32_t n = be16(t.data() + 2);
  if (t.size() < 4 + 8ull * n) return out;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* r = t.data() + 4 + 8 * i;
    const uint32_t off = be32(r + 4);
    if (off == 0 || off >= t.size() || t.size() - off < 2) continue;
    const auto min = format_minimum(be16(t.data() + off));
    if (!min || t.size() - off < *min) continue;
    out.push_back({be16(r), be16(r + 2), off});
  }
  return out;
}

std::optional<uint32_t> cmap_subtable_lookup(std::span<const uint8_t> t, uint32_t off,
                                             uint32_t code) {
  if (off >= t.size() || t.size() - off < 2) return std::nullopt;
  const uint8_t* s = t.data() + off;
  const size_t avail = t.size() - off;
  const uint16_t format = be16(s);
  switch (format) {
    case 0:
      if (avail < 262 || code > 255) return std::nullopt;
      return nonzero(s[6 + code]);
    case 4: {
      if (avail < 16 || code > 0xFFFF) return std::nullopt;
      const uint32_t segs = be16(s + 6) / 2;
      if (avail < 16 + 8ull * segs) return std::nullopt;
      const uint8_t* ends = s + 14;
      const uint8_t* starts = ends + 2 * segs + 2;
      const uint8_t* deltas = starts + 2 * segs;
      const uint8_t* ranges = deltas + 2 * segs;
      for (uint32_t i = 0; i < segs; ++i) {
        if (code > be16(ends + 2 * i)) continue;
        const uint32_t start = be16(starts + 2 * i);
        if (code < start) return std::nullopt;
        const uint16_t delta = be16(deltas + 2 * i);
        const uint16_t ro = be16(ranges + 2 * i);
        if (ro == 0) return nonzero((code + delta) & 0xFFFF);
        const size_t at = static_cast<size_t>(ranges + 2 * i - s) + ro + 2 * (code - start);
        if (at + 2 > avail) return std::nullopt;
        const uint32_t g = be16(s + at);
        return g ? nonzero((g + delta) & 0xFFFF) : std::nullopt;
      }
      return std::nullopt;
    }
    case 6: {
      const uint32_t first = be16(s + 6), count = be16(s + 8);
      if (code < first || code - first >= count || avail < 10 + 2ull * count) return std::nullopt;
      return nonzero(be16(s + 10 + 2 * (code - first)));
    }
    case 10: {
      if (avail < 20) return std::nullopt;
      const uint32_t first = be32(s + 12), count = be32(s + 16);
      if (code < first || code - first >= count || avail < 20 + 2ull * count) return std::nullopt;
      return nonzero(be16(s + 20 + 2 * (code - first)));
    }
    case 12:
    case 13: {
      if (avail < 16) return std::nullopt;
      const uint32_t groups = be32(s + 12);
      if (avail < 16 + 12ull * groups) return std::nullopt;
      for (uint32_t i = 0; i < groups; ++i) {
        const uint8_t* g = s + 16 + 12 * i;
        const uint32_t a = be32(g), b = be32(g + 4), gid = be32(g + 8);
        if (code < a || code > b) continue;
        return nonzero(format == 12 ? gid + (code - a) : gid);
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<uint32_t> truetype_find_mac_roman_cmap(std::span<const CmapRecord> records,
                                                     std::span<const uint8_t> table,
                                                     uint32_t code) {
  for (const CmapRecord& r : records) {
    if (r.platform != 1 || r.encoding != 0) continue;
    // A mapping to glyph 0 counts: the code is then known to the Macintosh subtable.
    if (auto g = cmap_subtable_lookup(table, r.offset, code)) return g;
    if (code <= 0xFF && be16(table.data() + r.offset) == 0) return 0u;
  }
  return std::nullopt;
}

bool font_truetype_numbered_names_match(const TrueTypeFont& f) {
  return f.numbered_names_match.get([&] {
    for (uint32_t c = 0; c < 256; ++c) {
      std::optional<std::string_view> name;
      if (const std::string* d = f.encoding.difference(c))
        name = *d;
      else
        name = standard_encoding_glyph_name(f.effective, c);
      if (numbered_name_is_mismatch(name, c)) return false;
    }
    return true;
  });
}

std::optional<uint32_t> truetype_unicode_to_gid(const SfntProgram& p, char32_t scalar) {
  const auto t = p.table("cmap");
  const auto recs = cmap_usable_records(t);
  for (const CmapRecord& r : recs)
    if (r.platform == 3 && (r.encoding == 1 || r.encoding == 10))
      if (auto g = cmap_subtable_lookup(t, r.offset, scalar)) return g;
  for (const CmapRecord& r : recs)
    if (r.platform == 0)
      if (auto g = cmap_subtable_lookup(t, r.offset, scalar)) return g;
  return std::nullopt;
}

std::optional<uint32_t> truetype_mac_roman_to_gid(const SfntProgram& p, std::string_view name,
                                                  std::optional<char32_t> scalar) {
  auto code = mac_extras_code_for_name(name);
  if (!code) code = mac_roman_code_for_name(name);
  if (!code && scalar) {
    if (auto n = unicode_to_glyph_name(*scalar)) {
      code = mac_extras_code_for_name(*n);
      if (!code) code = mac_roman_code_for_name(*n);
    }
  }
  if (!code) return std::nullopt;
  const auto t = p.table("cmap");
  for (const CmapRecord& r : cmap_usable_records(t))
    if (r.platform == 1 && r.encoding == 0)
      if (auto g = cmap_subtable_lookup(t, r.offset, *code)) return g;
  return std::nullopt;
}

namespace {

std::optional<char32_t> name_scalar(std::string_view name) {
  if (const auto* e = glyph_list_find(name)) return static_cast<char32_t>(e->scalars[0]);
  return unicode_from_uni_name(name);
}

std::optional<uint32_t> character_maps(const SfntProgram& p, std::string_view name,
                                       std::optional<char32_t> scalar) {
  if (scalar)
    if (auto g = truetype_unicode_to_gid(p, *scalar)) return g;
  return truetype_mac_roman_to_gid(p, name, scalar);
}

std::optional<uint32_t> post_lookup(const PostNameMap& post, const std::string& name) {
  auto it = post.find(name);
  if (it == post.end()) return std::nullopt;
  return it->second;
}

uint32_t nonsymbolic(const TrueTypeFont& f, std::string_view name) {
  const SfntProgram& p = *f.program;
  const std::string n(name);
  std::optional<uint32_t> post = post_lookup(f.post, n);
  if (post && *post == 0) post.reset();
  std::optional<char32_t> scalar = name_scalar(name);
  const auto* entry = glyph_list_find(name);
  if (entry && entry->count >= 2 && post) return *post;
  if (auto g = character_maps(p, name, scalar)) return *g;
  if (post) return *post;
  std::string_view base = name;
  if (const size_t dot = name.find('.'); dot != std::string_view::npos && dot != 0)
    base = name.substr(0, dot);
  if (!scalar) scalar = name_scalar(base);
  if (base != name)
    if (auto g = character_maps(p, base, scalar)) return *g;
  std::vector<std::string> candidates{std::string(base)};
  candidates.push_back(base == "sfthyphen" ? "hyphen"
                       : base == "nbspace" ? "space"
                                           : std::string(base));
  if (scalar) {
    if (auto un = unicode_to_glyph_name(*scalar)) candidates.emplace_back(*un);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(*scalar));
    candidates.push_back(std::string("uni") + hex);
    candidates.push_back(std::string("u") + hex);
  }
  for (const std::string& c : candidates)
    if (auto g = post_lookup(f.post, c)) return *g;
  if (base.size() >= 2 && base[0] == 'g') {
    std::string_view digits = base.substr(1);
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    uint64_t v = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > 0xFFFFFFFFull) {
        ok = false;
        break;
      }
    }
    if (ok && v != 0) return static_cast<uint32_t>(v);
  }
  return 0;
}

uint32_t symbolic(const TrueTypeFont& f, uint32_t code) {
  const auto t = f.program->table("cmap");
  if (t.size() < 4) return 0;
  const auto recs = cmap_usable_records(t);
  for (const CmapRecord& r : recs) {
    if (r.platform != 3 || (r.encoding != 0 && r.encoding != 1)) continue;
    for (uint32_t c : {code, 0xF000 + code, 0xF100 + code, 0xF200 + code})
      if (auto g = cmap_subtable_lookup(t, r.offset, c)) return *g;
  }
  for (const CmapRecord& r : recs)
    if ((r.platform == 0 || r.platform == 1) && r.encoding == 0)
      if (auto g = cmap_subtable_lookup(t, r.offset, code)) return *g;
  return 0;
}

}  // namespace

uint32_t font_truetype_code_to_gid(const TrueTypeFont& f, uint32_t code) {
  if (!f.program) return 0;
  const uint8_t c = static_cast<uint8_t>(code);
  {
    std::lock_guard<std::mutex> l(f.code_gid_lock);
    if (auto it = f.code_gid_cache.find(c); it != f.code_gid_cache.end()) return it->second;
  }
  if (f.program->cff) {
    const auto name = truetype_glyph_name_for_code(f, c);
    if (!name) return 0;
    const NameToGid& m = f.cff_names.get(*f.program->cff);
    auto it = m.find(std::string(*name));
    return it == m.end() ? 0 : it->second;
  }
  uint32_t answer;
  if (f.flags && (*f.flags & 32)) {
    const auto name = truetype_glyph_name_for_code(f, c);
    if (!name) return 0;
    answer = *name == ".notdef" ? 0 : nonsymbolic(f, *name);
  } else {
    answer = symbolic(f, c);
  }
  std::lock_guard<std::mutex> l(f.code_gid_lock);
  f.code_gid_cache[c] = answer;
  return answer;
}

}  // namespace folaria::interpret
