#include "app/core/base64.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace orvanta {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Appends to `out`, which is grown once to its final size.
void encode_into(std::string& out, std::string_view b, const char* k, bool pad) {
  const std::size_t whole = b.size() / 3, rest = b.size() % 3;
  const std::size_t len = whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  const std::size_t at = out.size();
  out.resize(at + len);
  char* o = out.data() + at;
  auto u = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[i])); };
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3, o += 4) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    o[0] = k[v >> 18];
    o[1] = k[(v >> 12) & 63];
    o[2] = k[(v >> 6) & 63];
    o[3] = k[v & 63];
  }
  if (rest == 1) {
    uint32_t v = u(i) << 16;
    *o++ = k[v >> 18];
    *o++ = k[(v >> 12) & 63];
    if (pad) {
      *o++ = '=';
      *o++ = '=';
    }
  } else if (rest == 2) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8);
    *o++ = k[v >> 18];
    *o++ = k[(v >> 12) & 63];
    *o++ = k[(v >> 6) & 63];
    if (pad) *o++ = '=';
  }
}

std::string encode(std::string_view b, const char* k, bool pad) {
  std::string out;
  encode_into(out, b, k, pad);
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

void base64_encode_append(std::string& out, std::string_view bytes) {
  encode_into(out, bytes, kStandard, true);
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

namespace {
constexpr unsigned char kBad = 0xFF;
constexpr std::array<unsigned char, 256> make_base64_values() {
  std::array<unsigned char, 256> v{};
  v.fill(kBad);
  for (unsigned char i = 0; i < 64; ++i) v[static_cast<unsigned char>(kStandard[i])] = i;
  return v;
}
constexpr auto kBase64Values = make_base64_values();

std::string invalid_symbol(std::string_view t, std::size_t from) {
  for (std::size_t i = from;; ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (kBase64Values[c] == kBad) return fmt::format("Invalid symbol {}, offset {}.", c, i);
  }
}
}  // namespace

// Uploads decode tens of MiB: whole quads go through one table lookup each, straight into the
// pre-sized output; the checks keep the order in which faults are reported.
Result<std::string> base64_decode(std::string_view t) {
  const std::size_t sym = std::min(t.find('='), t.size());
  const auto* in = reinterpret_cast<const unsigned char*>(t.data());
  std::string out(sym / 4 * 3 + 2, '\0');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 4 <= sym; i += 4) {
    uint32_t a = kBase64Values[in[i]], b = kBase64Values[in[i + 1]], c = kBase64Values[in[i + 2]],
             d = kBase64Values[in[i + 3]];
    if ((a | b | c | d) > 63) return Err(invalid_symbol(t, i));
    uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
    o += 3;
  }
  for (std::size_t k = i; k < sym; ++k)
    if (kBase64Values[in[k]] == kBad) return Err(invalid_symbol(t, k));
  for (std::size_t k = sym; k < t.size(); ++k) {
    if (t[k] != '=') return Err(fmt::format("Invalid symbol {}, offset {}.", int('='), sym));
  }
  const std::size_t rest = sym % 4;
  if (rest == 1) return Err(fmt::format("Invalid input length: {}", sym));
  if (t.size() - sym != (4 - rest) % 4) return Err("Invalid padding");
  if (rest != 0) {
    unsigned char last = in[sym - 1];
    unsigned mask = rest == 2 ? 0x0F : 0x03;
    if (kBase64Values[last] & mask)
      return Err(fmt::format("Invalid last symbol {}, offset {}.", last, sym - 1));
    uint32_t v =
        (uint32_t{kBase64Values[in[i]]} << 18) | (uint32_t{kBase64Values[in[i + 1]]} << 12);
    if (rest == 3) v |= uint32_t{kBase64Values[in[i + 2]]} << 6;
    *o++ = static_cast<char>(v >> 16);
    if (rest == 3) *o++ = static_cast<char>(v >> 8);
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace orvanta
