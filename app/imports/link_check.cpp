#include "app/imports/link_check.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "app/core/paths.h"
#include "app/imports/imports_control.h"

namespace orvanta::imports {
namespace {

std::atomic<bool> g_allow_loopback_pages{false};

// Accepts exactly four parts of one to three digits, each at most 255. The short form 127.1 yields
// nothing here; it counts as an address only once the URL parser has rewritten it as 127.0.0.1.
std::optional<std::array<std::uint8_t, 4>> ipv4_octets(std::string_view host) {
  std::array<std::uint8_t, 4> out{};
  size_t part = 0, digits = 0;
  unsigned v = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0 || part == 3) return std::nullopt;
      out[part++] = static_cast<std::uint8_t>(v);
      v = 0;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      v = v * 10 + static_cast<unsigned>(c - '0');
      if (v > 255) return std::nullopt;
      ++digits;
    } else {
      return std::nullopt;
    }
  }
  if (part != 3 || digits == 0) return std::nullopt;
  out[3] = static_cast<std::uint8_t>(v);
  return out;
}

// The IPv4 address a host stands for: a dotted address, or an IPv6 address that maps or embeds
// one (::ffff:a.b.c.d, and the deprecated ::a.b.c.d).
std::optional<std::array<std::uint8_t, 4>> ipv4_of_host(std::string_view host) {
  if (auto v4 = ipv4_octets(host)) return v4;
  auto v6 = ipv6_address(host);
  if (!v6) return std::nullopt;
  const auto& a = *v6;
  for (int i = 0; i < 5; ++i)
    if (a[static_cast<size_t>(i)] != 0) return std::nullopt;
  if (a[5] != 0xFFFF && a[5] != 0) return std::nullopt;
  if (a[5] == 0 && a[6] == 0) return std::nullopt;  // ::, ::1 and the like are IPv6 proper
  // Each 16-bit group holds two octets, high byte first: c0a8:010a gives 192.168.1.10.
  return std::array<std::uint8_t, 4>{
      static_cast<std::uint8_t>(a[6] >> 8), static_cast<std::uint8_t>(a[6] & 255),
      static_cast<std::uint8_t>(a[7] >> 8), static_cast<std::uint8_t>(a[7] & 255)};
}

// Trailing dots go because "localhost." names the same host as "localhost", and with the dot
// neither the name test nor the dotted-address test would match.
std::string lowered_host(std::string_view host) {
  std::string h(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  for (char& c : h)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return h;
}

bool is_localhost_name(const std::string& h) {
  // The length test comes first because size() - 10 would wrap around for shorter names. The dot
  // in the suffix keeps "notlocalhost" from matching.
  return h == "localhost" || (h.size() >= 10 && h.compare(h.size() - 10, 10, ".localhost") == 0);
}

}  // namespace

bool host_is_loopback_or_unspecified(std::string_view host) {
  if (auto v4 = ipv4_of_host(host)) return (*v4)[0] == 127 || (*v4)[0] == 0;
  if (auto v6 = ipv6_address(host)) {
    for (int i = 0; i < 7; ++i)
      if ((*v6)[static_cast<size_t>(i)] != 0) return false;
    // After seven zero groups, a last group of 0 is :: and 1 is ::1.
    return (*v6)[7] <= 1;
  }
  return false;
}

bool host_is_private_or_link_local(std::string_view host) {
  if (auto v4 = ipv4_of_host(host)) {
    auto a = (*v4)[0], b = (*v4)[1];
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
           (a == 169 && b == 254) || (a == 100 && b >= 64 && b <= 127);
  }
  if (auto v6 = ipv6_address(host)) {
    auto first = (*v6)[0];
    // The masks compare only the prefix bits: fd12 & FE00 is FC00 (fc00::/7), and febf & FFC0 is
    // FE80 (fe80::/10).
    return (first & 0xFE00) == 0xFC00 || (first & 0xFFC0) == 0xFE80;
  }
  return false;
}

Result<Url> web_check_import_url(std::string_view text) {
  auto url = parse_url(trim_unicode_whitespace(text));
  if (!url) return Err(kInvalidLinkText);
  if ((url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty())
    return Err(kOnlyHttpText);
  return std::move(*url);
}

bool web_embed_url_allowed(const Url& url) {
  if (url.scheme.empty()) return false;
  if (url.scheme == "about" || url.scheme == "blob" || url.scheme == "data") return true;
  if (url.scheme != "http" && url.scheme != "https") return false;
  if (!url.host || url.host->empty()) return false;
  std::string h = lowered_host(*url.host);
  if (h.empty()) return true;
  if (is_localhost_name(h) || h == "127.0.0.1" || h == "::1" || h == "[::1]") return false;
  // Every other loopback and unspecified address reaches this machine as well.
  return !host_is_loopback_or_unspecified(h);
}

bool import_window_url_allowed(const Url& url) {
  if (url.scheme != "http" && url.scheme != "https") return false;
  if (!url.host || url.host->empty()) return false;
  std::string h = lowered_host(*url.host);
  if (h.empty()) return false;
  // Must precede the loopback test below, which would refuse this address whatever the flag says.
  if (h == "127.0.0.1" && g_allow_loopback_pages.load()) return true;
  if (is_localhost_name(h)) return false;
  return !host_is_loopback_or_unspecified(h) && !host_is_private_or_link_local(h);
}

void control::allow_loopback_pages(bool allow) { g_allow_loopback_pages.store(allow); }
bool loopback_pages_allowed() { return g_allow_loopback_pages.load(); }

}  // namespace orvanta::imports
