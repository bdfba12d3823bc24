/*
 * Decodes, checks, repairs and writes UTF-8. utf8_next is the strict decoder that
 * utf8_next_or_replacement and utf8_valid build on, while utf8_step classifies a sequence without
 * decoding it and drives utf8_lossy. The caller owns the cursor, and no state is kept between
 * calls.
 */
#include "pdf/base/encoding/utf8.h"

#include <cstring>

namespace folaria::encoding {

std::optional<char32_t> utf8_next(std::span<const uint8_t> b, size_t& i) {
  const uint8_t c = b[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t len;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return std::nullopt;
  }
  // Subtracting cannot wrap while i is below b.size(), and the loop below then stays within b.
  if (len > b.size() - i) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    const uint8_t cc = b[i + k];
    if ((cc & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The least scalar for each length, indexed by len; anything smaller is overlong. C0 80 decodes
  // to 0, below 0x80, and is refused.
  static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

char32_t utf8_next_or_replacement(std::string_view s, size_t& i) {
  if (const auto c = utf8_next(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()), i))
    return *c;
  ++i;
  return 0xFFFD;
}

Utf8Step utf8_step(std::string_view s, size_t i) {
  const uint8_t c = static_cast<uint8_t>(s[i]);
  if (c < 0x80) return {1, true, false};
  size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 could start only overlong forms, and F5 upwards only values past U+10FFFF, so they
  // fail alone.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false, false};
  }
  size_t k = 1;
  while (k < need) {
    if (i + k >= s.size()) return {k, false, true};
    const uint8_t b = static_cast<uint8_t>(s[i + k]);
    // Only the second byte has a narrowed range, which rules out overlong forms, surrogates and
    // values past U+10FFFF. The rejected byte stays out of the length: E2 82 41 gives 2, and the
    // next step reads 41 afresh.
    const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return {k, false, false};
    ++k;
  }
  return {need, true, false};
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Utf8Step st = utf8_step(s, i);
    if (st.valid) {
      out.append(s.substr(i, st.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += st.length;
  }
  return out;
}

bool utf8_valid(std::span<const uint8_t> b) {
  size_t i = 0;
  while (i < b.size()) {
    // The app's stored copies and answers run to tens of megabytes, mostly ASCII: eight bytes at
    // a time past those.
    while (i + 8 <= b.size()) {
      uint64_t w;
      std::memcpy(&w, b.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    // Decodes one scalar, perhaps an ASCII byte ahead of the one that stopped the word loop; then
    // words are tried again.
    if (i < b.size() && !utf8_next(b, i)) return false;
  }
  return true;
}

// U+20AC takes the three-byte branch and gives E2 82 AC.
void utf8_append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf8_from_scalars(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) utf8_append(out, c);
  return out;
}

}  // namespace folaria::encoding
