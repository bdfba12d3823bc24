/*
 * Converts between bytes and Base64 text, three bytes to four symbols, writing straight into the
 * tail of the caller's string. Both directions size that tail first and then fill it through a raw
 * pointer, so the input view must not point into the output string. Decoding accepts the standard
 * alphabet only and restores the string's old length on a fault.
 */
#include "pdf/base/encoding/base64.h"

#include <algorithm>
#include <array>

namespace folaria::encoding {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Valid values stop at 63, so this one has high bits that survive an OR with any of them.
constexpr uint8_t kBad = 0xFF;
constexpr std::array<uint8_t, 256> make_values() {
  std::array<uint8_t, 256> v{};
  v.fill(kBad);
  for (uint8_t i = 0; i < 64; ++i) v[static_cast<uint8_t>(kStandard[i])] = i;
  return v;
}
constexpr auto kValues = make_values();

// Has no end check: the caller must know that a bad byte lies at or after from.
Base64Fault bad_symbol(const uint8_t* in, size_t from) {
  for (size_t i = from;; ++i)
    if (kValues[in[i]] == kBad) return {Base64Fault::Kind::Symbol, i, in[i]};
}

}  // namespace

void base64_encode_append(std::string& out, std::string_view b, bool url_safe, bool pad) {
  const char* k = url_safe ? kUrlSafe : kStandard;
  const size_t whole = b.size() / 3, rest = b.size() % 3;
  // Four bytes make one whole group and one byte over: 8 symbols with padding, 4 + 2 = 6 without.
  const size_t len = whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  const size_t at = out.size();
  out.resize(at + len);
  char* o = out.data() + at;
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[i])); };
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3, o += 4) {
    const uint32_t v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    o[0] = k[v >> 18];
    o[1] = k[(v >> 12) & 63];
    o[2] = k[(v >> 6) & 63];
    o[3] = k[v & 63];
  }
  if (rest != 0) {
    // Missing bytes count as zero: a lone "f" (0x66) gives 0x660000, whose top two sextets are 25
    // and 32, "Zg".
    const uint32_t v = (u(i) << 16) | (rest == 2 ? u(i + 1) << 8 : 0);
    *o++ = k[v >> 18];
    *o++ = k[(v >> 12) & 63];
    if (rest == 2) *o++ = k[(v >> 6) & 63];
    if (pad) *o++ = '=';
    if (pad && rest == 1) *o++ = '=';
  }
}

std::string base64_encode(std::span<const uint8_t> data) {
  std::string out;
  base64_encode_append(out, {reinterpret_cast<const char*>(data.data()), data.size()});
  return out;
}

// Uploads decode tens of MiB: whole quads go through one table lookup each, straight into the
// pre-sized output; the checks keep the order in which faults are reported.
Base64Fault base64_decode_append(std::string_view t, std::string& out) {
  using Kind = Base64Fault::Kind;
  const size_t sym = std::min(t.find('='), t.size());
  const auto* in = reinterpret_cast<const uint8_t*>(t.data());
  const size_t at = out.size();
  // The 2 extra bytes hold what a partial last group can yield; the surplus is cut off at the end.
  out.resize(at + sym / 4 * 3 + 2);
  char* o = out.data() + at;
  auto fail = [&](Base64Fault f) {
    out.resize(at);
    return f;
  };
  size_t i = 0;
  for (; i + 4 <= sym; i += 4) {
    const uint32_t a = kValues[in[i]], b = kValues[in[i + 1]], c = kValues[in[i + 2]],
                   d = kValues[in[i + 3]];
    // One test covers four symbols; only on failure are they searched for the first bad one.
    if ((a | b | c | d) > 63) return fail(bad_symbol(in, i));
    const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
    o += 3;
  }
  for (size_t k = i; k < sym; ++k)
    if (kValues[in[k]] == kBad) return fail(bad_symbol(in, k));
  for (size_t k = sym; k < t.size(); ++k)
    if (t[k] != '=') return fail({Kind::Symbol, sym, '='});
  const size_t rest = sym % 4;
  // A single leftover symbol carries six bits, too few for a byte.
  if (rest == 1) return fail({Kind::Length, sym});
  // Two leftover symbols need two padding signs, three need one and none need none.
  if (t.size() - sym != (4 - rest) % 4) return fail({Kind::Padding, sym});
  if (rest != 0) {
    const uint8_t last = in[sym - 1];
    // The last symbol's unused low bits must be zero: in "Zh==" the h is 33, and 33 & 0x0F = 1 is
    // refused, while the g of "Zg==" is 32 and passes.
    if (kValues[last] & (rest == 2 ? 0x0F : 0x03)) return fail({Kind::LastSymbol, sym - 1, last});
    uint32_t v = (uint32_t{kValues[in[i]]} << 18) | (uint32_t{kValues[in[i + 1]]} << 12);
    if (rest == 3) v |= uint32_t{kValues[in[i + 2]]} << 6;
    *o++ = static_cast<char>(v >> 16);
    if (rest == 3) *o++ = static_cast<char>(v >> 8);
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return {};
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  std::string out;
  if (!base64_decode_append(text, out).ok()) return std::nullopt;
  return std::vector<uint8_t>(out.begin(), out.end());
}

}  // namespace folaria::encoding
