#pragma once
// A leaf kernel of raw SSE2 intrinsics (x86-64's baseline, which the syntax layer builds for;
// it has no per-level copies): the verdict on a 16-byte window of an array of plain integers
// and references. Without SSE2 the reader's byte loop takes every token.
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>

namespace folaria::syntax {

// Bit k set where byte k of the window at w fails to pass: a byte passes when it is a space, a
// line end, a digit followed by a digit, a space, a line end or "]", or an "R" followed by a
// space, a line end or "]". Reads the 17 bytes from w on.
inline uint32_t plain_token_stops(const uint8_t* w) {
  const __m128i space = _mm_set1_epi8(' '), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
  const __m128i zero = _mm_set1_epi8('0'), ref = _mm_set1_epi8('R'), close = _mm_set1_epi8(']');
  const __m128i nine = _mm_set1_epi8(9);
  auto digits = [&](__m128i v) {
    const __m128i t = _mm_sub_epi8(v, zero);  // v - '0' in 0..9, compared unsigned
    return _mm_cmpeq_epi8(_mm_min_epu8(t, nine), t);
  };
  auto spaces = [&](__m128i v) {
    return _mm_or_si128(_mm_cmpeq_epi8(v, space),
                        _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
  };
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
  const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 1));
  const __m128i digit = digits(v), ws = spaces(v);
  const __m128i r = _mm_cmpeq_epi8(v, ref);
  // What may follow an "R", and what may follow a digit.
  const __m128i after_r = _mm_or_si128(spaces(next), _mm_cmpeq_epi8(next, close));
  const __m128i after_digit = _mm_or_si128(after_r, digits(next));
  const __m128i pass =
      _mm_or_si128(ws, _mm_or_si128(_mm_and_si128(digit, after_digit), _mm_and_si128(r, after_r)));
  return static_cast<uint32_t>(_mm_movemask_epi8(pass)) ^ 0xFFFFu;
}

}  // namespace folaria::syntax
#endif
