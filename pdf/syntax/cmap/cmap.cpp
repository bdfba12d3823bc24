// CMap model, lookups, predefined names and the token readers of the CMap loaders.
#include "pdf/syntax/cmap/cmap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

namespace folaria::syntax {

// Must stay in byte order, digits before capitals before small letters, as the lookup is a binary
// search: "GBK2K-V" comes before "GBKp-EUC-H".
const char* const kPredefinedCmapNames[kPredefinedCmapCount] = {
    "83pv-RKSJ-H",
    "90ms-RKSJ-H",
    "90ms-RKSJ-V",
    "90msp-RKSJ-H",
    "90msp-RKSJ-V",
    "90pv-RKSJ-H",
    "Add-RKSJ-H",
    "Add-RKSJ-V",
    "Adobe-CNS1-UCS2",
    "Adobe-GB1-UCS2",
    "Adobe-Japan1-UCS2",
    "Adobe-Korea1-UCS2",
    "B5pc-H",
    "B5pc-V",
    "CNS-EUC-H",
    "CNS-EUC-V",
    "ETen-B5-H",
    "ETen-B5-V",
    "ETenms-B5-H",
    "ETenms-B5-V",
    "EUC-H",
    "EUC-V",
    "Ext-RKSJ-H",
    "Ext-RKSJ-V",
    "GB-EUC-H",
    "GB-EUC-V",
    "GBK-EUC-H",
    "GBK-EUC-V",
    "GBK2K-H",
    "GBK2K-V",
    "GBKp-EUC-H",
    "GBKp-EUC-V",
    "GBpc-EUC-H",
    "GBpc-EUC-V",
    "H",
    "HKscs-B5-H",
    "HKscs-B5-V",
    "Identity-H",
    "Identity-V",
    "KSC-EUC-H",
    "KSC-EUC-V",
    "KSCms-UHC-H",
    "KSCms-UHC-HW-H",
    "KSCms-UHC-HW-V",
    "KSCms-UHC-V",
    "KSCpc-EUC-H",
    "UniCNS-UCS2-H",
    "UniCNS-UCS2-V",
    "UniCNS-UTF16-H",
    "UniCNS-UTF16-V",
    "UniGB-UCS2-H",
    "UniGB-UCS2-V",
    "UniGB-UTF16-H",
    "UniGB-UTF16-V",
    "UniJIS-UCS2-H",
    "UniJIS-UCS2-HW-H",
    "UniJIS-UCS2-HW-V",
    "UniJIS-UCS2-V",
    "UniJIS-UTF16-H",
    "UniJIS-UTF16-V",
    "UniKS-UCS2-H",
    "UniKS-UCS2-V",
    "UniKS-UTF16-H",
    "UniKS-UTF16-V",
    "V",
};

// The match is exact, including case. An unknown name is copied into the result, so the caller's
// bytes needn't outlive it.
PredefinedCmap cmap_predefined_lookup(std::span<const uint8_t> name) {
  const std::string_view n(reinterpret_cast<const char*>(name.data()), name.size());
  const auto* begin = kPredefinedCmapNames;
  const auto* end = kPredefinedCmapNames + kPredefinedCmapCount;
  const auto* it = std::lower_bound(
      begin, end, n, [](const char* a, std::string_view b) { return std::string_view(a) < b; });
  if (it != end && std::string_view(*it) == n) return {static_cast<uint32_t>(it - begin), {}};
  return {kPredefinedOther, std::vector<uint8_t>(name.begin(), name.end())};
}

namespace {

// The entry with the greatest start not above the code (the last of equal starts).
template <typename T>
const T* table_search(const std::vector<T>& list, uint32_t code) {
  // Finds the first start above the code and steps back: with starts 10, 20 and 30, code 25 gives
  // the entry at 20. The list must be sorted, and callers must still compare the code with the
  // entry's end.
  auto it = std::upper_bound(list.begin(), list.end(), code,
                             [](uint32_t c, const T& e) { return c < e.start; });
  if (it == list.begin()) return nullptr;
  return &*(it - 1);
}

// Each byte is checked against its own bounds, not the code as one number. In the two-byte range
// 8140 to 9FFC, code 8230 lies between the ends but fails, because its low byte 30 is below 40.
bool codespace_contains(const CmapCodespaceRange& r, uint32_t code, uint8_t width) {
  if (r.width != width) return false;
  for (int i = 0; i < width; ++i) {
    const unsigned shift = 8u * static_cast<unsigned>(width - 1 - i);
    const uint32_t b = (code >> shift) & 0xFF;
    if (b < ((r.low >> shift) & 0xFF) || b > ((r.high >> shift) & 0xFF)) return false;
  }
  return true;
}

}  // namespace

// The first map with an entry covering the code decides. If that entry has an empty destination
// the answer is none, and the parents aren't asked.
CmapUnicode cmap_lookup_unicode(const CMap& cmap, uint32_t code, bool follow_parents) {
  const CMap* m = &cmap;
  const CmapUnicodeRange* e = nullptr;
  for (size_t depth = 0; m && depth < kCmapMaxDepth; ++depth) {
    e = table_search(m->unicode, code);
    if (e && code <= e->end) break;
    e = nullptr;
    if (!follow_parents) break;
    m = m->parent.get();
  }
  if (!e) return std::monostate{};
  const uint32_t offset = code - e->start;
  if (offset > 65535 || e->destination.empty()) return std::monostate{};
  std::vector<uint16_t> units = e->destination;
  if (offset > 0) {
    // The offset moves only the last UTF-16 unit: a range starting at 0x10 with destination 0041
    // maps code 0x12 to 0043. Passing FFFF gives none rather than a carry into the unit before it.
    const uint32_t last = units.back() + offset;
    if (last > 0xFFFF) return std::monostate{};
    units.back() = static_cast<uint16_t>(last);
  }
  std::u32string text;
  for (size_t i = 0; i < units.size(); ++i) {
    const uint16_t u = units[i];
    // A low surrogate is valid only right after a high one, where the pair step below skips it;
    // one met here voids the whole text.
    if (u >= 0xDC00 && u <= 0xDFFF) return std::monostate{};
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
        return std::monostate{};
      // For example D83D DE00 gives 0x10000 + (0x3D << 10 | 0x200) = 0x1F600.
      text.push_back(0x10000 +
                     ((static_cast<char32_t>(u - 0xD800) << 10) | (units[i + 1] - 0xDC00)));
      ++i;
    } else {
      text.push_back(u);
    }
  }
  // One code point is returned as a char32_t, the form that cmap_lookup_cid looks for.
  if (text.size() == 1) return text[0];
  return text;
}

// Each level of the parent chain is tried in full before the next: CID ranges, then notdef ranges,
// then the Unicode value of a valid code used as its CID.
std::optional<uint32_t> cmap_lookup_cid(const CMap& cmap, uint32_t code, uint8_t width) {
  if (width < 1 || width > 4) return std::nullopt;
  const CMap* m = &cmap;
  for (size_t depth = 0; m && depth < kCmapMaxDepth; ++depth, m = m->parent.get()) {
    const size_t w = width - 1u;
    if (const CmapCidRange* e = table_search(m->cid[w], code); e && code <= e->end) {
      // Summed in 64 bits, so a CID past 32 bits is seen and gives none instead of wrapping round.
      const uint64_t cid = static_cast<uint64_t>(e->cid) + (code - e->start);
      if (cid > 0xFFFFFFFFull) return std::nullopt;
      return static_cast<uint32_t>(cid);
    }
    // The codes of a notdef range share one CID, so no offset is added.
    if (const CmapCidRange* e = table_search(m->notdef[w], code); e && code <= e->end)
      return e->cid;
    // A map without codespaces uses those of its nearest ancestor that has some.
    const CMap* spaces = m;
    for (size_t up = 0; spaces && spaces->codespaces.empty() && up < kCmapMaxDepth; ++up)
      spaces = spaces->parent.get();
    bool valid = false;
    if (spaces && !spaces->codespaces.empty()) {
      valid = std::any_of(
          spaces->codespaces.begin(), spaces->codespaces.end(),
          [&](const CmapCodespaceRange& r) { return codespace_contains(r, code, width); });
    } else {
      // With no codespaces in the chain, the Unicode range itself vouches for the code, if its
      // width is 0 or matches.
      const CmapUnicodeRange* u = table_search(m->unicode, code);
      valid = u && code <= u->end && (u->width == 0 || u->width == width);
    }
    if (valid) {
      // Parents are left out here because the loop visits them itself, after their own CID and
      // notdef ranges. Text of several characters can't serve as a CID, so the search goes on.
      const CmapUnicode uni = cmap_lookup_unicode(*m, code, false);
      if (const char32_t* c = std::get_if<char32_t>(&uni)) return static_cast<uint32_t>(*c);
    }
  }
  return std::nullopt;
}

std::unique_ptr<CMap> cmap_identity(bool vertical, std::span<const uint8_t> name) {
  auto m = std::make_unique<CMap>();
  // Index 1 holds two-byte codes; the single range from 0 with CID 0 makes the CID equal to the
  // code.
  m->cid[1].push_back({0x0000, 0xFFFF, 0});
  m->collection = CmapCharacterCollection{CmapCollectionKind::Identity, {}, {}};
  m->supplement = 0;
  m->wmode = vertical ? CmapWritingMode::Vertical : CmapWritingMode::Horizontal;
  m->name = std::vector<uint8_t>(name.begin(), name.end());
  return m;
}

CmapCharacterCollection cmap_character_collection(std::span<const uint8_t> registry,
                                                  std::span<const uint8_t> ordering) {
  const std::string_view r(reinterpret_cast<const char*>(registry.data()), registry.size());
  const std::string_view o(reinterpret_cast<const char*>(ordering.data()), ordering.size());
  if (r == "Adobe") {
    if (o == "Japan1") return {CmapCollectionKind::Japan1, {}, {}};
    if (o == "GB1") return {CmapCollectionKind::GB1, {}, {}};
    if (o == "CNS1") return {CmapCollectionKind::CNS1, {}, {}};
    if (o == "Korea1") return {CmapCollectionKind::Korea1, {}, {}};
    if (o == "Identity") return {CmapCollectionKind::Identity, {}, {}};
  }
  // Both strings are kept so that comparing two custom collections tells them apart; the known
  // kinds leave them empty.
  return {CmapCollectionKind::Custom, std::vector<uint8_t>(registry.begin(), registry.end()),
          std::vector<uint8_t>(ordering.begin(), ordering.end())};
}

// The sort is stable, so ranges with equal starts keep their order and the later one still wins in
// cmap_finish.
void cmap_sort_ranges(CmapRangeGroup& group) {
  for (auto& list : group)
    std::stable_sort(list.begin(), list.end(), [](const CmapCidRange& a, const CmapCidRange& b) {
      return a.start < b.start;
    });
}

namespace {

// Overlays entries in definition order; a later entry replaces what it covers of earlier ones.
// `shift(entry, n)` gives the entry for a piece that starts n codes later, or none to drop it.
template <typename T, typename Shift>
std::vector<T> overlay(std::vector<T> list, Shift shift) {
  // Keyed by start, and free of overlaps after each round.
  std::map<uint32_t, T> m;
  for (T& e : list) {
    if (e.end < e.start) continue;
    // The entry before the first greater start may reach into the new one. Since the stored pieces
    // are disjoint, one step back is enough.
    auto it = m.upper_bound(e.start);
    if (it != m.begin()) --it;
    std::vector<T> keep;
    while (it != m.end() && it->second.start <= e.end) {
      const T old = it->second;
      // The neighbour ends before the new entry begins and stays whole.
      if (old.end < e.start) {
        ++it;
        continue;
      }
      it = m.erase(it);
      // What sticks out on either side survives. With 10 to 30 at CID 100 and a new entry 15 to
      // 20, the left piece is 10 to 14 at CID 100, and the right is 21 to 30, shifted by 11 to CID
      // 111.
      if (old.start < e.start) {
        T left = old;
        left.end = e.start - 1;
        keep.push_back(std::move(left));
      }
      if (old.end > e.end) {
        if (auto right = shift(old, e.end + 1 - old.start)) {
          right->start = e.end + 1;
          right->end = old.end;
          keep.push_back(std::move(*right));
        }
      }
    }
    for (T& k : keep) m.emplace(k.start, std::move(k));
    // The key is copied first because the entry is moved in the same call.
    const uint32_t s = e.start;
    m.insert_or_assign(s, std::move(e));
  }
  std::vector<T> out;
  out.reserve(m.size());
  for (auto& [s, e] : m) out.push_back(std::move(e));
  return out;
}

}  // namespace

void cmap_finish(CMap& cmap) {
  auto shift_cid = [](const CmapCidRange& r, uint32_t n) -> std::optional<CmapCidRange> {
    const uint64_t c = static_cast<uint64_t>(r.cid) + n;
    // A piece whose CID would pass 32 bits is dropped, and its codes then have no entry in this
    // list.
    if (c > 0xFFFFFFFFull) return std::nullopt;
    CmapCidRange out = r;
    out.cid = static_cast<uint32_t>(c);
    return out;
  };
  auto same_cid = [](const CmapCidRange& r, uint32_t) -> std::optional<CmapCidRange> { return r; };
  for (auto& list : cmap.cid) list = overlay(std::move(list), shift_cid);
  for (auto& list : cmap.notdef) list = overlay(std::move(list), same_cid);
  // Codes more than 65535 above a Unicode range's start map to nothing: split them off as a
  // piece with an empty destination, which answers none just like the original entry.
  std::vector<CmapUnicodeRange> uni;
  uni.reserve(cmap.unicode.size());
  for (auto& u : cmap.unicode) {
    if (u.end >= u.start && u.end - u.start > 65535) {
      // The tail is built before u.end is cut, since it needs the old end. A range from 0 to
      // 0x1FFFF becomes 0 to 0xFFFF and an empty piece from 0x10000.
      CmapUnicodeRange tail{{}, u.start + 65536, u.end, u.width};
      u.end = u.start + 65535;
      uni.push_back(std::move(u));
      uni.push_back(std::move(tail));
    } else {
      uni.push_back(std::move(u));
    }
  }
  cmap.unicode = std::move(uni);
  // On overflow the piece is emptied, not dropped: it must go on covering its codes, or the lookup
  // would pass to a parent and find text there.
  auto shift_uni = [](const CmapUnicodeRange& r, uint32_t n) -> std::optional<CmapUnicodeRange> {
    CmapUnicodeRange out = r;
    if (!out.destination.empty()) {
      const uint32_t last = out.destination.back() + n;
      if (last > 0xFFFF)
        out.destination.clear();
      else
        out.destination.back() = static_cast<uint16_t>(last);
    }
    return out;
  };
  cmap.unicode = overlay(std::move(cmap.unicode), shift_uni);
}

CmapWritingMode cmap_next_int(PsScanner& s) {
  const auto n = ps_next_number(s);
  if (!n) return CmapWritingMode::Unspecified;
  int64_t v = n.value->i;
  if (!n.value->is_int) {
    const float f = n.value->r;
    // NaN and large values are handled before the cast, which is undefined for a float outside the
    // integer's range.
    if (std::isnan(f))
      v = 0;
    else if (f >= 2147483647.0f)
      v = INT32_MAX;
    else if (f <= -2147483648.0f)
      v = INT32_MIN;
    else
      v = static_cast<int64_t>(std::trunc(f));
  }
  if (v == 0) return CmapWritingMode::Horizontal;
  if (v == 1) return CmapWritingMode::Vertical;
  return CmapWritingMode::Unspecified;
}

// Accepts a name or a string alike. A token of another kind is consumed too, and gives none.
std::optional<std::vector<uint8_t>> cmap_next_bytes(PsScanner& s) {
  auto t = ps_next_token(s);
  if (!t) return std::nullopt;
  if (const auto* n = std::get_if<PsNameTok>(&*t.value)) return ps_name_bytes(n->bytes);
  if (const auto* str = std::get_if<PsStringTok>(&*t.value)) {
    std::vector<uint8_t> out;
    if (!ps_string_bytes(*str, out)) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::optional<std::vector<uint16_t>> cmap_utf16_units(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  std::vector<uint16_t> out;
  size_t i = 0;
  // With an odd length the first byte forms a unit alone: 41 becomes 0041, and 01 00 41 becomes
  // 0001 0041.
  if (bytes.size() % 2) out.push_back(bytes[i++]);
  for (; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<uint16_t>((bytes[i] << 8) | bytes[i + 1]));
  return out;
}

}  // namespace folaria::syntax
