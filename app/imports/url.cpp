/*
 * Parses a URL into its parts and writes it back in a normal form. parse_url cleans the text,
 * reads the scheme and cuts off the fragment, then takes authority, query and path in an order
 * that depends on the scheme. Parts are encoded as they are stored, so href only has to join them.
 * Hosts of special schemes are decoded, mapped to ASCII and tested for IPv4, while other hosts
 * stay opaque unless they are bracketed IPv6. A failure at any step gives an empty optional and no
 * partial result.
 */
#include "app/imports/url.h"

#include <idn2.h>

#include <array>
#include <cstdlib>

#include "app/core/utf8.h"

namespace orvanta::imports {
namespace {

// These tests know ASCII only and ignore the locale, so bytes of a UTF-8 sequence are neither
// letters nor digits.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked the character with is_hex; the last line takes whatever is left as
// 'A' to 'F'.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// "file" has no default, so parse_authority stores any port it is given and the file branch of
// parse_url can then refuse it.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// The encode sets, as predicates over one byte (bytes from 0x80 up are always encoded).
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };
// Apart from Fragment, the sets grow step by step, and each return ends one set: C0, then Query,
// SpecialQuery with the apostrophe, Path and Userinfo. The apostrophe belongs to SpecialQuery
// alone, so Path and Userinfo leave it as it is.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::C0) return false;
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != chars.npos; };
  if (set == EncodeSet::Fragment) return any(" \"<>`");
  if (any(" \"#<>")) return true;
  if (set == EncodeSet::Query) return false;
  if (set == EncodeSet::SpecialQuery) return c == '\'';
  if (any("?^`{}")) return true;
  if (set == EncodeSet::Path) return false;
  return any("/:;=@[\\]|");
}
// '%' is in none of the sets, so escapes already present are kept and not encoded twice: "a b%20"
// becomes "a%20b%20".
void encode_into(std::string& out, std::string_view in, EncodeSet set) {
  static const char* digits = "0123456789ABCDEF";
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += ch;
    }
  }
}

// Decodes in a single pass and copies incomplete escapes unchanged: "%2541" gives "%41", and "%4"
// stays "%4".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Reads an IPv6 address without brackets into eight 16-bit pieces. piece is the next index to
// fill, and compress is the index just after a "::", or -1 when there is none.
std::optional<std::array<std::uint16_t, 8>> ipv6_pieces(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" takes up one index itself, so it stands for at least one zero piece. A second one
    // is refused in the loop, because the split of zeros would be ambiguous.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal belong to a dotted IPv4 tail, so step back and read
      // them as decimal. The tail fills two pieces and must therefore start at index 6 or lower.
      p -= static_cast<size_t>(length);
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          int d = at(p) - '0';
          // A digit after a leading zero is refused, so "0" is accepted but "01" is not.
          if (v4 == -1)
            v4 = d;
          else if (v4 == 0)
            return std::nullopt;
          else
            v4 = v4 * 10 + d;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share one piece: 192 and then 168 give 192 * 256 + 168 = 49320, which
        // is 0xC0A8.
        a[static_cast<size_t>(piece)] = static_cast<std::uint16_t>(a[static_cast<size_t>(piece)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end is refused, as in "1:", while "1::" goes on to the "::" branch.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    a[static_cast<size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Pieces read after the "::" move to the end and leave zeros in the gap. For "1::2", piece is
    // 3 and compress is 2, so one swap moves the 2 from index 2 to index 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[static_cast<size_t>(piece)], a[static_cast<size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

std::optional<std::string> parse_ipv6(std::string_view in) {
  auto pieces = ipv6_pieces(in);
  if (!pieces) return std::nullopt;
  const auto& a = *pieces;
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static const char* digits = "0123456789abcdef";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[static_cast<size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // The piece before the run has already written its own colon, so one more completes the
      // pair; only a run at index 0 needs both. Pieces 1,0,0,0,0,0,0,1 come out as "1::1".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string h;
    std::uint16_t v = a[static_cast<size_t>(i)];
    // The body runs at least once, so a zero piece prints as "0", and no leading zeros appear.
    do {
      h.insert(h.begin(), digits[v & 15]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v);
    out += h;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// One IPv4 part: decimal, octal with a leading 0, hexadecimal after "0x". Large values saturate
// above 2^32 so that range checks still refuse them.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // An empty part is refused, but "0x" alone passes this check and reads as 0 once its prefix is
  // gone.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c))
      d = hex_value(c);
    else if (radix == 10 && is_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    else
      return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Capping after each digit keeps the next multiplication by at most 16 well inside 64 bits,
    // however long the part is.
    if (v > (1ULL << 40)) v = 1ULL << 40;
  }
  return v;
}

// The result holds at least one view, so callers can read back() without an emptiness check. A
// trailing dot gives an empty last part: "a." becomes "a" and "". The views point into the
// caller's text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == s.npos ? s.npos : dot - start));
    if (dot == s.npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides from the last label alone whether a host must be an IPv4 address, ignoring one trailing
// dot. "a.08" counts as numeric and is then refused by parse_ipv4, since 8 is no octal digit,
// instead of passing as a name.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2))
      if (!is_hex(c)) return false;
    return true;
  }
  return false;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all the bytes that the earlier ones leave. "127.1" has two numbers, so
  // the last may be anything below 2^24, and the result is 127.0.0.1.
  std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

bool forbidden_host_char(unsigned char c) {
  // NUL is tested apart because a string_view built from a literal ends at the first NUL.
  return c == 0 || std::string_view("\t\n\r #/:<>?@[\\]^|").find(static_cast<char>(c)) !=
                       std::string_view::npos;
}
bool forbidden_domain_char(unsigned char c) {
  // A '%' here is left over after decoding, so a doubly escaped host such as "a%2541" is refused.
  return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string lowered;
  for (char c : domain) lowered += lower(c);
  bool has_alabel = lowered.rfind("xn--", 0) == 0 || lowered.find(".xn--") != std::string::npos;
  // Plain ASCII names skip the IDNA library. A label starting with "xn--" does not, so that its
  // encoded form is checked as well.
  if (ascii && !has_alabel) return lowered;
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(domain.c_str()),
                          reinterpret_cast<uint8_t**>(&out), IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || !out) return std::nullopt;
  std::string r;
  for (const char* p = out; *p; ++p) r += lower(*p);
  // The library allocated the result, so it goes back through the library's own free function once
  // copied.
  idn2_free(out);
  return r;
}

// For schemes that are not special: letter case and escapes stay as written, and only control and
// non-ASCII bytes are encoded. An empty host is accepted.
std::optional<std::string> parse_opaque_host(std::string_view in) {
  for (char c : in)
    if (c != '%' && forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
  std::string out;
  encode_into(out, in, EncodeSet::C0);
  return out;
}

}  // namespace

// Takes a host with its brackets, the form in which parse_url stores IPv6 hosts, and gives its
// numeric pieces.
std::optional<std::array<std::uint16_t, 8>> ipv6_address(std::string_view bracketed) {
  if (bracketed.size() < 2 || bracketed.front() != '[' || bracketed.back() != ']')
    return std::nullopt;
  return ipv6_pieces(bracketed.substr(1, bracketed.size() - 2));
}

std::optional<std::string> parse_special_host(std::string_view in) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']') return std::nullopt;
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  // Decoding comes before the character checks, so an escaped delimiter such as "%2F" is caught as
  // '/' and cannot hide in the name.
  std::string domain = utf8_lossy(percent_decode(in));
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii)
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool Url::special() const { return is_special_scheme(scheme); }

// Adds no encoding, so the fields must already hold encoded text. The port is present only when it
// differs from the scheme's default, and an empty query still prints its "?" because only an
// absent one is skipped.
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  if (opaque_path) {
    out += path.empty() ? std::string() : path.front();
  } else {
    if (!host && path.size() > 1 && path.front().empty()) out += "/.";
    for (const auto& seg : path) out += "/" + seg;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
  size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string text;
  for (char c : raw.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  text = utf8_lossy(text);
  // The views below, raw_query included, point into text, which must not change from here on.
  std::string_view in = text;

  Url url;
  if (in.empty() || !is_alpha(in[0])) return std::nullopt;
  size_t i = 1;
  while (i < in.size() && (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' ||
                           in[i] == '.'))
    ++i;
  // There is no base address to resolve against, so text without a scheme, such as "a/b", is
  // refused.
  if (i >= in.size() || in[i] != ':') return std::nullopt;
  for (char c : in.substr(0, i)) url.scheme += lower(c);
  std::string_view rest = in.substr(i + 1);
  const bool special = url.special();
  // Special schemes treat a backslash as a slash, in the authority as well as in the path.
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

  // Fragment and query split off first: neither may hold the other's delimiter before it.
  if (auto hash = rest.find('#'); hash != rest.npos) {
    std::string f;
    encode_into(f, rest.substr(hash + 1), EncodeSet::Fragment);
    url.fragment = f;
    rest = rest.substr(0, hash);
  }
  // Kept unencoded until the end, where the scheme decides which set applies.
  std::optional<std::string_view> raw_query;
  auto split_query = [&](std::string_view& part) {
    if (auto q = part.find('?'); q != part.npos) {
      raw_query = part.substr(q + 1);
      part = part.substr(0, q);
    }
  };

  auto parse_authority = [&](std::string_view auth) -> bool {
    // The last '@' ends the user information; earlier ones belong to it and are stored as "%40".
    // The first colon inside it separates name from password.
    if (auto at = auth.rfind('@'); at != auth.npos) {
      std::string_view info = auth.substr(0, at);
      auto colon = info.find(':');
      encode_into(url.username, info.substr(0, colon), EncodeSet::Userinfo);
      if (colon != info.npos) encode_into(url.password, info.substr(colon + 1), EncodeSet::Userinfo);
      auth = auth.substr(at + 1);
      if (auth.empty()) return false;
    }
    // Colons inside brackets belong to an IPv6 address, so only one outside them starts the port.
    bool bracket = false;
    size_t colon = auth.npos;
    for (size_t k = 0; k < auth.size(); ++k) {
      if (auth[k] == '[') bracket = true;
      if (auth[k] == ']') bracket = false;
      if (auth[k] == ':' && !bracket) {
        colon = k;
        break;
      }
    }
    std::string_view host = auth.substr(0, colon);
    if (colon != auth.npos) {
      std::string_view digits = auth.substr(colon + 1);
      if (!digits.empty()) {
        std::uint32_t v = 0;
        for (char c : digits) {
          if (!is_digit(c)) return false;
          v = v * 10 + static_cast<std::uint32_t>(c - '0');
          // Checking after each digit keeps a long run of digits from overflowing v.
          if (v > 65535) return false;
        }
        if (host.empty()) return false;
        if (default_port(url.scheme) != v) url.port = static_cast<std::uint16_t>(v);
      }
    }
    if (special) {
      if (host.empty()) {
        if (url.scheme != "file") return false;
        url.host = "";
        return true;
      }
      auto h = parse_special_host(host);
      if (!h) return false;
      // For "file", "localhost" means the same as no host and is stored as an empty one.
      url.host = (url.scheme == "file" && *h == "localhost") ? std::string() : *h;
    } else if (!host.empty() && host.front() == '[') {
      if (host.back() != ']') return false;
      auto h = parse_ipv6(host.substr(1, host.size() - 2));
      if (!h) return false;
      url.host = *h;
    } else {
      auto h = parse_opaque_host(host);
      if (!h) return false;
      url.host = *h;
    }
    return true;
  };

  auto parse_path = [&](std::string_view p) {
    if (!p.empty() && is_slash(p.front())) p.remove_prefix(1);
    else if (!special && p.empty()) return;
    auto lower_eq = [](std::string_view a, std::string_view b) {
      if (a.size() != b.size()) return false;
      for (size_t k = 0; k < a.size(); ++k)
        if (lower(a[k]) != b[k]) return false;
      return true;
    };
    size_t start = 0;
    for (;;) {
      size_t end = start;
      while (end < p.size() && !is_slash(p[end])) ++end;
      std::string_view seg = p.substr(start, end - start);
      bool last = end >= p.size();
      // Dots count in escaped form too, so "%2e%2e" climbs one level just as ".." does.
      bool dot2 = lower_eq(seg, "..") || lower_eq(seg, ".%2e") || lower_eq(seg, "%2e.") ||
                  lower_eq(seg, "%2e%2e");
      bool dot1 = seg == "." || lower_eq(seg, "%2e");
      if (dot2) {
        // Climbing above the root has no effect: "/../a" becomes "/a".
        if (!url.path.empty()) url.path.pop_back();
        if (last) url.path.emplace_back();
      } else if (dot1) {
        // A final dot segment leaves an empty segment behind to keep the trailing slash: "/a/."
        // becomes "/a/".
        if (last) url.path.emplace_back();
      } else {
        std::string s;
        encode_into(s, seg, EncodeSet::Path);
        url.path.push_back(std::move(s));
      }
      if (last) break;
      start = end + 1;
    }
  };

  if (special) {
    if (url.scheme == "file") {
      // The query goes first here, so a '?' also ends the host; the scan for the host below then
      // needs to look for slashes only.
      split_query(rest);
      if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        rest.remove_prefix(2);
        size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end])) ++end;
        if (!parse_authority(rest.substr(0, end))) return std::nullopt;
        // A file address has no place for a user, password or port, so any of them refuses the
        // whole URL.
        if (!url.username.empty() || !url.password.empty() || url.port) return std::nullopt;
        rest = rest.substr(end);
      } else {
        url.host = "";
      }
      parse_path(rest);
    } else {
      while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
      size_t end = 0;
      while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?') ++end;
      if (!parse_authority(rest.substr(0, end))) return std::nullopt;
      rest = rest.substr(end);
      split_query(rest);
      parse_path(rest);
    }
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    size_t end = 0;
    while (end < rest.size() && rest[end] != '/' && rest[end] != '?') ++end;
    if (!parse_authority(rest.substr(0, end))) return std::nullopt;
    rest = rest.substr(end);
    split_query(rest);
    parse_path(rest);
  } else if (!rest.empty() && rest.front() == '/') {
    split_query(rest);
    parse_path(rest);
  } else {
    split_query(rest);
    // With no slash after the scheme, the rest is one opaque string, as in "mailto:x". It sits in
    // path as a single element, which href prints without a slash, and dot segments in it are not
    // resolved.
    url.opaque_path = true;
    std::string s;
    encode_into(s, rest, EncodeSet::C0);
    url.path.push_back(std::move(s));
  }
  if (raw_query) {
    std::string q;
    // Special schemes also encode the apostrophe, as "%27".
    encode_into(q, *raw_query, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    url.query = q;
  }
  return url;
}

}  // namespace orvanta::imports
