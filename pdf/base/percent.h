#pragma once
// Hexadecimal digits and percent-decoding, once for the URL parser and the app's own readers of
// URL parts (asset paths, the sign-in callback's query).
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

// Each "%" and two hex digits as the byte they give; every other byte, a "%" without two digits
// after it included, as it is (the URL Standard's percent-decode).
std::string percent_decode(std::string_view s);

}  // namespace folaria::base
