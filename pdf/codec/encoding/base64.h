#pragma once
// Standard base64 (RFC 4648, section 4: the "+" and "/" alphabet, padded with "=") for the engine.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folaria::encoding {

std::string base64_encode(std::span<const uint8_t> data);
// None for a character outside the alphabet, a length that is not a multiple of four, padding
// anywhere but at the end, or pad bits that are not zero.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace folaria::encoding
