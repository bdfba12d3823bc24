// CMap parsing: the text form section by section with its problem flag, and the binary form.
#include "pdf/interpret/cmap_parse.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "pdf/interpret/big_endian.h"
#include "pdf/syntax/cmap/cmap_binary.h"

namespace folaria::interpret {

using namespace folaria::syntax;

namespace {

// The view borrows the bytes and is valid only as long as they are.
std::string_view sv(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Real numbers toward zero, saturating at the i32 range, NaN as 0.
int64_t number_value(const PsNumber& n) {
  // Integers pass through unclamped. A real 2.7 gives 2, and -0.5 gives 0, so it passes the
  // sections' test for negative values.
  if (n.is_int) return n.i;
  if (std::isnan(n.r)) return 0;
  if (n.r >= 2147483647.0f) return INT32_MAX;
  if (n.r <= -2147483648.0f) return INT32_MIN;
  return static_cast<int64_t>(std::trunc(n.r));
}

// Holds the state of one text-form parse. run reads the top level and lends the scanner to a
// section method, which reads entries until its end word. resolver and m are references, so both
// must outlive the parser.
struct Parser {
  PsScanner s;
  const CmapResolver& resolver;
  uint32_t depth;
  CMap& m;
  // Overwritten by code_string and by destination, so a result has to be copied out before the
  // next string is decoded.
  std::vector<uint8_t> scratch;
  bool problem = false;

  // A string token whose decoded bytes number 1 to 4: the code and its length.
  bool code_string(const PsToken& t, uint32_t& code, uint8_t& len) {
    const auto* str = std::get_if<PsStringTok>(&t);
    if (!str || !ps_string_bytes(*str, scratch) || scratch.empty() || scratch.size() > 4)
      return false;
    code = 0;
    // The first byte is the most significant: <8140> gives 0x81, then 0x8140 with length 2. The
    // limit of 4 bytes keeps the code within 32 bits.
    for (uint8_t b : scratch) code = (code << 8) | b;
    len = static_cast<uint8_t>(scratch.size());
    return true;
  }

  std::optional<std::vector<uint16_t>> destination(const PsStringTok& str) {
    if (!ps_string_bytes(str, scratch)) return std::nullopt;
    return cmap_utf16_units(scratch);  // none for no bytes
  }

  void skip_token() { (void)ps_next_token(s); }

  // Keyword lets run go on after the section. Abort means no token could be read where an entry
  // starts, which makes run set problem and stop.
  enum class End { Keyword, Abort };

  // Reads the token that starts an entry: none ends the section and the parse.
  std::optional<PsToken> entry_start(std::string_view end_word, bool& ended) {
    auto t = ps_next_token(s);
    if (!t) return std::nullopt;
    ended = ps_is_word(*t.value, end_word);
    return std::move(*t.value);
  }

  End codespace() {
    for (;;) {
      bool ended = false;
      auto t = entry_start("endcodespacerange", ended);
      if (!t) return End::Abort;
      if (ended) return End::Keyword;
      uint32_t lo, hi;
      uint8_t wl, wh;
      if (!code_string(*t, lo, wl)) continue;
      auto h = ps_next_string(s);
      if (!h) continue;
      // Both ends need the same length, so <00> <80FF> adds nothing and reading resumes after the
      // pair.
      if (!code_string(PsToken(*h.value), hi, wh) || wh != wl) continue;
      m.codespaces.push_back({lo, hi, wl});
    }
  }

  // Serves CID and notdef ranges alike, told apart by the group and the end word. An unusable
  // entry is dropped without setting problem, and the loop goes on from where the scanner stands.
  End range_section(CmapRangeGroup& group, std::string_view end_word) {
    for (;;) {
      bool ended = false;
      auto t = entry_start(end_word, ended);
      if (!t) return End::Abort;
      if (ended) return End::Keyword;
      uint32_t lo, hi;
      uint8_t wl, wh;
      if (!code_string(*t, lo, wl)) continue;
      auto t2 = ps_next_token(s);
      if (!t2 || !code_string(*t2.value, hi, wh)) continue;
      auto t3 = ps_next_token(s);
      if (!t3) continue;
      const auto* num = std::get_if<PsNumber>(&*t3.value);
      if (!num) continue;
      const int64_t v = number_value(*num);
      if (v < 0) continue;
      // Lengths 1 to 4 use slots 0 to 3, so <10> and <0010> are kept apart. The length of the low
      // end picks the slot.
      group[wl - 1u].push_back({lo, hi, static_cast<uint32_t>(v)});
    }
  }

  End char_section(CmapRangeGroup& group, std::string_view end_word) {
    for (;;) {
      bool ended = false;
      auto t = entry_start(end_word, ended);
      if (!t) return End::Abort;
      if (ended) return End::Keyword;
      uint32_t c;
      uint8_t wc;
      if (!code_string(*t, c, wc)) continue;
      auto t2 = ps_next_token(s);
      if (!t2) continue;
      const auto* num = std::get_if<PsNumber>(&*t2.value);
      if (!num) continue;
      const int64_t v = number_value(*num);
      if (v < 0) continue;
      // A single code is stored as a range with equal ends, so it can share the group with the
      // range entries.
      group[wc - 1u].push_back({c, c, static_cast<uint32_t>(v)});
    }
  }

  End bfchar() {
    for (;;) {
      bool ended = false;
      auto t = entry_start("endbfchar", ended);
      if (!t) return End::Abort;
      if (ended) return End::Keyword;
      uint32_t c;
      uint8_t wc;
      if (!code_string(*t, c, wc)) {
        // Skips the destination of the bad code. Otherwise a destination such as <0041> would be
        // read as the next code and the following pairs would be shifted.
        skip_token();
        continue;
      }
      auto d = ps_next_string(s);
      if (!d) continue;
      auto units = destination(*d.value);
      if (!units) continue;
      m.unicode.push_back({std::move(*units), c, c, wc});
    }
  }

  End bfrange() {
    for (;;) {
      bool ended = false;
      auto t = entry_start("endbfrange", ended);
      if (!t) return End::Abort;
      if (ended) return End::Keyword;
      uint32_t lo, hi;
      uint8_t wl, wh;
      if (!code_string(*t, lo, wl)) {
        // The high end and the destination are still unread, so two tokens go to reach the next
        // entry; after a bad high end only one is left.
        skip_token();
        skip_token();
        continue;
      }
      auto h = ps_next_string(s);
      if (!h || !code_string(PsToken(*h.value), hi, wh)) {
        skip_token();
        continue;
      }
      auto d = ps_next_token(s);
      if (!d) continue;
      if (const auto* str = std::get_if<PsStringTok>(&*d.value)) {
        // One entry covers the whole range but holds the units of lo alone, so the value for a
        // later code depends on its distance from lo.
        if (auto units = destination(*str)) m.unicode.push_back({std::move(*units), lo, hi, wl});
      } else if (const auto* arr = std::get_if<PsArrayTok>(&*d.value)) {
        if (lo > hi) continue;
        PsScanner as(arr->bytes);
        // 64 bits wide because hi may be 0xFFFFFFFF: a 32-bit counter would wrap to 0 there and
        // the loop condition would stay true.
        uint64_t code = lo;
        while (code <= hi) {
          auto e = ps_next_string(as);
          // The end of the array, or an element that is not a string, leaves the remaining codes
          // of the range without a destination.
          if (!e) break;
          if (auto units = destination(*e.value))
            m.unicode.push_back(
                {std::move(*units), static_cast<uint32_t>(code), static_cast<uint32_t>(code), wl});
          // Also reached when the element gave no units: an empty string uses up its code, and
          // later elements keep their places.
          ++code;
        }
      }
    }
  }

  // White space, comments and the "<<" and ">>" that the scanner takes as white space.
  void skip_space() {
    const auto& d = s.data;
    while (s.pos < d.size()) {
      const uint8_t c = d[s.pos];
      if (ps_is_whitespace(c)) {
        ++s.pos;
      } else if ((c == '<' || c == '>') && s.pos + 1 < d.size() && d[s.pos + 1] == c) {
        s.pos += 2;
      } else if (c == '%') {
        while (s.pos < d.size() && d[s.pos] != '\n' && d[s.pos] != '\r') ++s.pos;
      } else {
        break;
      }
    }
  }

  bool run() {
    // The latest literal name that is not one of the keys handled below; usecmap takes it as the
    // name of the parent.
    std::optional<std::vector<uint8_t>> remembered;
    std::optional<std::vector<uint8_t>> registry, ordering;
    std::optional<int32_t> supplement;
    uint32_t failures = 0;
    for (;;) {
      // Has to come before the end test, so that trailing white space or a comment is not counted
      // as an unreadable token.
      skip_space();
      if (s.pos >= s.data.size()) break;
      auto r = ps_next_token_lenient(s);
      if (!r) {
        problem = true;
        // The first 1024 unreadable tokens are passed over, and the next one ends the parse with
        // whatever was read so far.
        if (++failures > kCmapUnreadableTokenLimit) break;
        continue;
      }
      const PsToken t = *r.value;
      const auto* n = std::get_if<PsNameTok>(&t);
      // Other tokens mean nothing at this level, such as the entry count in "2 begincidrange",
      // which is not used to bound the section.
      if (!n) continue;
      const std::string_view w = sv(n->bytes);
      if (n->literal) {
        if (w == "WMode") {
          m.wmode = cmap_next_int(s);
        } else if (w == "Registry" || w == "Ordering") {
          (w == "Registry" ? registry : ordering) = cmap_next_bytes(s);
        } else if (w == "Supplement") {
          auto num = ps_next_number(s);
          if (num)
            supplement = static_cast<int32_t>(number_value(*num.value));
          else
            supplement.reset();
        } else if (w == "CMapName") {
          auto name = ps_next_name(s);
          if (name)
            m.name = ps_name_bytes(name.value->bytes);
          else
            m.name.reset();
        } else {
          remembered = ps_name_bytes(n->bytes);
        }
        continue;
      }
      if (w == "usecmap") {
        const bool before = problem;
        // Set in advance so that each early exit below leaves the problem recorded. Success
        // restores the earlier value rather than false, which keeps a problem noted before this
        // usecmap.
        problem = true;
        if (!remembered || !resolver) continue;
        const CmapQuery q = cmap_predefined_lookup(*remembered);
        const auto bytes = (*resolver)(q);
        if (!bytes) continue;
        if (auto parent = cmap_parse(*bytes, resolver, depth + 1)) {
          m.parent = std::move(parent);
          problem = before;
        }
        continue;
      }
      std::optional<End> end;
      if (w == "begincodespacerange")
        end = codespace();
      else if (w == "begincidrange")
        end = range_section(m.cid, "endcidrange");
      else if (w == "beginnotdefrange")
        end = range_section(m.notdef, "endnotdefrange");
      else if (w == "begincidchar")
        end = char_section(m.cid, "endcidchar");
      else if (w == "beginnotdefchar")
        end = char_section(m.notdef, "endnotdefchar");
      else if (w == "beginbfchar")
        end = bfchar();
      else if (w == "beginbfrange")
        end = bfrange();
      // An unrelated word leaves end empty, which does not compare equal to Abort, so the word is
      // simply ignored.
      if (end == End::Abort) {
        problem = true;
        break;
      }
    }
    // The collection needs all three values. They are gathered during the parse because the keys
    // may come in any order, and a repeated key replaces the earlier value.
    if (registry && ordering && supplement) {
      m.collection = cmap_character_collection(*registry, *ordering);
      m.supplement = *supplement;
    }
    // A problem is fatal only if no parent and no mapping was kept; code spaces, a name or a
    // writing mode do not count. Empty input without a problem is a valid empty CMap.
    if (problem && !m.parent && m.unicode.empty()) {
      bool empty = true;
      for (size_t i = 0; i < 4; ++i) empty = empty && m.cid[i].empty() && m.notdef[i].empty();
      if (empty) return false;
    }
    return true;
  }
};

// Reads a 10-byte header and then sections of one type byte, a 4-byte big-endian length and a
// body. Unlike the text form, a single bad section fails the whole CMap.
bool parse_binary(std::span<const uint8_t> data, const CmapResolver& resolver, uint32_t depth,
                  CMap& m) {
  if (data.size() < 10 || data[5] != 1) return false;
  const uint32_t total = be32(data.data() + 6);
  // The total counts the header too. Data beyond it is ignored, while a total larger than the data
  // is refused.
  if (total < 10 || total > data.size()) return false;
  const BcmapTables* tables = nullptr;
  for (size_t p = 10; p < total;) {
    if (total - p < 5) return false;
    const uint8_t type = data[p];
    const uint32_t len = be32(data.data() + p + 1);
    // The length includes the 5 bytes of type and length, so 5 means an empty body. The lower
    // bound also guarantees that p advances.
    if (len < 5 || len > total - p) return false;
    const std::span<const uint8_t> body = data.subspan(p + 5, len - 5);
    p += len;
    // Fetched at the first section, so a CMap that is only a header parses without the tables.
    if (!tables && !(tables = cmap_embedded_tables())) return false;
    bool ok = true;
    if (type >= 1 && type <= 8) {
      // Two neighbouring types share a number from 1 to 4: types 3 and 4 both give 2, and only the
      // odd one gets the second table.
      ok = bcmap_read_cid_section(body, m, static_cast<uint8_t>((type + 1) / 2), tables->a,
                                  (type & 1) ? &tables->b : nullptr);
    } else if (type == 9) {
      if (!resolver) return false;
      const auto bytes = (*resolver)(cmap_predefined_lookup(body));
      if (!bytes) return false;
      m.parent = cmap_parse(*bytes, resolver, depth + 1);
      ok = m.parent != nullptr;
    } else if (type == 10) {
      ok = bcmap_read_ranges(body, m);
    } else if (type == 11) {
      ok = !body.empty();
      if (ok)
        m.wmode = body[0] == 0   ? CmapWritingMode::Horizontal
                  : body[0] == 1 ? CmapWritingMode::Vertical
                                 : CmapWritingMode::Unspecified;
    } else if (type == 12) {
      ok = bcmap_read_codespaces(body, m);
    } else if (type == 13) {
      m.name = std::vector<uint8_t>(body.begin(), body.end());
    } else if (type == 14) {
      const auto z1 = std::find(body.begin(), body.end(), 0);
      if (z1 == body.end()) return false;
      const auto z2 = std::find(z1 + 1, body.end(), 0);
      // Two zero-terminated strings must be followed by at least 2 bytes, which are read below as
      // the big-endian supplement.
      if (z2 == body.end() || body.end() - (z2 + 1) < 2) return false;
      m.collection = cmap_character_collection(std::span<const uint8_t>(body.begin(), z1),
                                               std::span<const uint8_t>(z1 + 1, z2));
      m.supplement = (z2[1] << 8) | z2[2];
    } else if (type >= 15 && type <= 22) {
      const bool lengths = type == 15 || type == 21 || type == 22;
      // Types 15 and 16 give 0, 17 to 20 give 1 to 4, and 21 and 22 give 1 and 2.
      const int fixed = type <= 16 ? 0 : type <= 20 ? type - 16 : type - 20;
      ok = bcmap_read_unicode_section(body, m, tables->a, lengths ? &tables->b : nullptr, fixed);
    } else {
      return false;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<CMap> cmap_parse(std::span<const uint8_t> bytes, const CmapResolver& resolver,
                                 uint32_t depth) {
  // Also ends a chain of parents that leads back to itself, since each parent is parsed one level
  // deeper.
  if (depth >= kCmapNestingLimit) return nullptr;
  auto m = std::make_unique<CMap>();
  if (bytes.size() >= 5 && std::memcmp(bytes.data(), "bcmap", 5) == 0) {
    if (!parse_binary(bytes, resolver, depth, *m)) return nullptr;
  } else {
    Parser p{PsScanner(bytes), resolver, depth, *m, {}, false};
    if (!p.run()) return nullptr;
  }
  // Sorted and made free of overlaps in definition order: a later entry replaces only the codes
  // it covers, and a range whose end lies before its start is dropped.
  cmap_finish(*m);
  return m;
}

const CMap* CmapDeferred::get() const {
  if (!armed_) return nullptr;
  // Concurrent first calls parse once and the others wait. A failed parse is kept as null and not
  // tried again. armed_ is read outside the once flag, so arm has to happen before the object is
  // shared between threads.
  std::call_once(once_, [this] { result_ = cmap_parse(bytes_, resolver_, 0); });
  return result_.get();
}

CmapResolver cmap_resolver_embedded() {
  // Built on the first call and shared by later ones. Only the query's index is used.
  static const CmapResolver r = std::make_shared<const CmapResolverFn>(
      [](const CmapQuery& q) -> std::optional<std::span<const uint8_t>> {
        return cmap_embedded_data(q.index);
      });
  return r;
}

}  // namespace folaria::interpret
