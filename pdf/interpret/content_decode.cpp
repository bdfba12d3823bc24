/*
 * Turns the next operator of a content stream into a checked operation. The lexer supplies a
 * keyword and its operands, a binary search finds the keyword's signature, and the operands are
 * then tested against it. Unknown keywords and bad operands come back as Unrecognized with the
 * keyword, except that strict mode gives up on a malformed path operator. Accepted operands are
 * not copied: args and pattern_name point into the lexer's operand list and are valid only while
 * that list is unchanged.
 */
#include "pdf/interpret/content_decode.h"

#include <algorithm>
#include <array>

namespace folaria::interpret {

namespace {

using syntax::PdfObject;
using syntax::PdfObjectTag;

// Operand kinds of a signature.
enum K : uint8_t { Num, Name, Str, Arr, Strm, Any };

// What an operator expects. Only the first count entries of kinds are read, and six is the longest
// fixed list (cm, c, Tm, d1). With either list flag set, count and kinds are ignored and any
// number of operands is accepted, even none.
struct Signature {
  std::string_view keyword;
  Op op;
  uint8_t count;
  std::array<K, 6> kinds;
  bool numbers_list = false;  // SC, sc
  bool color_list = false;    // SCN, scn
};

// Rows can stand in any order, since the search uses a sorted index. A keyword must have one to
// three bytes, and a row's position must fit the uint8_t index.
constexpr Signature kTable[] = {
    {"BX", Op::BX, 0, {}},
    {"EX", Op::EX, 0, {}},
    {"q", Op::q, 0, {}},
    {"Q", Op::Q, 0, {}},
    {"cm", Op::cm, 6, {Num, Num, Num, Num, Num, Num}},
    {"w", Op::w, 1, {Num}},
    {"J", Op::J, 1, {Num}},
    {"j", Op::j, 1, {Num}},
    {"M", Op::M, 1, {Num}},
    {"d", Op::d, 2, {Arr, Num}},
    {"ri", Op::ri, 1, {Name}},
    {"i", Op::i, 1, {Num}},
    {"gs", Op::gs, 1, {Name}},
    {"m", Op::m, 2, {Num, Num}},
    {"l", Op::l, 2, {Num, Num}},
    {"c", Op::c, 6, {Num, Num, Num, Num, Num, Num}},
    {"v", Op::v, 4, {Num, Num, Num, Num}},
    {"y", Op::y, 4, {Num, Num, Num, Num}},
    {"h", Op::h, 0, {}},
    {"re", Op::re, 4, {Num, Num, Num, Num}},
    {"S", Op::S, 0, {}},
    {"s", Op::s, 0, {}},
    {"f", Op::f, 0, {}},
    {"F", Op::F, 0, {}},
    {"f*", Op::fStar, 0, {}},
    {"B", Op::B, 0, {}},
    {"B*", Op::BStar, 0, {}},
    {"b", Op::b, 0, {}},
    {"b*", Op::bStar, 0, {}},
    {"n", Op::n, 0, {}},
    {"W", Op::W, 0, {}},
    {"W*", Op::WStar, 0, {}},
    {"CS", Op::CS, 1, {Name}},
    {"cs", Op::cs, 1, {Name}},
    {"SC", Op::SC, 0, {}, true},
    {"SCN", Op::SCN, 0, {}, false, true},
    {"sc", Op::sc, 0, {}, true},
    {"scn", Op::scn, 0, {}, false, true},
    {"G", Op::G, 1, {Num}},
    {"g", Op::g, 1, {Num}},
    {"RG", Op::RG, 3, {Num, Num, Num}},
    {"rg", Op::rg, 3, {Num, Num, Num}},
    {"K", Op::K, 4, {Num, Num, Num, Num}},
    {"k", Op::k, 4, {Num, Num, Num, Num}},
    {"sh", Op::sh, 1, {Name}},
    {"Do", Op::Do, 1, {Name}},
    {"BI", Op::BI, 1, {Strm}},
    {"Tc", Op::Tc, 1, {Num}},
    {"Tw", Op::Tw, 1, {Num}},
    {"Tz", Op::Tz, 1, {Num}},
    {"TL", Op::TL, 1, {Num}},
    {"Tf", Op::Tf, 2, {Name, Num}},
    {"Tr", Op::Tr, 1, {Num}},
    {"Ts", Op::Ts, 1, {Num}},
    {"BT", Op::BT, 0, {}},
    {"ET", Op::ET, 0, {}},
    {"Td", Op::Td, 2, {Num, Num}},
    {"TD", Op::TD, 2, {Num, Num}},
    {"Tm", Op::Tm, 6, {Num, Num, Num, Num, Num, Num}},
    {"T*", Op::TStar, 0, {}},
    {"Tj", Op::Tj, 1, {Str}},
    {"'", Op::Quote, 1, {Str}},
    {"\"", Op::DoubleQuote, 3, {Num, Num, Str}},
    {"TJ", Op::TJ, 1, {Arr}},
    {"d0", Op::d0, 2, {Num, Num}},
    {"d1", Op::d1, 6, {Num, Num, Num, Num, Num, Num}},
    {"MP", Op::MP, 1, {Name}},
    {"DP", Op::DP, 2, {Name, Any}},
    {"BMC", Op::BMC, 1, {Name}},
    {"BDC", Op::BDC, 2, {Name, Any}},
    {"EMC", Op::EMC, 0, {}},
};

// A keyword of one to three bytes as a number: its length, then its bytes. The table sorted by
// these finds an operator in a few integer comparisons instead of a scan of byte compares.
constexpr uint32_t keyword_key(std::string_view k) {
  // The length sits in the lowest byte, so keywords of different lengths never share a key. For
  // "re" this gives 2 | 0x72 << 8 | 0x65 << 16 = 0x657202.
  uint32_t v = uint32_t(k.size());
  // The inner cast to uint8_t stops a byte of 0x80 or above from being sign-extended over the
  // other bytes.
  for (size_t i = 0; i < k.size(); ++i) v |= uint32_t(uint8_t(k[i])) << (8 * (i + 1));
  return v;
}

struct KeywordEntry {
  uint32_t key;
  uint8_t index;  // into kTable
  constexpr bool operator<(const KeywordEntry& o) const { return key < o.key; }
};

// Built and sorted at compile time from kTable, so a new row there needs no second edit here.
constexpr auto kByKey = [] {
  std::array<KeywordEntry, std::size(kTable)> a{};
  for (size_t i = 0; i < a.size(); ++i)
    a[i] = KeywordEntry{keyword_key(kTable[i].keyword), uint8_t(i)};
  std::sort(a.begin(), a.end());
  return a;
}();

const Signature* find_signature(std::string_view kw) {
  // A fourth byte would need a shift by 32, which is undefined for a uint32_t, so longer keywords
  // are turned away before the key is made.
  if (kw.empty() || kw.size() > 3) return nullptr;
  const uint32_t key = keyword_key(kw);
  // The index 0 is a filler that the comparison ignores. On a miss the search stops at the next
  // larger key or at the end, so the key has to be checked for equality.
  const auto it = std::lower_bound(kByKey.begin(), kByKey.end(), KeywordEntry{key, 0});
  return it != kByKey.end() && it->key == key ? &kTable[it->index] : nullptr;
}

bool kind_matches(K k, const PdfObject& o) {
  switch (k) {
    case Num:
      return o.index() == PdfObjectTag::kNumber;
    case Name:
      return o.index() == PdfObjectTag::kName;
    case Str:
      return o.index() == PdfObjectTag::kString;
    case Arr:
      return o.index() == PdfObjectTag::kArray;
    case Strm:
      return o.index() == PdfObjectTag::kStream;
    case Any:
      return true;
  }
  return false;
}

bool abandons_in_strict_mode(Op op) {
  return op == Op::m || op == Op::l || op == Op::c || op == Op::v || op == Op::y || op == Op::h ||
         op == Op::re;
}

}  // namespace

DecodedOperation content_decode_operation(syntax::ContentLexer& lexer, bool strict) {
  DecodedOperation out;
  auto next = lexer.next();
  // With nothing left in the lexer the result is a default DecodedOperation.
  if (!next) return out;
  std::string_view kw = next->op->text();
  const std::vector<PdfObject>& ops = *next->operands;
  const Signature* sig = find_signature(kw);
  if (!sig) {
    out.op = Op::Unrecognized;
    out.keyword = kw;
    return out;
  }
  bool ok = true;
  if (sig->numbers_list || sig->color_list) {
    for (const PdfObject& o : ops) {
      if (o.index() == PdfObjectTag::kNumber) {
        out.numbers.push_back(std::get<syntax::PdfNumber>(o).as_f64());
      } else if (sig->color_list && o.index() == PdfObjectTag::kName) {
        // Numbers and a name can come together: "0.5 /P1 scn" gives numbers {0.5} and the pattern
        // name P1.
        out.pattern_name = &std::get<syntax::PdfName>(o);
      } else {
        ok = false;
        break;
      }
    }
  } else {
    size_t n = sig->count;
    // Checked first because the unsigned subtraction below would wrap around if there were too few
    // operands.
    if (ops.size() < n) {
      ok = false;
    } else {
      // The operands nearest the operator count and earlier extras are ignored: for "9 1 2 m",
      // first is 3 - 2 = 1 and the args are 1 and 2.
      size_t first = ops.size() - n;
      for (size_t k = 0; k < n; k++) {
        if (!kind_matches(sig->kinds[k], ops[first + k])) {
          ok = false;
          break;
        }
        out.args[k] = &ops[first + k];
      }
    }
  }
  if (!ok) {
    // In strict mode a malformed path operator gives the same default result as the end of the
    // input, without its keyword.
    if (strict && abandons_in_strict_mode(sig->op)) return DecodedOperation{};
    // A new value is returned because out may already hold args or numbers accepted before the
    // operand that failed.
    DecodedOperation u;
    u.op = Op::Unrecognized;
    u.keyword = kw;
    return u;
  }
  out.op = sig->op;
  return out;
}

}  // namespace folaria::interpret
