#pragma once
// Unsigned decimal numbers in texts of the outside world (HTTP ranges and headers, cgroup files,
// URL path parts).
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvanta {

// Digits only, after at most one leading "+"; none for an empty text, any other character, or a
// value above 2^64 - 1.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace orvanta
