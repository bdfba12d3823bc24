#pragma once
// URLs as browsers parse them (the WHATWG URL Standard) for web schemes: absolute and relative
// parsing against a base, hosts (domains through UTS #46, IPv4 in its numeric forms, IPv6),
// percent-encoding, dot segments and serialisation. Written once for the engine and the app.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folaria::inspect {

struct WebUrl {
  std::string scheme;  // lower case, without ":"
  std::string username, password;
  std::optional<std::string> host;    // serialised: "example.com", "127.0.0.1", "[::1]"
  std::optional<uint16_t> port;       // none for the scheme's default port
  std::vector<std::string> path;      // segments
  std::optional<std::string> query, fragment;
  std::string href() const;
};

// Parses input against an optional base. Only the special schemes (http, https, ws, wss, ftp)
// are supported; other schemes, and any text that the standard's parser refuses, give nothing.
std::optional<WebUrl> parse_web_url(std::string_view input, const WebUrl* base = nullptr);

// A special host: a domain (to ASCII by UTS #46), an IPv4 address or a bracketed IPv6 address.
std::optional<std::string> parse_web_host(std::string_view input);

// A link target completed against the document's base URI; nothing when it is refused (no base,
// a link with its own scheme, a base that is not an http or https URL with a host, forbidden
// characters, or anything the parser refuses).
std::optional<std::string> resolve_link_against_base(const std::optional<std::string>& base,
                                                     std::string_view link);

}  // namespace folaria::inspect
