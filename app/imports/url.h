#pragma once
// The web imports read addresses with the tree's one URL parser (the WHATWG URL Standard's, with
// domains through UTS #46).
#include <optional>
#include <string_view>

#include "pdf/base/url/url.h"

namespace orvanta::imports {

using Url = folaria::url::WebUrl;

// Parses text as an absolute URL without a base; none when the parser refuses it.
inline std::optional<Url> parse_url(std::string_view input) {
  return folaria::url::parse_web_url(input);
}

// The eight pieces of a serialised, bracketed IPv6 host ("[::1]").
inline std::optional<std::array<std::uint16_t, 8>> ipv6_address(std::string_view bracketed) {
  return folaria::url::web_ipv6_address(bracketed);
}

}  // namespace orvanta::imports
