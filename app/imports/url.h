#pragma once
// Absolute URLs parsed the way browsers parse them (the WHATWG URL Standard), for the subset the
// imports need: no base URL, special schemes with their hosts (domains through IDNA, IPv4 in all
// its numeric forms, IPv6), non-special schemes with opaque hosts or paths, and the percent-
// encode sets of each component.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::imports {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username, password;
  std::optional<std::string> host;  // serialised: "example.com", "127.0.0.1", "[::1]"
  std::optional<std::uint16_t> port;  // none for the scheme's default port
  bool opaque_path = false;
  std::vector<std::string> path;  // segments; one element holding the whole path when opaque
  std::optional<std::string> query, fragment;

  bool special() const;
  // The serialised URL ("href").
  std::string href() const;
};

// Parses text as an absolute URL without a base; none when the parser refuses it.
std::optional<Url> parse_url(std::string_view input);

// The host parser alone (for tests and the host filters): a special host.
std::optional<std::string> parse_special_host(std::string_view input);

// The eight pieces of a serialised, bracketed IPv6 host ("[::1]").
std::optional<std::array<std::uint16_t, 8>> ipv6_address(std::string_view bracketed);

}  // namespace orvanta::imports
