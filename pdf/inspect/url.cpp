/*
 * Resolves relative links against an http or https base and writes the result as a normalised
 * absolute URL. resolve_link_against_base filters both texts, then runs parse_web_url on the base
 * and again on the link with that base. The parser splits off scheme, authority, path, query and
 * fragment, percent-encodes each with its own character set, and sends the host through
 * parse_web_host, which yields an IPv6, IPv4 or ASCII domain form. WebUrl::href joins the stored
 * parts without encoding them again, so they must already be encoded when stored.
 */
#include "pdf/inspect/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <cstdio>

#include "pdf/inspect/text.h"

namespace folaria::inspect {
namespace {

// Bytes above 0x7E include every byte of a multi-byte UTF-8 character, so non-ASCII text is
// escaped byte by byte. The sets below build on this one, and none contains '%', so escapes
// already in the input are not escaped twice.
bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// The apostrophe is added for the queries of special schemes, the only ones parse_web_url accepts.
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
// Covers the delimiters of the authority itself, so a ':' or '@' inside a user name or password
// cannot be read as a separator in the written URL.
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

void encode_into(std::string& out, std::string_view s, bool (*set)(unsigned char)) {
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (set(c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Gives -1 for a character that is no hex digit; callers use that both as a test and to end a
// number.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied as it is: "%4" stays "%4", while "%41"
    // becomes "A".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Expects a lower-case scheme. parse_authority uses it to leave out a port that says nothing new.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// ---- IPv6

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> a{};
  // piece is the index of the next 16-bit group; compress is the index just after the "::", or -1
  // while none was seen.
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  const size_t n = in.size();
  // A leading ':' is valid only as part of "::".
  if (p < n && in[p] == ':') {
    if (p + 1 >= n || in[p + 1] != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < n) {
    if (piece == 8) return std::nullopt;
    if (in[p] == ':') {
      // A second "::" would make the number of zero groups ambiguous.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && p < n && hex_value(in[p]) >= 0) {
      value = value * 16 + hex_value(in[p]);
      ++p;
      ++length;
    }
    // The digits just read belong to a dotted IPv4 tail, so they are read again as decimal. The
    // tail fills two groups, hence piece may be at most 6.
    if (p < n && in[p] == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (p < n) {
        int v4 = -1;
        if (seen > 0) {
          if (in[p] == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (p >= n || !ascii_digit(in[p])) return std::nullopt;
        while (p < n && ascii_digit(in[p])) {
          int d = in[p] - '0';
          // A further digit after a leading zero is refused, so "0" passes and "01" does not.
          if (v4 == -1) v4 = d;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + d;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one group: 1 then 2 gives 0x0102. The index moves on after the
        // second and the fourth.
        a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      // The tail must have exactly four numbers, and the loop above has used up the input, so
      // nothing can follow it.
      if (seen != 4) return std::nullopt;
      break;
    }
    if (p < n && in[p] == ':') {
      ++p;
      // A single ':' at the end announces a group that never comes.
      if (p >= n) return std::nullopt;
    } else if (p < n) {
      return std::nullopt;
    }
    a[piece++] = static_cast<uint16_t>(value);
  }
  // Moves the groups after "::" to the end, leaving zeros in the gap. "1::2" has 1 in group 0, 2
  // in group 2, compress 2 and piece 3; the one swap puts 2 in group 7.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

std::string serialise_ipv6(const std::array<uint16_t, 8>& a) {
  // Starting at length 1 means a lone zero group is never shortened; the strict comparison below
  // keeps the first of equally long runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // The group before the run has already written its ':', so one more completes "::"; at index
      // 0 both are needed. Groups 1,0,0,0,0,0,0,2 give "[1::2]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", a[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- IPv4

std::optional<uint64_t> ipv4_number(std::string_view s) {
  // Reads one part as decimal, as hex after "0x" or as octal after a leading 0: "010" is 8 and
  // "08" is refused. Empty input is refused too, but a bare "0x" is 0.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * radix + d;
    // The cap also keeps v * radix from overflowing on long digit strings.
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // large enough to fail every range check
  }
  return v;
}

// Decides whether a host must be read as IPv4: its last part, ignoring one trailing dot, is all
// digits or "0x" with hex digits. "a.1" qualifies, so parse_web_host then refuses it instead of
// keeping it as a domain.
bool ends_in_number(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == '.') parts.push_back(s.substr(start, i - start)), start = i + 1;
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Any digits will do here, even "09", which ipv4_number refuses later.
  if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    std::string_view h = last.substr(2);
    return std::all_of(h.begin(), h.end(), [](char c) { return hex_value(c) >= 0; });
  }
  return false;
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == '.') parts.push_back(s.substr(start, i - start)), start = i + 1;
  // One trailing dot is allowed, as in "1.2.3.4."; an empty part elsewhere fails in ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  uint64_t limit = 1;
  for (size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    uint64_t f = 1;
    for (size_t k = 0; k < 3 - i; ++k) f *= 256;
    ipv4 += numbers[i] * f;
  }
  char buf[24];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", unsigned(ipv4 >> 24) & 255,
                unsigned(ipv4 >> 16) & 255, unsigned(ipv4 >> 8) & 255, unsigned(ipv4) & 255);
  return std::string(buf);
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Checked on the host after percent-decoding and IDNA mapping, so a '%' still present here is a
// refusal.
bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode err = U_ZERO_ERROR;
  // Opened on the first call and kept for the life of the process; if opening fails, every domain
  // is refused. The nontransitional options keep characters such as the German sharp s instead of
  // mapping them to "ss".
  static UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                           UIDNA_NONTRANSITIONAL_TO_ASCII |
                                           UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                       &err);
  if (!idna) return std::nullopt;
  err = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::string out(domain.size() * 4 + 64, '\0');
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                     out.data(), static_cast<int32_t>(out.size()), &info, &err);
  // On overflow ICU returns the length it needs, so a second call with that size is enough. info
  // is reset because the first call has filled it.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n) + 1, '\0');
    err = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &err);
  }
  if (U_FAILURE(err)) return std::nullopt;
  // CheckHyphens and VerifyDnsLength are off for URLs.
  const uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                           UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                           UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  if (info.errors & ~ignored) return std::nullopt;
  // ICU returns the length written, so this cuts off the rest of the buffer before the empty
  // check.
  out.resize(static_cast<size_t>(n));
  if (out.empty()) return std::nullopt;
  return out;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Each dot may be written as "%2e" in either case, so ".%2E" and "%2e%2e" go up one level just
// like "..".
bool double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4 && s[0] == '.' && s[1] == '%' && s[2] == '2' && (s[3] == 'e' || s[3] == 'E'))
    return true;
  if (s.size() == 4 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E') && s[3] == '.')
    return true;
  return s.size() == 6 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E') &&
         s[3] == '%' && s[4] == '2' && (s[5] == 'e' || s[5] == 'E');
}

bool is_slash(char c) { return c == '/' || c == '\\'; }

// Controls (C0 and C1) and the non-ASCII white space characters.
bool has_forbidden_character(std::string_view s) {
  // Decodes UTF-8 inline; a sequence cut off by the end of the text counts as a single byte, so
  // the loop always moves forward. The ordinary space is allowed and is later written as "%20".
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + n > s.size()) n = 1;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
    if (cp > 0x7F && is_unicode_white_space(cp)) return true;
    i += n;
  }
  return false;
}

// The path of a special URL from its text (after the authority, or relative to a base path).
void parse_path(std::string_view s, std::vector<std::string>& path) {
  size_t start = 0;
  // The loop runs one step past the end so that the last segment is handled too; empty text thus
  // yields one empty segment, which href writes as "/".
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && !is_slash(s[i])) continue;
    std::string_view seg = s.substr(start, i - start);
    bool last = i == s.size();
    if (double_dot(seg)) {
      // Going up from the root stays at the root. As the last segment, ".." or "." leaves an empty
      // one behind so the path keeps its closing slash: "a/b/.." gives a and an empty segment,
      // written "/a/".
      if (!path.empty()) path.pop_back();
      if (last) path.emplace_back();
    } else if (single_dot(seg)) {
      if (last) path.emplace_back();
    } else {
      std::string enc;
      encode_into(enc, seg, in_path_set);
      path.push_back(std::move(enc));
    }
    start = i + 1;
  }
}

// The authority part: userinfo, host and port. False when the parser refuses it.
bool parse_authority(std::string_view auth, WebUrl& url) {
  // The last '@' ends the userinfo, so "a@b@host" has the user name "a@b", stored as "a%40b". The
  // first ':' inside it starts the password.
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    size_t colon = info.find(':');
    encode_into(url.username, info.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos)
      encode_into(url.password, info.substr(colon + 1), in_userinfo_set);
    auth = auth.substr(at + 1);
    if (auth.empty()) return false;
  }
  std::string_view host = auth, port;
  bool brackets = false;
  // Looks for the port's ':' outside brackets, since an IPv6 host contains colons of its own.
  for (size_t i = 0; i < auth.size(); ++i) {
    if (auth[i] == '[') brackets = true;
    if (auth[i] == ']') brackets = false;
    if (auth[i] == ':' && !brackets) {
      host = auth.substr(0, i);
      port = auth.substr(i + 1);
      break;
    }
  }
  if (host.empty()) return false;
  auto h = parse_web_host(host);
  if (!h) return false;
  url.host = *h;
  url.port.reset();
  // A ':' with nothing after it is accepted and means no port.
  if (!port.empty()) {
    uint32_t v = 0;
    for (char c : port) {
      if (!ascii_digit(c)) return false;
      v = v * 10 + (c - '0');
      // Checking after each digit keeps v small however many digits follow.
      if (v > 65535) return false;
    }
    if (default_port(url.scheme) != std::optional<uint16_t>(static_cast<uint16_t>(v)))
      url.port = static_cast<uint16_t>(v);
  }
  return true;
}

// Query and fragment from the rest of the input (starting at "?" or "#", or empty).
void parse_query_fragment(std::string_view rest, WebUrl& url) {
  // The fragment is cut off first, because a '?' after '#' belongs to the fragment.
  size_t hash = rest.find('#');
  std::string_view q = rest.substr(0, hash);
  if (!q.empty() && q[0] == '?') {
    // The query is set even when nothing follows the '?', so "x?" and "x" stay different in href;
    // the fragment works the same way.
    url.query.emplace();
    encode_into(*url.query, q.substr(1), in_special_query_set);
  }
  if (hash != std::string_view::npos) {
    url.fragment.emplace();
    encode_into(*url.fragment, rest.substr(hash + 1), in_fragment_set);
  }
}

}  // namespace

// Each path segment gets a '/' in front, so an empty last segment gives the closing slash. An IPv6
// host already carries its brackets.
std::string WebUrl::href() const {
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
  for (const std::string& seg : path) out += "/" + seg;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Gives the normal form of a host, or nothing when it is refused. Brackets mean IPv6 and skip the
// domain steps; "[" alone fails the check for the closing bracket.
std::optional<std::string> parse_web_host(std::string_view input) {
  if (!input.empty() && input[0] == '[') {
    if (input.back() != ']') return std::nullopt;
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return std::nullopt;
    return serialise_ipv6(*a);
  }
  // Decoding comes before mapping and checking, so "%41" ends up as "a", and "%2F" turns into a
  // '/' that the check below refuses.
  std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (unsigned char c : *ascii)
    if (forbidden_domain(c)) return std::nullopt;
  // A host ending in a number is an address or nothing; there is no falling back to a domain name.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Parses input as a URL with one of the special schemes, or relative to base when that is given
// and has a host. Nothing is returned for other schemes, a refused authority, or a relative input
// without such a base.
std::optional<WebUrl> parse_web_url(std::string_view input, const WebUrl* base) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines inside are removed.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // The copy is made before any splitting, so a line break inside the scheme or host does not
  // divide it. s views this copy, which must outlive it.
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  std::string_view s = text;

  // A scheme of its own.
  std::optional<std::string> scheme;
  if (!s.empty() && ascii_alpha(s[0])) {
    size_t i = 1;
    while (i < s.size() && (ascii_alpha(s[i]) || ascii_digit(s[i]) || s[i] == '+' || s[i] == '-' ||
                            s[i] == '.'))
      ++i;
    if (i < s.size() && s[i] == ':') {
      std::string sc(s.substr(0, i));
      // Lower case is needed because is_special, default_port and the comparison with the base
      // match exactly.
      for (char& c : sc)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      scheme = sc;
      s.remove_prefix(i + 1);
    }
  }
  WebUrl url;
  // Reads everything after the scheme's slashes into url. url.scheme must be set first, since
  // parse_authority looks up the default port by it.
  auto authority_and_rest = [&](std::string_view t) -> std::optional<WebUrl> {
    size_t end = 0;
    while (end < t.size() && !is_slash(t[end]) && t[end] != '?' && t[end] != '#') ++end;
    if (!parse_authority(t.substr(0, end), url)) return std::nullopt;
    std::string_view rest = t.substr(end);
    size_t pe = 0;
    while (pe < rest.size() && rest[pe] != '?' && rest[pe] != '#') ++pe;
    std::string_view p = rest.substr(0, pe);
    // The separator is dropped because href writes one before each segment; without a path,
    // parse_path still adds the empty segment for "/".
    if (!p.empty() && is_slash(p[0])) p.remove_prefix(1);
    parse_path(p, url.path);
    parse_query_fragment(rest.substr(pe), url);
    return url;
  };

  if (scheme) {
    if (!is_special(*scheme)) return std::nullopt;
    url.scheme = *scheme;
    if (base && base->scheme == *scheme && (s.empty() || !is_slash(s[0]))) {
      // "http:foo" against an http base is relative.
    } else {
      while (!s.empty() && is_slash(s[0])) s.remove_prefix(1);
      return authority_and_rest(s);
    }
  }
  // From here on the input is relative and takes its scheme from the base.
  if (!base || !base->host) return std::nullopt;
  url.scheme = base->scheme;
  // Two leading slashes bring a new authority: "//other/x" takes its own host and port and keeps
  // only the base's scheme.
  if (s.size() >= 2 && is_slash(s[0]) && is_slash(s[1])) {
    s.remove_prefix(2);
    while (!s.empty() && is_slash(s[0])) s.remove_prefix(1);
    return authority_and_rest(s);
  }
  url.username = base->username;
  url.password = base->password;
  url.host = base->host;
  url.port = base->port;
  // One leading slash replaces the whole path but keeps the base's authority. pe is at least 1
  // here, so pe - 1 cannot wrap.
  if (!s.empty() && is_slash(s[0])) {
    size_t pe = 0;
    while (pe < s.size() && s[pe] != '?' && s[pe] != '#') ++pe;
    parse_path(s.substr(1, pe - 1), url.path);
    parse_query_fragment(s.substr(pe), url);
    return url;
  }
  url.path = base->path;
  // An empty or fragment-only input keeps the base's path and query, while "?q" replaces the
  // query. The base's fragment is never copied.
  if (s.empty() || s[0] == '?' || s[0] == '#') {
    url.query = base->query;
    if (!s.empty() && s[0] == '?') url.query.reset();
    parse_query_fragment(s, url);
    return url;
  }
  // The base's last segment is a file name to replace: base path "/a/b" with "c" gives "/a/c", and
  // with ".." gives "/".
  if (!url.path.empty()) url.path.pop_back();
  size_t pe = 0;
  while (pe < s.size() && s[pe] != '?' && s[pe] != '#') ++pe;
  parse_path(s.substr(0, pe), url.path);
  parse_query_fragment(s.substr(pe), url);
  return url;
}

// Gives the absolute form of a relative link, or nothing when there is no base, the link is empty
// or has its own scheme, or either text is refused.
std::optional<std::string> resolve_link_against_base(const std::optional<std::string>& base_in,
                                                     std::string_view link_in) {
  if (!base_in) return std::nullopt;
  std::string base = trim_white_space(*base_in);
  std::string link = trim_white_space(link_in);
  if (link.empty() || base.size() > 8192) return std::nullopt;
  // Only a ':' preceded by nothing but scheme characters counts: "mailto:x" is turned away here,
  // while "dir/a:b" stays a relative link because of its '/'.
  if (size_t colon = link.find(':'); colon != std::string::npos && colon > 0 && ascii_alpha(link[0])) {
    bool scheme = true;
    for (size_t i = 0; i < colon; ++i)
      scheme = scheme && (ascii_alpha(link[i]) || ascii_digit(link[i]) || link[i] == '+' ||
                          link[i] == '-' || link[i] == '.');
    if (scheme) return std::nullopt;
  }
  size_t sep = base.find("://");
  if (sep == std::string::npos) return std::nullopt;
  if (sep + 3 < base.size() && is_slash(base[sep + 3])) return std::nullopt;
  // This must come before parsing, because parse_web_url silently drops tabs, line breaks and
  // outer control characters.
  if (has_forbidden_character(link) || has_forbidden_character(base)) return std::nullopt;
  auto b = parse_web_url(base);
  // The parser also accepts ws, wss and ftp, so the base is narrowed to http and https here.
  if (!b || (b->scheme != "http" && b->scheme != "https") || !b->host) return std::nullopt;
  auto r = parse_web_url(link, &*b);
  if (!r || r->scheme != b->scheme || !r->host) return std::nullopt;
  return r->href();
}

}  // namespace folaria::inspect
