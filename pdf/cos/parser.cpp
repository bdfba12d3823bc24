/*
 * Reads PDF object syntax through one CosParser cursor that the functions here share and advance.
 * cos_parse_object picks a reader by the first byte, and the array and dictionary readers call it
 * again with depth plus one, while the cursor's value count grows across the whole tree. Whether a
 * failed read moved the cursor matters, since containers use it to choose between stepping over a
 * byte and giving up. cos_read_indirect_object sits on top: it reads the "N G obj" header, then
 * the body, and for a stream works out where the data ends, by the declared length if what follows
 * looks right and otherwise by searching for "endstream".
 */
#include "pdf/cos/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "pdf/base/hex.h"
#include "pdf/codec/lex.h"
#include "pdf/codec/lex_number.h"

namespace folaria::cos {

namespace {

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Empty text is not a number, which matters where cos_read_token stops at a delimiter at once and
// hands back an empty token.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(static_cast<uint8_t>(c))) return false;
  return true;
}

// Text counts as valid when the lossy conversion leaves it unchanged.
bool valid_utf8(std::string_view s) { return cos_lossy_utf8(s) == s; }

// The object layer's numbers are whole tokens: a token with a point is a real read from its
// longest numeric prefix (one sign, exponent allowed; never failing), any other an exact 64-bit
// integer, else a real written in full (exponent, or the words inf, infinity and nan), else an
// error. Leading '+' are dropped, and a doubled minus sign reads as one.
constexpr codec::NumberPolicy kNumberPolicy{.max_signs = 1, .exponent = true, .dash_run = false};

const uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Trailing text after the number is ignored, so "1.2.3" gives 1.2. Without any digit, as in ".",
// there is no value and parse_number puts 0 in its place.
std::optional<double> real_prefix(std::string_view s) {
  const codec::NumberScan r = codec::codec_scan_number(bytes_of(s), s.size(), 0, kNumberPolicy);
  if (!r.digits()) return std::nullopt;
  return codec::codec_number_nearest<double>(bytes_of(s), r);
}

// Only the first argument is lowered, so the second must already be in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// A real written in full: sign, then inf, infinity or nan, or digits with an optional exponent.
std::optional<double> whole_float(std::string_view s) {
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (iequals(t, "inf") || iequals(t, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequals(t, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // The scan runs over s, sign included, not over t, so the sign ends up in the value without
  // using neg.
  const codec::NumberScan r = codec::codec_scan_number(bytes_of(s), s.size(), 0, kNumberPolicy);
  // The scan has to reach the end of the text: in "5e" it stops before the "e", so the token is
  // refused instead of read as 5.
  if (!r.digits() || r.end != s.size()) return std::nullopt;
  return codec::codec_number_nearest<double>(bytes_of(s), r);
}

// Reads a number, or a whole reference when a non-negative integer is followed by a generation and
// R. The cursor must stand on the first byte of the token.
CosResult<CosObject> parse_number(CosParser& p) {
  const uint64_t first = p.position;
  std::string_view tok = cos_read_token(p);
  if (!valid_utf8(tok)) return CosError::syntax("bad number", p.position);
  std::string_view t = tok;
  while (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (tok.find('.') != std::string_view::npos) {
    // The first doubled minus sign, wherever it is, reads as one.
    const size_t dd = t.size() >= 2 ? t.find("--") : std::string_view::npos;
    if (dd == std::string_view::npos) return CosObject::real(real_prefix(t).value_or(0.0));
    // The token is a view into the input, so the extra minus is removed from a copy: "1.5e--3"
    // becomes "1.5e-3" and reads as 0.0015.
    std::string once(t);
    once.erase(dd, 1);
    return CosObject::real(real_prefix(once).value_or(0.0));
  }
  if (t.size() >= 2 && t[0] == '-' && t[1] == '-') t.remove_prefix(1);
  const codec::NumberScan r = codec::codec_scan_number(bytes_of(t), t.size(), 0, kNumberPolicy);
  std::optional<int64_t> iv;
  // An integer must fill the token with neither point nor exponent. "1e5" fails this and
  // "123456789012345678901" does not fit 64 bits, so both go on to whole_float and become reals.
  if (!r.point && r.exp_end == r.exp_begin && r.end == t.size())
    iv = codec::codec_number_i64(bytes_of(t), r);
  if (!iv) {
    if (auto f = whole_float(t)) return CosObject::real(*f);
    return CosError::syntax(fmt::format("bad number {}", cos_lossy_utf8(tok)), first);
  }
  if (*iv >= 0) {
    // The lookahead for a reference may pass over white space and a second number. If no reference
    // comes of it, the cursor returns to just after the first integer: "12 0 obj" gives 12 with
    // the cursor at 2, and the 0 is left for the next read.
    const uint64_t keep = p.position;
    cos_skip(p);
    if (p.position < p.bytes.size() && is_digit(p.bytes[p.position])) {
      std::string_view gen = cos_read_token(p);
      // The order of the tests matters, as matching "R" moves the cursor. An object number above
      // 32 bits is no reference, so "4294967296 0 R" stays a plain integer.
      if (all_digits(gen) && cos_match_keyword(p, "R") && *iv <= 0xFFFFFFFFll) {
        uint32_t g32 = 0;
        auto g = std::from_chars(gen.data(), gen.data() + gen.size(), g32);
        uint16_t gen16 = 0;
        // Generations are held in 16 bits, so the value is capped before the cast: 70000 becomes
        // 65535 instead of wrapping to 4464.
        if (g.ec == std::errc()) gen16 = static_cast<uint16_t>(std::min<uint32_t>(g32, 65535));
        return CosObject(CosReference{static_cast<uint32_t>(*iv), gen16});
      }
    }
    p.position = keep;
  }
  return CosObject::integer(*iv);
}

// CR and CR LF read as LF, an escaped line end as nothing, an octal escape by its low byte.
CosResult<CosObject> cos_parse_literal_string(CosParser& p) {
  const auto& b = p.bytes;
  const size_t n = b.size();
  const size_t from = static_cast<size_t>(p.position);
  const size_t end = codec::codec_literal_end(b.data(), n, from);
  if (end >= n) {
    // Moving to the end of the data makes the failure count as progress, so an enclosing array
    // passes the error on instead of retrying one byte later.
    p.position = n;
    return CosError::syntax("unterminated string", n);
  }
  std::string out;
  codec::codec_unescape_literal(b.data() + from, end - from,
                                codec::LiteralPolicy{codec::LiteralEol::CrLf, false, true}, out);
  p.position = end + 1;
  return CosObject(CosString{std::move(out), false});
}

// Pairs digits into bytes, passing over white space between them. The cursor must be just after
// "<".
CosResult<CosObject> cos_parse_hex_string(CosParser& p) {
  const auto& b = p.bytes;
  const size_t n = b.size();
  std::string out;
  // Holds the first digit of a pair, or -1 when none is waiting.
  int pending = -1;
  while (true) {
    if (p.position >= n) return CosError::syntax("unterminated hex string", n);
    uint8_t c = b[p.position++];
    if (cos_is_white(c)) continue;
    if (c == '>') break;
    int v = base::hex_digit_value(c);
    if (v < 0) return CosError::syntax("invalid hex digit", p.position);
    if (pending < 0) {
      pending = v;
    } else {
      out += static_cast<char>(pending * 16 + v);
      pending = -1;
    }
  }
  // An odd last digit is the high half of a byte whose low half is 0: "<41 4>" gives the bytes
  // 0x41 and 0x40.
  if (pending >= 0) out += static_cast<char>(pending * 16);
  return CosObject(CosString{std::move(out), true});
}

// A '#' without two hexadecimal digits after it stands for itself.
std::string cos_parse_name(CosParser& p) {
  const auto& b = p.bytes;
  const size_t n = b.size();
  const size_t from = static_cast<size_t>(p.position);
  while (p.position < n && cos_is_regular(b[p.position])) ++p.position;
  std::string out;
  codec::codec_decode_name(b.data() + from, static_cast<size_t>(p.position) - from, false, out);
  return out;
}

bool at2(const CosParser& p, char a, char b) {
  return p.position + 1 < p.bytes.size() && p.bytes[p.position] == a &&
         p.bytes[p.position + 1] == b;
}

// Reads elements up to the closing bracket, with the opening one already consumed. Elements are
// parsed one level deeper than the array itself.
CosResult<CosObject> parse_array(CosParser& p, uint32_t depth) {
  CosArray arr;
  const size_t n = p.bytes.size();
  while (true) {
    cos_skip(p);
    if (p.position >= n) return CosError::syntax("unterminated array", n);
    if (p.bytes[p.position] == ']') {
      ++p.position;
      break;
    }
    const uint64_t start = p.position;
    auto el = cos_parse_object(p, depth + 1);
    if (el) {
      arr.push_back(std::move(*el));
    } else {
      // An element refused for depth leaves the cursor where it was; one byte is then skipped and
      // the array goes on. The value limit also leaves the cursor in place, so it is tested by the
      // count, or the loop would crawl through the rest of the input. Failures that consumed
      // something end the array.
      if (p.values > kCosMaxValues || p.position != start) return el.error();
      p.position = start + 1;
    }
  }
  return CosObject(std::move(arr));
}

// Reads key and value pairs up to ">>", with "<<" already consumed. A repeated key keeps the last
// value, so "<< /A 1 /A 2 >>" holds 2.
CosResult<CosObject> cos_parse_dictionary(CosParser& p, uint32_t depth) {
  CosDictionary d;
  // Most dictionaries hold a few entries: room for them at once, not grown one by one.
  d.entries.reserve(4);
  const size_t n = p.bytes.size();
  while (true) {
    cos_skip(p);
    if (p.position >= n) return CosError::syntax("unterminated dictionary", n);
    if (at2(p, '>', '>')) {
      p.position += 2;
      break;
    }
    // Anything but a name where a key belongs is parsed as an object and dropped, errors included:
    // "<< 1 /A 2 >>" holds just A. Only the value limit stops the parse here.
    if (p.bytes[p.position] != '/') {
      const uint64_t start = p.position;
      (void)cos_parse_object(p, depth + 1);
      if (p.values > kCosMaxValues) return CosError::syntax("object too large", p.position);
      // A parse refused for depth consumes nothing, so a byte is skipped to keep the loop moving.
      if (p.position == start) ++p.position;
      continue;
    }
    ++p.position;
    std::string key = cos_parse_name(p);
    cos_skip(p);
    // A key directly before the end gets null. The ">>" is not consumed here; the next pass of the
    // loop sees it and closes the dictionary.
    if (at2(p, '>', '>')) {
      cos_dict_insert(d, std::move(key), CosObject());
      continue;
    }
    auto v = cos_parse_object(p, depth + 1);
    // Unlike junk between entries, a bad value fails the whole dictionary.
    if (!v) return v.error();
    cos_dict_insert(d, std::move(key), std::move(*v));
  }
  return CosObject(std::move(d));
}

}  // namespace

void cos_skip(CosParser& p) {
  const auto& b = p.bytes;
  const size_t n = b.size();
  while (p.position < n) {
    uint8_t c = b[p.position];
    if (cos_is_white(c)) {
      ++p.position;
    } else if (c == '%') {
      while (p.position < n && b[p.position] != '\n' && b[p.position] != '\r') ++p.position;
    } else {
      break;
    }
  }
}

namespace {
// Builds the table at compile time: true for the bytes that may be part of a token, false for
// white space and delimiters.
constexpr std::array<bool, 256> make_regular() {
  std::array<bool, 256> t{};
  t.fill(true);
  for (uint8_t c : {0, 9, 10, 12, 13, 32}) t[c] = false;
  for (char c : std::string_view("()<>[]{}/%")) t[static_cast<uint8_t>(c)] = false;
  return t;
}
constexpr std::array<bool, 256> kRegular = make_regular();
}  // namespace

// Takes the run of regular bytes at the cursor without skipping white space first. The result is
// empty at a delimiter or at the end, and it points into the parser's bytes, so it lives only as
// long as they do.
std::string_view cos_read_token(CosParser& p) {
  const uint8_t* b = p.bytes.data();
  const size_t n = p.bytes.size();
  const size_t start = static_cast<size_t>(std::min<uint64_t>(p.position, n));
  size_t i = start;
  while (i < n && kRegular[b[i]]) ++i;
  p.position = i;
  return std::string_view(reinterpret_cast<const char*>(b) + start, i - start);
}

// On a mismatch the cursor still stays past any white space and comments that were skipped, so a
// caller that needs the old position has to save it.
bool cos_match_keyword(CosParser& p, std::string_view kw) {
  cos_skip(p);
  const size_t n = p.bytes.size();
  if (p.position + kw.size() > n) return false;
  if (std::memcmp(p.bytes.data() + p.position, kw.data(), kw.size()) != 0) return false;
  const uint64_t after = p.position + kw.size();
  // The keyword must end at a token boundary: "endstreamx" does not match "endstream".
  if (after < n && cos_is_regular(p.bytes[after])) return false;
  p.position = after;
  return true;
}

CosResult<CosObject> cos_parse_object(CosParser& p, uint32_t depth) {
  // This test comes before the cursor moves or the value is counted, and parse_array relies on the
  // unmoved cursor to recognise the case. Depth 128 is still accepted, so with the outermost
  // object at depth 0 there can be 129 levels.
  if (depth > kCosMaxDepth) return CosError::syntax(kCosNestingLimitText, p.position);
  // The count stops at the largest value instead of wrapping to 0, which would lift the limit
  // again.
  if (p.values != std::numeric_limits<uint64_t>::max()) ++p.values;
  if (p.values > kCosMaxValues) return CosError::syntax("object too large", p.position);
  cos_skip(p);
  const size_t n = p.bytes.size();
  if (p.position >= n) return CosError::syntax("unexpected end of data", n);
  const uint8_t c = p.bytes[p.position];
  switch (c) {
    case '(':
      ++p.position;
      return cos_parse_literal_string(p);
    case '<':
      if (at2(p, '<', '<')) {
        p.position += 2;
        return cos_parse_dictionary(p, depth);
      }
      ++p.position;
      return cos_parse_hex_string(p);
    case '/':
      ++p.position;
      return CosObject::name(cos_parse_name(p));
    case '[':
      ++p.position;
      return parse_array(p, depth);
    default:
      break;
  }
  if (c == '+' || c == '-' || c == '.' || is_digit(c)) return parse_number(p);
  const uint64_t at = p.position;
  std::string_view tok = cos_read_token(p);
  if (tok == "true") return CosObject::boolean(true);
  if (tok == "false") return CosObject::boolean(false);
  if (tok == "null") return CosObject();
  // An empty token means a delimiter that starts no object, such as "]" or ")". Stepping over it
  // ensures that the caller makes progress.
  if (tok.empty()) {
    ++p.position;
    return CosError::syntax(fmt::format("unexpected byte 0x{:02x}", c), at);
  }
  return CosError::syntax(fmt::format("unexpected keyword {}", cos_lossy_utf8(tok)), at);
}

std::optional<uint64_t> cos_parse_unsigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // Nineteen digits always fit; only longer numbers are checked digit by digit.
  const bool short_enough = s.size() <= 19;
  for (char ch : s) {
    const uint8_t c = static_cast<uint8_t>(ch);
    if (!is_digit(c)) return std::nullopt;
    const uint64_t d = c - '0';
    // The division avoids the overflow it tests for: 18446744073709551615 passes, while a last
    // digit of 6 lowers the bound to 1844674407370955160, below v, and is refused.
    if (!short_enough && v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool cos_is_endstream_at(CosByteView b, uint64_t o) {
  // Comparing by subtraction, after the range test, keeps o + 9 from wrapping for huge offsets.
  if (o > b.size() || b.size() - o < 9) return false;
  if (std::memcmp(b.data() + o, "endstream", 9) != 0) return false;
  return o + 9 == b.size() || !cos_is_regular(b[o + 9]);
}

// The scan runs once even when several threads ask at the same time. Later calls return the stored
// list whatever bytes they pass, so one index must serve one buffer only. Offsets are added in
// ascending order, as the binary search in cos_read_indirect_object needs.
const std::vector<uint64_t>& CosEndstreamIndex::offsets(CosByteView bytes) const {
  std::call_once(once_, [&] {
    const uint8_t* d = bytes.data();
    const size_t n = bytes.size();
    size_t i = 0;
    while (n >= 9 && i + 9 <= n) {
      // The keyword can start no later than n - 9, so the search covers the n - 8 - i bytes from i
      // up to there.
      const void* hit = std::memchr(d + i, 'e', n - 8 - i);
      if (!hit) break;
      i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - d);
      if (cos_is_endstream_at(bytes, i)) offsets_.push_back(i);
      ++i;
    }
  });
  return offsets_;
}

// Judges whether a declared length is believable from the bytes that follow the data. Besides
// "endstream" it accepts nothing but white space and comments up to the end, or "endstrea" or
// "endobj" followed by the end, a cross-reference keyword or the header of another object.
bool cos_stream_end_plausible(CosByteView rest) {
  CosParser p{rest, 0, 0};
  if (cos_match_keyword(p, "endstream")) return true;
  bool a = cos_match_keyword(p, "endstrea");
  bool b = cos_match_keyword(p, "endobj");
  cos_skip(p);
  if (p.position >= rest.size()) return true;
  if (!a && !b) return false;
  const uint64_t at = p.position;
  if (cos_match_keyword(p, "xref") || cos_match_keyword(p, "trailer") ||
      cos_match_keyword(p, "startxref"))
    return true;
  p.position = at;
  cos_skip(p);
  if (!all_digits(cos_read_token(p))) return false;
  cos_skip(p);
  if (!all_digits(cos_read_token(p))) return false;
  return cos_match_keyword(p, "obj");
}

// Offsets in a shared buffer are used as they are, so bytes must then be a view that begins at the
// first byte of that buffer.
CosResult<CosIndirectObject> cos_read_indirect_object(CosByteView bytes, const CosBuffer* shared,
                                                      uint64_t offset,
                                                      const CosLengthResolver& length,
                                                      const CosEndstreamIndex* endstreams) {
  const size_t n = bytes.size();
  CosParser p{bytes, std::min<uint64_t>(offset, n), 0};
  if (offset < n) cos_skip(p);
  auto t1 = cos_parse_unsigned(cos_read_token(p));
  cos_skip(p);
  auto t2 = cos_parse_unsigned(cos_read_token(p));
  if (!t1 || !t2) return CosError::syntax("expected object header", offset);
  if (!cos_match_keyword(p, "obj")) return CosError::syntax("expected 'obj'", p.position);
  p.values = 0;
  CosIndirectObject out;
  // Numbers too large for the fields are capped, not wrapped.
  out.number = static_cast<uint32_t>(std::min<uint64_t>(*t1, 0xFFFFFFFFu));
  out.generation = static_cast<uint16_t>(std::min<uint64_t>(*t2, 65535));
  auto obj = cos_parse_object(p, 0);
  if (!obj) {
    // A body that fails to parse becomes null if "endobj" comes next, as in "7 0 obj foo endobj".
    // With "7 0 obj endobj" the failed parse has already consumed the keyword, so the error is
    // returned.
    if (cos_match_keyword(p, "endobj")) return out;
    return obj.error();
  }
  cos_skip(p);
  if (!obj->as_dict() || !cos_match_keyword(p, "stream")) {
    out.object = std::move(*obj);
    return out;
  }
  // Data starts after the line break that follows the keyword, spaces and tabs before it allowed.
  uint64_t start = p.position;
  {
    uint64_t q = p.position;
    while (q < n && (bytes[q] == ' ' || bytes[q] == '\t')) ++q;
    if (q < n && bytes[q] == '\r') {
      // CR LF takes two bytes and a lone CR one, so a LF after the CR is not counted as data.
      start = (q + 1 < n && bytes[q + 1] == '\n') ? q + 2 : q + 1;
    } else if (q < n && bytes[q] == '\n') {
      start = q + 1;
    }
  }
  CosDictionary dict = std::move(*obj->as_dict());
  std::optional<int64_t> declared;
  if (const CosObject* l = cos_dict_get(dict, "Length")) {
    if (auto i = l->as_int()) {
      declared = *i;
    } else if (auto r = l->as_ref(); r && length) {
      declared = length(r->number, r->generation);
    }
  }
  std::optional<uint64_t> len, fallback;
  // The sign is tested before the cast, and the length is compared with what remains, so start + v
  // cannot run past the end.
  if (declared && *declared >= 0 && static_cast<uint64_t>(*declared) <= n - start) {
    const uint64_t v = static_cast<uint64_t>(*declared);
    if (cos_stream_end_plausible(bytes.subspan(start + v))) {
      len = v;
    } else {
      // A length that fits but is followed by something unexpected is kept in reserve, for use
      // only if no "endstream" is found.
      fallback = v;
    }
  }
  // Both searches look for the first keyword at or after start, so they give the same answer; the
  // index avoids scanning the bytes again for each stream.
  if (!len) {
    std::optional<uint64_t> e;
    if (endstreams) {
      const auto& offs = endstreams->offsets(bytes);
      auto it = std::lower_bound(offs.begin(), offs.end(), start);
      if (it != offs.end()) e = *it;
    } else {
      for (uint64_t o = start; o + 9 <= n; ++o) {
        const void* hit = std::memchr(bytes.data() + o, 'e', n - 8 - o);
        if (!hit) break;
        o = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - bytes.data());
        if (cos_is_endstream_at(bytes, o)) {
          e = o;
          break;
        }
      }
    }
    if (e) {
      uint64_t end = *e;
      // One line end before the keyword, LF or CR LF, is not part of the data. The tests against
      // start keep an empty stream from getting a negative length.
      if (end > start && bytes[end - 1] == '\n') {
        --end;
        if (end > start && bytes[end - 1] == '\r') --end;
      }
      len = end - start;
    } else if (fallback) {
      len = fallback;
    } else {
      return CosError::syntax("stream without endstream", start);
    }
  }
  CosStream s;
  // With a shared buffer the stream keeps a reference to it and marks its range; otherwise it gets
  // its own copy of the data, with offsets counted from 0.
  if (shared && *shared) {
    if (start > (*shared)->size() || *len > (*shared)->size() - start)
      return CosError::syntax("stream data past the end of the file", start);
    s.buffer = *shared;
    s.start = start;
    s.end = start + *len;
  } else {
    if (start > n || *len > n - start)
      return CosError::syntax("stream data past the end of the file", start);
    s.buffer =
        std::make_shared<const CosBytes>(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                         bytes.begin() + static_cast<std::ptrdiff_t>(start + *len));
    s.start = 0;
    s.end = *len;
  }
  // The dictionary ends up with the length really used, which replaces a wrong, missing or
  // indirect entry: 999 declared over ten bytes of data becomes 10.
  cos_dict_insert(dict, "Length", CosObject::integer(static_cast<int64_t>(*len)));
  s.dictionary = std::move(dict);
  out.object = CosObject(std::move(s));
  return out;
}

}  // namespace folaria::cos
