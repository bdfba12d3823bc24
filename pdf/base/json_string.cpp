#include "pdf/base/json_string.h"

#include <cstdint>
#include <cstring>

namespace folaria::base {
namespace {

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
  // Eight bytes at a time past those that are written as they are (a file inline is megabytes
  // of them): a word is skipped when none of its bytes may need an escape.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto has_byte_below = [&](std::uint64_t w, unsigned char n) {
    return (w - kOnes * n) & ~w & kHigh;
  };
  auto has_byte = [&](std::uint64_t w, unsigned char b) {
    return has_byte_below(w ^ (kOnes * b), 1);
  };
  auto may_escape = [&](std::uint64_t w) {
    if (ascii && ((w & kHigh) || has_byte(w, 0x7F))) return true;
    return in_string && (has_byte_below(w, 0x20) || has_byte(w, '"') || has_byte(w, '\\'));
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

}  // namespace folaria::base
