/*
 * Folds the digits from left to right, refusing a step before it can overflow.
 */
#include "app/core/decimal.h"

namespace orvanta {

std::optional<std::uint64_t> parse_decimal_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // With v at 1844674407370955161, d = 5 passes and d = 6 gives none.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace orvanta
