#pragma once
// PDF numbers, once for the engine: where a number's sign, digits, point and exponent lie, and
// the three ways its value is formed (exact integer, nearest binary value, the tolerant running
// sum). How many signs are read, what may follow the digits, which forms are accepted and how a
// token ends are each model's policy.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

namespace folaria::codec {

struct NumberPolicy {
  // Signs read before the digits; with two, a number is negative when either is '-'.
  uint8_t max_signs = 1;
  // 'e' or 'E', an optional sign and at least one digit after the digits (a bare 'e' is not
  // part of the number).
  bool exponent = false;
  // A '-' after some digit skips it and the run of digits and '-' after it (12-34 reads 12).
  bool dash_run = false;
};

struct NumberScan {
  size_t end = 0;  // the byte after what was read
  bool negative = false;
  uint8_t signs = 0;
  size_t int_begin = 0, int_end = 0;    // digits before the point
  bool point = false;                   // a '.' was read
  size_t frac_begin = 0, frac_end = 0;  // digits after it
  size_t exp_begin = 0, exp_end = 0;    // the exponent, 'e' included; empty when there is none
  size_t int_digits() const { return int_end - int_begin; }
  size_t frac_digits() const { return frac_end - frac_begin; }
  bool digits() const { return int_end > int_begin || frac_end > frac_begin; }
};

inline bool codec_is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Reads signs, digits, at most one point and the exponent from s[from, n). A second '.' ends the
// number before it.
inline NumberScan codec_scan_number(const uint8_t* s, size_t n, size_t from,
                                    const NumberPolicy& p) {
  NumberScan r;
  size_t i = from;
  while (r.signs < p.max_signs && i < n && (s[i] == '+' || s[i] == '-')) {
    r.negative = r.negative || s[i] == '-';
    ++r.signs;
    ++i;
  }
  const auto run = [&] {
    while (i < n && codec_is_digit(s[i])) ++i;
  };
  r.int_begin = i;
  run();
  r.int_end = i;
  r.frac_begin = r.frac_end = i;
  if (i < n && s[i] == '.') {
    r.point = true;
    r.frac_begin = ++i;
    run();
    r.frac_end = i;
  }
  r.exp_begin = r.exp_end = i;
  if (p.dash_run && r.digits() && i < n && s[i] == '-') {
    while (i < n && (codec_is_digit(s[i]) || s[i] == '-')) ++i;
  } else if (p.exponent && r.digits() && i < n && (s[i] == 'e' || s[i] == 'E')) {
    size_t k = i + 1;
    if (k < n && (s[k] == '+' || s[k] == '-')) ++k;
    const size_t d = k;
    while (k < n && codec_is_digit(s[k])) ++k;
    if (k > d) {
      r.exp_end = i = k;
    }
  }
  r.end = i;
  return r;
}

// The exact integer of the sign and the digits before the point; none beyond 64 bits.
inline std::optional<int64_t> codec_number_i64(const uint8_t* s, const NumberScan& r) {
  if (r.int_digits() == 0) return std::nullopt;
  // Summed negatively, so that the smallest value fits.
  int64_t v = 0;
  for (size_t i = r.int_begin; i < r.int_end; ++i) {
    const int d = s[i] - '0';
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (r.negative) return v;
  if (v == std::numeric_limits<int64_t>::min()) return std::nullopt;
  return -v;
}

// The binary value nearest to the decimal one (digits, fraction and exponent, then the sign).
// Beyond the type's range it is infinite, below it zero, as the decimal value's size says.
template <class T>
T codec_number_nearest(const uint8_t* s, const NumberScan& r) {
  const size_t begin = r.int_digits() ? r.int_begin : r.frac_begin - 1;
  const size_t end = r.exp_end > r.exp_begin ? r.exp_end : r.point ? r.frac_end : r.int_end;
  T v = 0;
  const char* text = reinterpret_cast<const char*>(s);
  if (std::from_chars(text + begin, text + end, v).ec == std::errc::result_out_of_range) {
    // The power of ten of the first significant digit, against the exponent written.
    int64_t lead = 0;
    size_t i = r.int_begin;
    while (i < r.int_end && s[i] == '0') ++i;
    if (i < r.int_end) {
      lead = static_cast<int64_t>(r.int_end - i);
    } else {
      size_t k = r.frac_begin;
      while (k < r.frac_end && s[k] == '0') ++k;
      lead = -static_cast<int64_t>(k - r.frac_begin);
    }
    int64_t e = 0;
    size_t k = r.exp_begin + 1;
    bool minus = false;
    if (k < r.exp_end && (s[k] == '+' || s[k] == '-')) minus = s[k++] == '-';
    for (; k < r.exp_end && e < (int64_t(1) << 40); ++k) e = e * 10 + (s[k] - '0');
    v = lead + (minus ? -e : e) > 0 ? std::numeric_limits<T>::infinity() : T(0);
  }
  return r.negative ? -v : v;
}

// The tolerant running sum: digits go into 64 bits; one that no longer fits is dropped, before
// the point raising a power of ten, after it lost. Without a point or a dropped digit, and
// within 64 bits signed, the number is an integer; otherwise a real: sum x 10^dropped (the
// largest finite double when that is infinite), divided by 10^fraction digits, then signed.
struct SummedNumber {
  bool is_integer = true;
  int64_t i = 0;
  double r = 0;
};

inline double codec_pow10(uint64_t e) {
  static constexpr double kExact[20] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                        1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};
  if (e < 20) return kExact[e];
  double result = 1.0, base = 10.0;
  for (; e; e >>= 1) {
    if (e & 1) result *= base;
    base *= base;
  }
  return result;
}

inline SummedNumber codec_number_summed(const uint8_t* s, const NumberScan& r) {
  uint64_t sum = 0, dropped = 0, fraction = 0;
  const auto add = [&](size_t from, size_t to, bool frac) {
    for (size_t i = from; i < to; ++i) {
      const uint64_t d = static_cast<uint64_t>(s[i] - '0');
      if (sum > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        if (!frac && dropped < 0xFFFFFFFFull) ++dropped;
      } else {
        sum = sum * 10 + d;
        if (frac) ++fraction;
      }
    }
  };
  add(r.int_begin, r.int_end, false);
  add(r.frac_begin, r.frac_end, true);
  SummedNumber out;
  if (!r.point && dropped == 0) {
    if (sum < (uint64_t(1) << 63)) {
      out.i = r.negative ? -static_cast<int64_t>(sum) : static_cast<int64_t>(sum);
      return out;
    }
    if (sum == (uint64_t(1) << 63) && r.negative) {
      out.i = std::numeric_limits<int64_t>::min();
      return out;
    }
  }
  double v = static_cast<double>(sum);
  if (dropped) v *= codec_pow10(dropped);
  if (v == std::numeric_limits<double>::infinity()) v = std::numeric_limits<double>::max();
  v /= codec_pow10(fraction);
  out.is_integer = false;
  out.r = r.negative ? -v : v;
  return out;
}

}  // namespace folaria::codec
