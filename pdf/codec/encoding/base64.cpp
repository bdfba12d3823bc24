/*
 * Packs each three bytes into a 24-bit number and cuts it into four 6-bit indexes into the
 * alphabet; decoding reverses this through a table built from that same alphabet at compile time,
 * so the two directions cannot disagree.
 */
#include "pdf/codec/encoding/base64.h"

#include <array>

namespace folaria::encoding {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_values() {
  std::array<int8_t, 256> v{};
  // Zero is the value of 'A', so bytes outside the alphabet, '=' included, are marked -1.
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return v;
}
constexpr std::array<int8_t, 256> kValues = make_values();

}  // namespace

std::string base64_encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t rest = data.size() - i; rest != 0) {
    // Missing bytes count as zero: a lone 0x4D gives 0x4D0000, indexes 19 and 16, hence "TQ==".
    const uint32_t v = (uint32_t(data[i]) << 16) | (rest == 2 ? uint32_t(data[i + 1]) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=')
    pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the final '=' signs counted in pad are skipped; any other reaches the table and fails
    // there.
    const size_t take = last ? 4 - pad : 4;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int8_t d = 0;
      if (k < take) {
        d = kValues[static_cast<uint8_t>(text[i + k])];
        if (d < 0) return std::nullopt;
      }
      // Pad places shift in zeros, so bytes sit at the same shifts in every group: "TQ==" gives
      // 0x4D0000, one byte, while "TR==" gives 0x4D1000 and is refused below.
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // Bits below the last whole byte must be zero, or two texts would decode alike.
    if ((pad == 1 && last && (v & 0xFF) != 0) || (pad == 2 && last && (v & 0xFFFF) != 0))
      return std::nullopt;
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (take >= 3) out.push_back(static_cast<uint8_t>(v >> 8));
    if (take == 4) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

}  // namespace folaria::encoding
