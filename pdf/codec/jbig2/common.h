/*
 * Carries errors, input and cost accounting through the decoder. Functions return a Jbig2Result,
 * and J2_TRY and J2_CHECK unwrap it or return its error from the enclosing function. Jbig2Reader
 * walks a byte slice with one bit position, which its byte and bit reads share. Work is paid for
 * through charge, with sat_add and sat_mul keeping a huge cost from wrapping into a small one.
 */
#pragma once
// Shared plumbing of the decoder: the result type, the bit/byte reader and the work budget.
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <variant>

#include "pdf/codec/jbig2/jbig2.h"

namespace folaria::jbig2 {

inline constexpr Jbig2Error err(Jbig2ErrorKind k, uint8_t d = 0) { return Jbig2Error{k, d}; }
inline constexpr Jbig2Error kInvalid{Jbig2ErrorKind::InvalidData, 0};
inline constexpr Jbig2Error err_page(uint8_t d) { return {Jbig2ErrorKind::Page, d}; }
inline constexpr Jbig2Error err_segment(uint8_t d) { return {Jbig2ErrorKind::Segment, d}; }
inline constexpr Jbig2Error err_huffman(uint8_t d) { return {Jbig2ErrorKind::Huffman, d}; }
inline constexpr Jbig2Error err_region(uint8_t d) { return {Jbig2ErrorKind::Region, d}; }
inline constexpr Jbig2Error err_symbol(uint8_t d) { return {Jbig2ErrorKind::Symbol, d}; }
inline constexpr Jbig2Error err_limit(uint8_t d) { return {Jbig2ErrorKind::Limit, d}; }

// A value or an error; errors pass upward unchanged.
template <class T>
class [[nodiscard]] Jbig2Result {
 public:
  // Both constructors are implicit, so a function can return a plain value or a Jbig2Error
  // directly.
  Jbig2Result(T v) : v_(std::move(v)) {}
  Jbig2Result(Jbig2Error e) : v_(e) {}
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T&& take() { return std::move(std::get<0>(v_)); }
  // Call only when ok() is false: std::get throws on the wrong alternative, as value() and take()
  // do on an error.
  Jbig2Error error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Jbig2Error> v_;
};

struct Jbig2Ok {};
using Jbig2Status = Jbig2Result<Jbig2Ok>;
inline Jbig2Status ok_status() { return Jbig2Ok{}; }

// Two levels, so that __LINE__ expands before it is pasted. The name is unique per line, so J2_TRY
// can appear once per line in a scope; being several statements, it also cannot be the body of an
// unbraced if.
#define J2_CAT2(a, b) a##b
#define J2_CAT(a, b) J2_CAT2(a, b)
// J2_TRY(var, expr): var = value of expr, or return its error.
#define J2_TRY(var, expr)                                                  \
  auto J2_CAT(j2r_, __LINE__) = (expr);                                    \
  if (!J2_CAT(j2r_, __LINE__).ok()) return J2_CAT(j2r_, __LINE__).error(); \
  var = J2_CAT(j2r_, __LINE__).take()
#define J2_CHECK(expr)                   \
  do {                                   \
    auto j2s_ = (expr);                  \
    if (!j2s_.ok()) return j2s_.error(); \
  } while (0)

// Takes `cost` units from the budget, or fails with Limit/kLimitWorkBudget leaving it unchanged.
inline Jbig2Status charge(uint64_t& budget, uint64_t cost) {
  // Tested before subtracting, as the budget is unsigned; a cost equal to the budget passes and
  // leaves 0.
  if (cost > budget) return err_limit(kLimitWorkBudget);
  budget -= cost;
  return ok_status();
}

inline uint64_t sat_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
inline uint64_t sat_mul(uint64_t a, uint64_t b) {
  // Divides to test, since the product itself would wrap: 2^33 times 2^31 is 2^64 and saturates.
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

// Byte and bit reader over a borrowed slice; bits most significant first.
struct Jbig2Reader {
  std::span<const uint8_t> data;
  uint64_t position = 0;  // in bits

  Jbig2Reader() = default;
  explicit Jbig2Reader(std::span<const uint8_t> d) : data(d) {}

  // Rounds down, so a byte read in mid-byte starts at the byte already begun: at bit 3, u8 returns
  // the whole of byte 0 and moves to bit 11. Call align() first to go on at the next whole byte.
  size_t byte_pos() const { return static_cast<size_t>(position / 8); }
  size_t remaining_bytes() const {
    return byte_pos() >= data.size() ? 0 : data.size() - byte_pos();
  }
  bool at_end() const { return position >= uint64_t(data.size()) * 8; }
  // Bit 9 moves to 16; a position already on a boundary stays.
  void align() { position = (position + 7) & ~uint64_t(7); }

  Jbig2Result<uint8_t> u8(Jbig2Error e = kInvalid) {
    // A failed read leaves the position where it was; this holds for the wider reads too.
    if (remaining_bytes() < 1) return e;
    uint8_t v = data[byte_pos()];
    position += 8;
    return v;
  }
  Jbig2Result<uint16_t> u16(Jbig2Error e = kInvalid) {
    if (remaining_bytes() < 2) return e;
    size_t p = byte_pos();
    position += 16;
    return static_cast<uint16_t>((data[p] << 8) | data[p + 1]);
  }
  Jbig2Result<uint32_t> u32(Jbig2Error e = kInvalid) {
    if (remaining_bytes() < 4) return e;
    size_t p = byte_pos();
    position += 32;
    return (uint32_t(data[p]) << 24) | (uint32_t(data[p + 1]) << 16) |
           (uint32_t(data[p + 2]) << 8) | data[p + 3];
  }
  Jbig2Result<int32_t> i32(Jbig2Error e = kInvalid) {
    auto r = u32(e);
    if (!r.ok()) return r.error();
    return static_cast<int32_t>(r.value());
  }
  // One bit, or -1 at the end of the data.
  int bit() {
    if (at_end()) return -1;
    // Position 10 is byte 1, shifted right by 5.
    int b = (data[position >> 3] >> (7 - (position & 7))) & 1;
    ++position;
    return b;
  }
  // n bits (n <= 32) as an unsigned number.
  Jbig2Result<uint32_t> bits(unsigned n, Jbig2Error e) {
    // Checked for all n bits at once, so bit() cannot return -1 inside the loop; n = 0 yields 0.
    if (position + n > uint64_t(data.size()) * 8) return e;
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 1) | static_cast<uint32_t>(bit());
    return v;
  }
  std::span<const uint8_t> rest() const {
    size_t p = byte_pos();
    return p >= data.size() ? std::span<const uint8_t>() : data.subspan(p);
  }
};

// The caller must make sure four bytes are readable.
inline uint32_t read_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace folaria::jbig2
