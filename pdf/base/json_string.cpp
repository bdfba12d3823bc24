#include "pdf/base/json_string.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "pdf/base/encoding/utf8.h"
#include "pdf/base/hex.h"

namespace folaria::base {
namespace {

// Tests on eight bytes at once, to pass over runs that are copied as they are (a file inline is
// megabytes of them).
constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
constexpr bool has_byte_below(std::uint64_t w, unsigned char n) {
  return (w - kOnes * n) & ~w & kHigh;
}
constexpr bool has_byte(std::uint64_t w, unsigned char b) {
  return has_byte_below(w ^ (kOnes * b), 1);
}
// Whether a word may hold a quote, a backslash or a control byte.
constexpr bool may_end_string_run(std::uint64_t w) {
  return has_byte_below(w, 0x20) || has_byte(w, '"') || has_byte(w, '\\');
}

// The escape of one byte that must not appear raw in a string.
void append_escape(std::string& out, unsigned char c, bool short_controls) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
  }
  if (short_controls && c == '\b') {
    out += "\\b";
  } else if (short_controls && c == '\f') {
    out += "\\f";
  } else {
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
}

}  // namespace

void json_escape_append(std::string& out, std::string_view s, const JsonEscapes& how) {
  const bool ascii = how.ascii, in_string = how.in_string;
  static constexpr char kHex[] = "0123456789abcdef";
  auto u_escape = [&](std::uint32_t unit) {
    const char e[6] = {
        '\\',           'u', kHex[unit >> 12], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15],
        kHex[unit & 15]};
    out.append(e, 6);
  };
  // A word is skipped when none of its bytes may need an escape.
  auto may_escape = [&](std::uint64_t w) {
    if (ascii && ((w & kHigh) || has_byte(w, 0x7F))) return true;
    return in_string && may_end_string_run(w);
  };
  size_t run = 0;
  for (size_t i = 0; i < s.size();) {
    std::uint64_t w;
    if (i + 8 <= s.size() && (std::memcpy(&w, s.data() + i, 8), !may_escape(w))) {
      i += 8;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    // DEL too is escaped when the text is written ASCII only.
    const bool plain = c >= 0x7F ? !ascii : !in_string || (c >= 0x20 && c != '"' && c != '\\');
    if (plain) {
      ++i;
      continue;
    }
    out.append(s, run, i - run);
    if (c < 0x80) {
      append_escape(out, c, how.short_controls);
      ++i;
    } else {
      // A whole sequence: the text is valid UTF-8.
      size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      std::uint32_t cp = c & (0x7F >> len);
      for (size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        u_escape(0xD800 + (cp >> 10));
        u_escape(0xDC00 + (cp & 0x3FF));
      } else {
        u_escape(cp);
      }
      i += len;
    }
    run = i;
  }
  out.append(s, run, std::string::npos);
}

std::string json_quote(std::string_view s, const JsonEscapes& how) {
  std::string out = "\"";
  json_escape_append(out, s, how);
  out += '"';
  return out;
}

namespace {

// The byte a one-letter escape stands for, or 0.
char short_escape_value(char e) {
  switch (e) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
  }
  return 0;
}

// The four hex digits of a \u escape at s[i], with i moved past what was read.
JsonStringFault read_hex4(std::string_view s, size_t& i, char32_t& v) {
  v = 0;
  for (int k = 0; k < 4; ++k) {
    if (i >= s.size()) return JsonStringFault::Eof;
    const int d = hex_digit_value(s[i++]);
    if (d < 0) return JsonStringFault::BadEscape;
    v = (v << 4) | static_cast<char32_t>(d);
  }
  return JsonStringFault::None;
}

// The scalar of a \u escape whose digits start at s[i], a surrogate pair read whole.
JsonStringFault read_u_escape(std::string_view s, size_t& i, char32_t& cp) {
  if (auto f = read_hex4(s, i, cp); f != JsonStringFault::None) return f;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return JsonStringFault::LoneSurrogate;
  if (cp < 0xD800 || cp > 0xDBFF) return JsonStringFault::None;
  if (i + 1 >= s.size() || s[i] != '\\' || s[i + 1] != 'u') return JsonStringFault::UnpairedHigh;
  i += 2;
  char32_t lo;
  if (auto f = read_hex4(s, i, lo); f != JsonStringFault::None) return f;
  if (lo < 0xDC00 || lo > 0xDFFF) return JsonStringFault::LoneSurrogate;
  cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
  return JsonStringFault::None;
}

}  // namespace

JsonStringRead json_unescape_append(std::string_view s, size_t pos, std::string& out,
                                    const JsonUnescapes& how) {
  const size_t n = s.size();
  auto fault = [n](JsonStringFault f, size_t end) { return JsonStringRead{f, std::min(end, n)}; };
  auto plain = [&](unsigned char c) {
    return c >= 0x80 ? !how.check_utf8 : c >= 0x20 && c != '"' && c != '\\';
  };
  auto may_stop = [&](std::uint64_t w) {
    return may_end_string_run(w) || (how.check_utf8 && (w & kHigh));
  };
  size_t i = pos + 1;
  while (true) {
    size_t run = i;
    for (std::uint64_t w; run + 8 <= n && (std::memcpy(&w, s.data() + run, 8), !may_stop(w));)
      run += 8;
    while (run < n && plain(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) return fault(JsonStringFault::Eof, n);
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {JsonStringFault::None, i + 1};
    if (c < 0x20) return fault(JsonStringFault::ControlCharacter, i + 1);
    if (c == '\\') {
      if (++i >= n) return fault(JsonStringFault::Eof, n);
      const char e = s[i++];
      if (const char v = short_escape_value(e)) {
        out += v;
        continue;
      }
      if (e != 'u') return fault(JsonStringFault::BadEscape, i);
      char32_t cp;
      if (auto f = read_u_escape(s, i, cp); f != JsonStringFault::None) return fault(f, i);
      encoding::utf8_append(out, cp);
      continue;
    }
    // A byte past ASCII, whose sequence must be valid.
    size_t next = i;
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(s.data()), n);
    if (!encoding::utf8_next(bytes, next)) return fault(JsonStringFault::InvalidUtf8, i + 1);
    out.append(s.data() + i, next - i);
    i = next;
  }
}

}  // namespace folaria::base
