// PostScript token scanner.
#include "pdf/syntax/cmap/ps_scanner.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "pdf/base/hex.h"
#include "pdf/codec/char_class.h"
#include "pdf/codec/lex.h"

namespace folaria::syntax {

bool ps_is_whitespace(uint8_t c) { return codec::pdf_is_white(c); }
bool ps_is_delimiter(uint8_t c) { return codec::pdf_is_delimiter(c); }

namespace {

bool regular(uint8_t c) { return codec::pdf_is_regular(c); }

PsResult<PsToken> fail(PsFailure f = PsFailure::Malformed) { return {std::nullopt, f}; }
PsResult<PsToken> ok(PsToken t) { return {std::move(t), PsFailure::Malformed}; }

// The end of the data ends a token as well as a delimiter does, so a final `12` is a number and
// `12abc` is not.
bool boundary(const PsScanner& s, size_t p) { return p >= s.data.size() || !regular(s.data[p]); }

// Skips whitespace, comments and "<<" / ">>"; false when a comment runs to the end.
bool skip_space(PsScanner& s, bool dict_brackets) {
  const auto& d = s.data;
  while (s.pos < d.size()) {
    const uint8_t c = d[s.pos];
    if (ps_is_whitespace(c)) {
      ++s.pos;
    } else if (c == '%') {
      size_t p = s.pos;
      while (p < d.size() && d[p] != '\n' && d[p] != '\r') ++p;
      if (p >= d.size()) {
        s.pos = p;
        return false;
      }
      s.pos = p;
    } else if (dict_brackets && s.pos + 1 < d.size() &&
               ((c == '<' && d[s.pos + 1] == '<') || (c == '>' && d[s.pos + 1] == '>'))) {
      s.pos += 2;
    } else {
      break;
    }
  }
  return true;
}

// Steps over a literal string whose "(" is at s.pos; leaves pos after ")".
bool skip_literal(PsScanner& s) {
  const auto& d = s.data;
  size_t p = s.pos + 1;
  int depth = 1;
  while (p < d.size()) {
    const uint8_t c = d[p];
    if (c == '\\') {
      if (p + 1 >= d.size()) return false;
      // The escaped byte goes with its backslash, so `\)` does not close the string. On failure
      // s.pos has not moved; the caller decides where to go.
      p += 2;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) {
      s.pos = p + 1;
      return true;
    }
    ++p;
  }
  return false;
}

bool parse_int(const std::string& t, int32_t& out) {
  // strtoll reports overflow through errno and never clears it, so a stale value would reject a
  // good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  if (errno || *end || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// Reads three forms: radix (`16#FF`), integer and real. The caller guarantees a byte at s.pos. The
// position moves past the characters scanned even on failure, so `12abc` fails with the position
// after `12`.
PsResult<PsToken> scan_number(PsScanner& s) {
  const auto& d = s.data;
  const size_t start = s.pos;
  size_t p = s.pos;
  bool sign = false;
  if (d[p] == '+' || d[p] == '-') {
    sign = true;
    ++p;
  }
  const size_t int_begin = p;
  while (p < d.size() && d[p] >= '0' && d[p] <= '9') ++p;
  const size_t int_len = p - int_begin;
  // A signed number cannot have a radix: `-16#FF` goes on as an integer and then fails at the
  // boundary check, as # is a regular character.
  if (!sign && int_len > 0 && p < d.size() && d[p] == '#') {
    std::string base_text(d.begin() + static_cast<ptrdiff_t>(int_begin),
                          d.begin() + static_cast<ptrdiff_t>(p));
    // More than three digits become 999, outside 2 to 36, so strtol never sees a value that could
    // overflow.
    const long base = int_len > 3 ? 999 : std::strtol(base_text.c_str(), nullptr, 10);
    ++p;
    const size_t digits = p;
    while (p < d.size() && std::isalnum(d[p])) ++p;
    s.pos = p;
    if (base < 2 || base > 36 || p == digits || !boundary(s, p)) return fail();
    uint64_t v = 0;
    for (size_t q = digits; q < p; ++q) {
      const uint8_t c = d[q];
      // Letters of either case count from 10, so `36#Z` gives 35, and `8#9` fails the test against
      // the base.
      const int dv = c <= '9' ? c - '0' : (std::tolower(c) - 'a' + 10);
      if (dv >= base) return fail();
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(dv);
      // Testing after every digit keeps v below 2^31 before the next multiplication, so the 64-bit
      // product cannot overflow; `16#80000000` fails on its last digit.
      if (v > INT32_MAX) return fail();
    }
    return ok(PsNumber{true, static_cast<int32_t>(v), 0});
  }
  bool real = false;
  if (p < d.size() && d[p] == '.') {
    real = true;
    ++p;
    while (p < d.size() && d[p] >= '0' && d[p] <= '9') ++p;
  } else if (int_len == 0) {
    s.pos = p;
    return fail();
  }
  if (p < d.size() && (d[p] == 'e' || d[p] == 'E')) {
    real = true;
    ++p;
    if (p < d.size() && (d[p] == '+' || d[p] == '-')) ++p;
    while (p < d.size() && d[p] >= '0' && d[p] <= '9') ++p;
  }
  s.pos = p;
  if (!boundary(s, p)) return fail();
  const std::string t(d.begin() + static_cast<ptrdiff_t>(start),
                      d.begin() + static_cast<ptrdiff_t>(p));
  if (!real) {
    int32_t v = 0;
    if (!parse_int(t, v)) return fail();
    return ok(PsNumber{true, v, 0});
  }
  // A valid decimal needs at least one digit in the mantissa and, with an exponent, in it.
  size_t mant_digits = 0, exp_pos = t.find_first_of("eE");
  for (size_t q = 0; q < std::min(exp_pos, t.size()); ++q)
    mant_digits += std::isdigit(static_cast<unsigned char>(t[q])) ? 1 : 0;
  if (mant_digits == 0) return fail();
  if (exp_pos != std::string::npos) {
    size_t q = exp_pos + 1;
    if (q < t.size() && (t[q] == '+' || t[q] == '-')) ++q;
    if (q >= t.size()) return fail();
  }
  const float f = std::strtof(t.c_str(), nullptr);
  return ok(PsNumber{false, 0, f});
}

}  // namespace

// On success the position is just past the token. On failure it depends on the cause: a stray `)`
// leaves it in place, an unclosed literal string or array moves it to the end. Loops that must go
// on after a failure use ps_next_token_lenient.
PsResult<PsToken> ps_next_token(PsScanner& s) {
  const auto& d = s.data;
  if (!skip_space(s, true)) return fail();
  if (s.pos >= d.size()) return fail();
  const uint8_t c = d[s.pos];
  switch (c) {
    case '/': {
      size_t p = s.pos + 1;
      while (p < d.size() && regular(d[p])) ++p;
      // Escapes with # stay undecoded here, and the name may be empty, as in `/ x`.
      PsNameTok n{d.subspan(s.pos + 1, p - s.pos - 1), true};
      s.pos = p;
      return ok(n);
    }
    case '(': {
      const size_t begin = s.pos + 1;
      if (!skip_literal(s)) {
        s.pos = d.size();
        return fail();
      }
      return ok(PsStringTok{PsStringKind::Literal, d.subspan(begin, s.pos - 1 - begin)});
    }
    case '<': {
      if (s.pos + 1 < d.size() && d[s.pos + 1] == '~') {
        const size_t begin = s.pos + 2;
        size_t p = begin;
        while (p < d.size() && d[p] != '~') ++p;
        if (p + 1 >= d.size() || d[p + 1] != '>') {
          s.pos = std::min(p, d.size());
          return fail();
        }
        s.pos = p + 2;
        return ok(PsStringTok{PsStringKind::Ascii85, d.subspan(begin, p - begin)});
      }
      const size_t begin = s.pos + 1;
      size_t p = begin;
      while (p < d.size() && d[p] != '>') ++p;
      if (p >= d.size()) {
        s.pos = p;
        return fail();
      }
      s.pos = p + 1;
      return ok(PsStringTok{PsStringKind::Hex, d.subspan(begin, p - begin)});
    }
    case '>':
      return fail();
    case '[': {
      const size_t begin = s.pos + 1;
      size_t p = begin;
      int depth = 1;
      // Finds the matching bracket while stepping over strings and comments, whose brackets do not
      // count: `[1 [2] (])]` gives `1 [2] (])`. The elements stay unparsed, for a second scanner
      // over the range.
      while (p < d.size()) {
        const uint8_t b = d[p];
        if (b == '[') {
          ++depth;
          ++p;
        } else if (b == ']') {
          if (--depth == 0) {
            s.pos = p + 1;
            return ok(PsArrayTok{d.subspan(begin, p - begin)});
          }
          ++p;
        } else if (ps_is_whitespace(b)) {
          ++p;
        } else if (b == '%') {
          while (p < d.size() && d[p] != '\n' && d[p] != '\r') ++p;
        } else if (b == '(') {
          // A second scanner borrows skip_literal, so s stays put until the whole array is known
          // to close.
          PsScanner t(d);
          t.pos = p;
          if (!skip_literal(t)) break;
          p = t.pos;
        } else if (b == '<' && p + 1 < d.size() && d[p + 1] == '~') {
          size_t q = p + 2;
          while (q < d.size() && d[q] != '~') ++q;
          if (q + 1 >= d.size() || d[q + 1] != '>') break;
          p = q + 2;
        } else if (b == '<' && p + 1 < d.size() && d[p + 1] == '<') {
          // Stepped over as a pair, since a lone `<` would be taken as a hex string and run to the
          // next `>`.
          p += 2;
        } else if (b == '<') {
          size_t q = p + 1;
          while (q < d.size() && d[q] != '>') ++q;
          if (q >= d.size()) break;
          p = q + 1;
        } else {
          ++p;
        }
      }
      s.pos = d.size();
      return fail();
    }
    case '{':
      ++s.pos;
      return fail(PsFailure::Procedure);
    default:
      break;
  }
  if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) return scan_number(s);
  if (!regular(c)) return fail();
  size_t p = s.pos;
  while (p < d.size() && regular(d[p])) ++p;
  PsNameTok n{d.subspan(s.pos, p - s.pos), false};
  s.pos = p;
  return ok(n);
}

// Adds one promise to ps_next_token: with bytes left, the position always moves, even on failure.
// cmap_parse_text and its block reader loop on failures and would hang without it.
PsResult<PsToken> ps_next_token_lenient(PsScanner& s) {
  skip_space(s, false);
  const size_t start = s.pos;
  auto r = ps_next_token(s);
  if (r) return r;
  const auto& d = s.data;
  if (start < d.size()) {
    const uint8_t c = d[start];
    // The rest of a bad number goes with it; otherwise `12abc` would fail and then return `abc` as
    // a word.
    if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9'))
      while (s.pos < d.size() && regular(d[s.pos])) ++s.pos;
  }
  if (s.pos == start && s.pos < d.size()) ++s.pos;
  return r;
}

// The token is consumed even when it is of another kind, as in the two typed readers below: over
// `/Name 12`, the first ps_next_number fails and the second gives 12.
PsResult<PsNameTok> ps_next_name(PsScanner& s) {
  auto r = ps_next_token(s);
  if (!r) return {std::nullopt, r.failure};
  if (auto* n = std::get_if<PsNameTok>(&*r.value)) return {*n, PsFailure::Malformed};
  return {std::nullopt, PsFailure::Malformed};
}

bool ps_is_word(const PsToken& t, std::string_view word) {
  const auto* n = std::get_if<PsNameTok>(&t);
  return n && !n->literal &&
         std::string_view(reinterpret_cast<const char*>(n->bytes.data()), n->bytes.size()) == word;
}

PsResult<PsNumber> ps_next_number(PsScanner& s) {
  auto r = ps_next_token(s);
  if (!r) return {std::nullopt, r.failure};
  if (auto* n = std::get_if<PsNumber>(&*r.value)) return {*n, PsFailure::Malformed};
  return {std::nullopt, PsFailure::Malformed};
}

PsResult<PsStringTok> ps_next_string(PsScanner& s) {
  auto r = ps_next_token(s);
  if (!r) return {std::nullopt, r.failure};
  if (auto* n = std::get_if<PsStringTok>(&*r.value)) return {*n, PsFailure::Malformed};
  return {std::nullopt, PsFailure::Malformed};
}

namespace {}  // namespace

std::optional<std::vector<uint8_t>> ps_name_bytes(std::span<const uint8_t> name) {
  std::vector<uint8_t> out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '#') {
      out.push_back(name[i]);
      continue;
    }
    const int h = i + 1 < name.size() ? base::hex_digit_value(name[i + 1]) : -1;
    const int l = i + 2 < name.size() ? base::hex_digit_value(name[i + 2]) : -1;
    // One bad escape refuses the whole name: `A#20B` decodes to `A B`, but `A#2` and `A#zz` give
    // nothing.
    if (h < 0 || l < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(h * 16 + l));
    i += 2;
  }
  return out;
}

// The output is cleared first, but a false return can leave part of the bytes in it, so it counts
// only on true.
bool ps_string_bytes(const PsStringTok& str, std::vector<uint8_t>& out) {
  out.clear();
  const auto& d = str.bytes;
  switch (str.kind) {
    case PsStringKind::Literal:
      // Each run of line ends reads as one LF; an octal escape over 255 gives nothing.
      return codec::codec_unescape_literal(d.data(), d.size(), codec::LiteralPolicy{}, out);
    case PsStringKind::Hex: {
      int pending = -1;
      for (uint8_t c : d) {
        if (ps_is_whitespace(c)) continue;
        const int v = base::hex_digit_value(c);
        if (v < 0) return false;
        if (pending < 0) {
          pending = v;
        } else {
          out.push_back(static_cast<uint8_t>(pending * 16 + v));
          pending = -1;
        }
      }
      // An odd last digit is taken as the high half of a byte: `41 42 4` gives 41 42 40.
      if (pending >= 0) out.push_back(static_cast<uint8_t>(pending * 16));
      return true;
    }
    case PsStringKind::Ascii85: {
      uint32_t group[5];
      int n = 0;
      // Turns the group into bytes, most significant first. A final group of n digits, short of
      // five, yields n - 1 bytes, which is why a single leftover digit is refused.
      auto flush = [&](bool final) -> bool {
        if (n == 0) return true;
        if (final && n == 1) return false;
        const int have = n;
        // Padding with the highest digit keeps the leading bytes right: `87` pads to 1214739249,
        // whose top byte is 0x48.
        for (int k = n; k < 5; ++k) group[k] = 84;
        uint64_t v = 0;
        for (int k = 0; k < 5; ++k) v = v * 85 + group[k];
        // Five digits reach 85^5 - 1 = 4437053124, more than 32 bits hold, hence the 64-bit sum
        // and this test.
        if (v > 0xFFFFFFFFull) return false;
        const int bytes = have == 5 ? 4 : have - 1;
        for (int k = 0; k < bytes; ++k) out.push_back(static_cast<uint8_t>(v >> (24 - 8 * k)));
        n = 0;
        return true;
      };
      for (uint8_t c : d) {
        if (ps_is_whitespace(c)) continue;
        if (c == '~') break;
        if (c == 'z') {
          // A `z` stands for four zero bytes and closes an open group as if the data ended there.
          if (!flush(true)) return false;
          out.insert(out.end(), 4, 0);
          continue;
        }
        if (c < '!' || c > 'u') return false;
        group[n++] = static_cast<uint32_t>(c - '!');
        if (n == 5 && !flush(false)) return false;
      }
      return flush(true);
    }
  }
  return false;
}

}  // namespace folaria::syntax
