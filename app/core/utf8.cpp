#include "app/core/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvanta {
namespace {

struct Step {
  size_t length;  // bytes taken from the input
  bool valid;     // a whole scalar value; otherwise the maximal ill-formed subpart
};

// One step of the decoder at `i`: the lead byte fixes how many continuation bytes follow and the
// range the first of them must lie in (no overlong forms, no surrogates, nothing above U+10FFFF).
Step step_at(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return {1, true};
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  size_t j = i + 1;
  size_t got = 0;
  while (got < need && j < s.size()) {
    unsigned char d = byte(j);
    unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
    if (d < l || d > h) break;
    ++j;
    ++got;
  }
  return {j - i, got == need};
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Stored copies and answers run to tens of megabytes, mostly ASCII: eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == s.size()) break;
    Step st = step_at(s, i);
    if (!st.valid) return false;
    i += st.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Step st = step_at(s, i);
    if (st.valid)
      out.append(s.substr(i, st.length));
    else
      out += "\xEF\xBF\xBD";
    i += st.length;
  }
  return out;
}

}  // namespace orvanta
