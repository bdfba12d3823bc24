#pragma once
// Hexadecimal: digit values, bytes written as hex (digests, tokens) and percent-decoding, once for
// the URL parser and the app.
#include <span>
#include <string>
#include <string_view>

namespace folaria::base {

// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int hex_digit_value(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}
constexpr int hex_digit_value(unsigned char c) { return hex_digit_value(static_cast<char>(c)); }

// Each byte as two lower-case hex digits.
std::string hex_encode(std::span<const unsigned char> bytes);
inline std::string hex_encode(std::string_view bytes) {
  return hex_encode({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

// Each "%" and two hex digits as the byte they give; every other byte, a "%" without two digits
// after it included, as it is (the URL Standard's percent-decode).
std::string percent_decode(std::string_view s);

}  // namespace folaria::base
