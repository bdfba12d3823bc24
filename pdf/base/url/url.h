#pragma once
// URLs as browsers parse them (the WHATWG URL Standard's basic URL parser): absolute and relative
// parsing against a base, special and non-special schemes, file URLs, hosts (domains through
// UTS #46, IPv4 in its numeric forms, IPv6, opaque hosts), opaque paths, the percent-encode sets,
// dot segments and serialisation. The one URL parser of the tree: the engine's link check and the
// app's web imports both use it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folaria::url {

struct WebUrl {
  std::string scheme;  // lower case, without ":"
  std::string username, password;
  std::optional<std::string> host;  // serialised: "example.com", "127.0.0.1", "[::1]", ""
  std::optional<uint16_t> port;     // none for the scheme's default port
  bool opaque_path = false;
  std::vector<std::string> path;  // segments; one element holding the whole path when opaque
  std::optional<std::string> query, fragment;

  // http, https, ws, wss, ftp and file.
  bool special() const;
  // The serialised URL ("href").
  std::string href() const;
};

// Parses input (bytes read as UTF-8, invalid sequences replaced) against an optional base;
// nothing when the parser refuses it.
std::optional<WebUrl> parse_web_url(std::string_view input, const WebUrl* base = nullptr);

// The host parser alone: a domain (to ASCII by UTS #46), an IPv4 address or a bracketed IPv6
// address; with `opaque`, the host of a non-special URL.
std::optional<std::string> parse_web_host(std::string_view input, bool opaque = false);

// The eight pieces of a serialised, bracketed IPv6 host ("[::1]").
std::optional<std::array<uint16_t, 8>> web_ipv6_address(std::string_view bracketed);

}  // namespace folaria::url
