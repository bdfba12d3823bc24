// Reads CMap text: code-space, CID, notdef and Unicode (bf) mappings, name, collection, writing
// mode and the usecmap parent.
#include <string_view>

#include "pdf/syntax/cmap/cmap.h"

namespace folaria::syntax {
namespace {

std::string_view sv(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A hex code of 1 to 4 bytes.
bool read_code(const PsToken& t, uint32_t& code, uint8_t& width) {
  const auto* s = std::get_if<PsStringTok>(&t);
  if (!s) return false;
  std::vector<uint8_t> b;
  // Bytes pack big-endian and the length is kept beside the value, so <0041> gives code 0x41 with
  // width 2 while <41> gives 0x41 with width 1. Refusing empty and longer strings keeps `width -
  // 1` between 0 and 3, which cmap_parse_text uses as an index.
  if (!ps_string_bytes(*s, b) || b.empty() || b.size() > 4) return false;
  code = 0;
  for (uint8_t c : b) code = (code << 8) | c;
  width = static_cast<uint8_t>(b.size());
  return true;
}

bool read_int(const PsToken& t, uint32_t& v) {
  const auto* n = std::get_if<PsNumber>(&t);
  // Refusing negatives here keeps the cast to unsigned from turning -1 into 4294967295.
  if (!n || !n->is_int || n->i < 0) return false;
  v = static_cast<uint32_t>(n->i);
  return true;
}

std::optional<std::vector<uint16_t>> read_dest(const PsToken& t) {
  const auto* s = std::get_if<PsStringTok>(&t);
  if (!s) return std::nullopt;
  std::vector<uint8_t> b;
  if (!ps_string_bytes(*s, b)) return std::nullopt;
  return cmap_utf16_units(b);
}

// Reads the tokens of one begin...end block into `out`, stopping at the end word.
bool block_tokens(PsScanner& s, std::string_view end_word, std::vector<PsToken>& out) {
  out.clear();
  for (;;) {
    auto t = ps_next_token_lenient(s);
    if (!t) {
      // A failure at the end of the data means the end word is missing; an earlier one drops just
      // the bad token, since the lenient scanner has already moved past it.
      if (s.pos >= s.data.size()) return false;
      continue;
    }
    if (ps_is_word(*t.value, end_word)) return true;
    out.push_back(*t.value);
  }
}

}  // namespace

// One pass over the tokens: literal names such as /WMode take their value with the next scanner
// call, while words such as `beginbfchar` collect a whole block and then cut it into groups. Null
// comes back for excess depth or a parent that does not resolve; a block without its end word just
// stops the pass, and the entries read so far are kept.
std::unique_ptr<CMap> cmap_parse_text(std::span<const uint8_t> text, CmapResolver resolve,
                                      void* ctx, size_t depth) {
  if (depth > kCmapMaxDepth) return nullptr;
  auto m = std::make_unique<CMap>();
  PsScanner s(text);
  // PostScript puts operands before the operator, so `/Name usecmap` can only be handled with the
  // preceding token at hand.
  std::optional<PsToken> prev;
  std::vector<uint8_t> registry, ordering;
  bool have_registry = false, have_ordering = false;
  std::vector<PsToken> toks;
  while (s.pos < s.data.size()) {
    auto r = ps_next_token_lenient(s);
    if (!r) continue;
    const PsToken t = *r.value;
    if (const auto* n = std::get_if<PsNameTok>(&t)) {
      const std::string_view w = sv(n->bytes);
      if (n->literal) {
        if (w == "WMode") {
          m->wmode = cmap_next_int(s);
          continue;
        }
        if (w == "CMapName") {
          if (auto b = cmap_next_bytes(s)) m->name = std::move(*b);
          continue;
        }
        if (w == "Registry" || w == "Ordering") {
          if (auto b = cmap_next_bytes(s)) {
            (w == "Registry" ? registry : ordering) = std::move(*b);
            (w == "Registry" ? have_registry : have_ordering) = true;
          }
          continue;
        }
        if (w == "Supplement") {
          if (auto num = ps_next_number(s); num && num.value->is_int) m->supplement = num.value->i;
          continue;
        }
      } else if (w == "usecmap") {
        if (prev) {
          if (const auto* pn = std::get_if<PsNameTok>(&*prev); pn && pn->literal && resolve) {
            if (auto name = ps_name_bytes(pn->bytes)) {
              m->parent = resolve(*name, depth + 1, ctx);
              // A failed parent fails the child too, whereas a name with a broken # escape leaves
              // the map without a parent.
              if (!m->parent) return nullptr;
            }
          }
        }
      } else if (w == "begincodespacerange") {
        if (!block_tokens(s, "endcodespacerange", toks)) break;
        for (size_t i = 0; i + 1 < toks.size(); i += 2) {
          uint32_t lo, hi;
          uint8_t wl, wh;
          // Both ends need the same byte width, because one width is stored for the range; a
          // mismatched pair is skipped alone.
          if (read_code(toks[i], lo, wl) && read_code(toks[i + 1], hi, wh) && wl == wh)
            m->codespaces.push_back({lo, hi, wl});
        }
      } else if (w == "begincidrange" || w == "beginnotdefrange") {
        const bool cid = w == "begincidrange";
        if (!block_tokens(s, cid ? "endcidrange" : "endnotdefrange", toks)) break;
        for (size_t i = 0; i + 2 < toks.size(); i += 3) {
          uint32_t lo, hi, v;
          uint8_t wl, wh;
          if (read_code(toks[i], lo, wl) && read_code(toks[i + 1], hi, wh) && wl == wh &&
              read_int(toks[i + 2], v))
            (cid ? m->cid : m->notdef)[wl - 1u].push_back({lo, hi, v});
        }
      } else if (w == "begincidchar" || w == "beginnotdefchar") {
        const bool cid = w == "begincidchar";
        if (!block_tokens(s, cid ? "endcidchar" : "endnotdefchar", toks)) break;
        for (size_t i = 0; i + 1 < toks.size(); i += 2) {
          uint32_t c, v;
          uint8_t wc;
          // A single code is stored as a range with equal ends, so both block forms fill the same
          // lists.
          if (read_code(toks[i], c, wc) && read_int(toks[i + 1], v))
            (cid ? m->cid : m->notdef)[wc - 1u].push_back({c, c, v});
        }
      } else if (w == "beginbfchar") {
        if (!block_tokens(s, "endbfchar", toks)) break;
        for (size_t i = 0; i + 1 < toks.size(); i += 2) {
          uint32_t c;
          uint8_t wc;
          if (!read_code(toks[i], c, wc)) continue;
          if (auto d = read_dest(toks[i + 1])) m->unicode.push_back({std::move(*d), c, c, wc});
        }
      } else if (w == "beginbfrange") {
        if (!block_tokens(s, "endbfrange", toks)) break;
        for (size_t i = 0; i + 2 < toks.size(); i += 3) {
          uint32_t lo, hi;
          uint8_t wl, wh;
          if (!read_code(toks[i], lo, wl) || !read_code(toks[i + 1], hi, wh) || wl != wh) continue;
          if (const auto* arr = std::get_if<PsArrayTok>(&toks[i + 2])) {
            PsScanner as(arr->bytes);
            // Element k of the array belongs to code lo + k: <10> <12> [<0041> <0042> <0043>] maps
            // 0x10, 0x11 and 0x12 in turn. Elements past hi are ignored, and missing ones leave
            // their codes unmapped.
            uint32_t c = lo;
            while (as.pos < as.data.size() && c <= hi) {
              auto e = ps_next_token_lenient(as);
              if (!e) continue;
              // An element that is not a string still uses up its code, which keeps later elements
              // in step.
              if (auto d = read_dest(*e.value)) m->unicode.push_back({std::move(*d), c, c, wl});
              // With hi at 0xFFFFFFFF the increment would wrap to 0 and `c <= hi` would stay true.
              if (c == 0xFFFFFFFF) break;
              ++c;
            }
          } else if (auto d = read_dest(toks[i + 2])) {
            m->unicode.push_back({std::move(*d), lo, hi, wl});
          }
        }
      }
    }
    prev = t;
  }
  // The two names may come in either order, so the collection is derived after the loop, and just
  // when both were read.
  if (have_registry && have_ordering) m->collection = cmap_character_collection(registry, ordering);
  cmap_finish(*m);
  return m;
}

}  // namespace folaria::syntax
