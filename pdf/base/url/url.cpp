/*
 * Parses web addresses into WebUrl records and writes them back as text, after the URL Standard.
 * parse_web_url cleans the input and runs a state machine over it one byte at a time, resolving
 * against an optional base; it hands the host to parse_web_host, which chooses between IPv6,
 * opaque, IPv4 and domain readings. Components are stored already percent-encoded, so href only
 * joins them. Failure anywhere gives an empty optional, and no partly filled record gets out. The
 * one state shared between calls is the ICU handle that domain_to_ascii opens on first use.
 */
#include "pdf/base/url/url.h"

#include <unicode/uidna.h>

#include <algorithm>

#include "pdf/base/encoding/utf8.h"
#include "pdf/base/hex.h"

namespace folaria::url {
namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
using base::hex_digit_value;
bool ascii_hex(char c) { return hex_digit_value(c) >= 0; }

// ---- percent-encoding

// The encode sets, each a superset of the one before it (bytes from 0x80 up are always encoded).
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };
// The tests run from the smallest set to the largest, and each early return ends the list for its
// set. "%" is in none of them, so escapes already present in the input are kept and not encoded
// twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::C0) return false;
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != chars.npos; };
  // Answered apart from the sets below: a fragment encodes the backtick but leaves "#" alone,
  // while a query does the reverse.
  if (set == EncodeSet::Fragment) return any(" \"<>`");
  if (any(" \"#<>")) return true;
  if (set == EncodeSet::Query) return false;
  if (set == EncodeSet::SpecialQuery) return c == '\'';
  if (any("?^`{}")) return true;
  if (set == EncodeSet::Path) return false;
  return any("/:;=@[\\]|");
}
// Works byte by byte, so a character past ASCII becomes one escape for each of its UTF-8 bytes,
// even when the caller passes those bytes one at a time.
void encode_into(std::string& out, std::string_view in, EncodeSet set) {
  static const char digits[] = "0123456789ABCDEF";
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

// The port a scheme implies, which the parser drops from the record. "file" is special but has
// none.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}
bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// ---- IPv6

std::optional<std::array<uint16_t, 8>> ipv6_pieces(std::string_view in) {
  // Pieces start at zero, so the ones that "::" stands for need no writing. piece is the next
  // index to fill, and compress is the index just after the "::".
  std::array<uint16_t, 8> a{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  // Gives -1 past the end, which lets the code look ahead without a bounds check of its own.
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" itself takes up one piece, so it stands for at least one zero.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the length of both runs undecided.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && at(p) != -1 && ascii_hex(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<uint32_t>(hex_digit_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal were the first decimal part of an embedded IPv4
      // address, so go back and read them again as decimal.
      p -= length;
      // The four IPv4 parts fill two pieces, so at least two must still be free.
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
        if (at(p) == -1 || !ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && ascii_digit(static_cast<char>(at(p)))) {
          int d = at(p) - '0';
          // -1 means that no digit has been read yet. A part that is already 0 takes no further
          // digit, which refuses leading zeros such as "01".
          if (v4 == -1)
            v4 = d;
          else if (v4 == 0)
            return std::nullopt;
          else
            v4 = v4 * 10 + d;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two parts share one piece, the first in the high byte: 192 then 168 gives 0xC0, then
        // 0xC0A8. The index moves on after the second and fourth parts.
        a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the very end promises a piece that does not come.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    a[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first. For "1::2" the array holds 1,
    // 0, 2 with compress 2 and piece 3; one swap exchanges a[2] and a[7], leaving 1, six zeros and
    // 2.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

// The first longest run of two or more zero pieces becomes "::"; hexadecimal in lower case.
std::string serialise_ipv6(const std::array<uint16_t, 8>& a) {
  // Starting at length 1 means that a lone zero piece is never shortened, and the strict
  // comparison below keeps the first of equally long runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<size_t>(j)] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  static const char digits[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    uint16_t v = a[static_cast<size_t>(i)];
    if (ignore0 && v == 0) continue;
    ignore0 = false;
    if (i == best) {
      // After an earlier piece its own colon is already written, so one more completes the "::".
      // Pieces 1, six zeros, 2 give "1:", ":" and "2"; eight zeros give just "::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string h;
    // The body runs once even for zero, so a zero piece outside the chosen run is written as "0".
    do {
      h.insert(h.begin(), digits[v & 15]);
      v = static_cast<uint16_t>(v >> 4);
    } while (v);
    out += h;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- IPv4

// One part: decimal, octal after a leading 0, hexadecimal after "0x". Values saturate above 2^32
// so that every range check still refuses them.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t radix = 10;
  // A bare "0x" leaves no digits and counts as 0. A lone "0" is too short for either prefix and is
  // read as decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : s) {
    int d = hex_digit_value(c);
    if (d < 0 || static_cast<uint64_t>(d) >= radix) return std::nullopt;
    // The cap also keeps the product within 64 bits: at most 2^40 * 16 + 15 is computed before it
    // is cut back.
    v = std::min<uint64_t>(v * radix + static_cast<uint64_t>(d), uint64_t{1} << 40);
  }
  return v;
}

// Gives at least one part, an empty one for empty text, so callers may use back() at once.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == s.npos ? s.npos : dot - start));
    if (dot == s.npos) return parts;
    start = dot + 1;
  }
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Tested apart from ipv4_number, which refuses "08" for its octal digit. Such a host still
  // counts as numeric, so parse_ipv4 then refuses it and it does not pass as a domain name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  if (numbers.back() >= uint64_t{1} << (8 * (5 - numbers.size()))) return std::nullopt;
  uint64_t v = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// ---- hosts

bool forbidden_host(unsigned char c) {
  return c == 0 || std::string_view("\t\n\r #/:<>?@[\\]^|").find(static_cast<char>(c)) !=
                       std::string_view::npos;
}
bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// UTS #46 ToASCII with CheckHyphens and VerifyDnsLength off, CheckBidi and CheckJoiners on,
// non-transitional processing and without the STD3 rules.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // Opened once and kept for the life of the process. If opening fails, the null stays and every
  // domain is refused.
  static UIDNA* const idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* u =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &err);
    return U_SUCCESS(err) ? u : nullptr;
  }();
  // ICU takes lengths as int32_t, so longer input must stop before the casts below.
  if (!idna || domain.size() > 0x7FFFFFF) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UErrorCode err = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                     out.data(), static_cast<int32_t>(out.size()), &info, &err);
  // ICU reports the length it needed in n, so one retry with that size is enough. err has to be
  // reset first, because ICU functions do nothing when handed a failure code.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n) + 1, '\0');
    err = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &err);
  }
  if (U_FAILURE(err)) return std::nullopt;
  // ICU reports these errors regardless of the options, so they are masked here to turn the hyphen
  // and length checks off. Any other error refuses the domain.
  const uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                           UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                           UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  if (info.errors & ~ignored) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  // Empty labels are tolerated above, so a name whose characters all map to nothing has to be
  // caught here.
  if (out.empty()) return std::nullopt;
  // Checked after the mapping, since that can turn a full-width character into an ASCII delimiter
  // such as "/".
  for (char c : out)
    if (forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  return out;
}

// The host of a scheme that is not special: no lower-casing, decoding or IPv4 reading. Empty input
// gives an empty host, not a failure.
std::optional<std::string> parse_opaque_host(std::string_view in) {
  for (char c : in)
    if (forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
  std::string out;
  encode_into(out, in, EncodeSet::C0);
  return out;
}

// ---- paths

bool drive_letter(std::string_view s) {
  return s.size() == 2 && ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalized_drive_letter(std::string_view s) { return drive_letter(s) && s[1] == ':'; }
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !drive_letter(s.substr(0, 2))) return false;
  // The letter must be a whole segment: "C|/x" counts and "C|x" does not.
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Lowers only a, so b must already be in lower case.
bool lower_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != b[i]) return false;
  return true;
}
bool single_dot(std::string_view s) { return s == "." || lower_equals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || lower_equals(s, ".%2e") || lower_equals(s, "%2e.") ||
         lower_equals(s, "%2e%2e");
}

// Removes the last segment, but never a drive letter that is the whole path of a file URL: ".." at
// "/C:/" stays on that drive. An empty path is left as it is.
void shorten_path(WebUrl& url) {
  if (url.scheme == "file" && url.path.size() == 1 && normalized_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment
};

}  // namespace

bool WebUrl::special() const { return special_scheme(scheme); }

// Depends on the stored parts being encoded already. Present but empty parts are still written: an
// empty query gives a bare "?".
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
  if (opaque_path) {
    if (!path.empty()) out += path.front();
  } else {
    // Without a host, a path that starts with an empty segment would be written "//x" and read
    // back as a host. The "/." avoids that: segments "" and "x" give "/.//x".
    if (!host && path.size() > 1 && path.front().empty()) out += "/.";
    for (const std::string& seg : path) out += "/" + seg;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<std::array<uint16_t, 8>> web_ipv6_address(std::string_view bracketed) {
  if (bracketed.size() < 2 || bracketed.front() != '[' || bracketed.back() != ']')
    return std::nullopt;
  return ipv6_pieces(bracketed.substr(1, bracketed.size() - 2));
}

std::optional<std::string> parse_web_host(std::string_view input, bool opaque) {
  // The bracket test comes before the opaque one, so IPv6 hosts are read alike for every scheme.
  if (!input.empty() && input.front() == '[') {
    auto a = web_ipv6_address(input);
    if (!a) return std::nullopt;
    return serialise_ipv6(*a);
  }
  if (opaque) return parse_opaque_host(input);
  if (input.empty()) return std::nullopt;
  // The order matters: escapes are decoded first, bad UTF-8 is then replaced, and only the ASCII
  // result is tested for a number. Digits written as escapes or in full width are therefore read
  // as IPv4 too.
  auto ascii = domain_to_ascii(encoding::utf8_lossy(base::percent_decode(input)));
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

std::optional<WebUrl> parse_web_url(std::string_view raw, const WebUrl* base) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
  size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string text;
  text.reserve(e - b);
  for (char c : raw.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  // Makes the text valid UTF-8 before anything is encoded. The view taken next points into text,
  // so text must not change from here on.
  text = encoding::utf8_lossy(text);
  const std::string_view in = text;
  const size_t n = in.size();

  WebUrl url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  auto special = [&] { return special_scheme(url.scheme); };
  auto remaining_starts = [&](size_t p, char c) { return p + 1 < n && in[p + 1] == c; };

  // `p` may step back past the start by one ("start over"), so it runs as a signed index.
  for (std::ptrdiff_t p = 0;; ++p) {
    const bool eof = p >= static_cast<std::ptrdiff_t>(n);
    const char c = eof || p < 0 ? '\0' : in[static_cast<size_t>(p)];
    const size_t at = static_cast<size_t>(std::max<std::ptrdiff_t>(p, 0));
    switch (state) {
      case State::SchemeStart:
        if (!eof && ascii_alpha(c)) {
          buffer += ascii_lower(c);
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;
      case State::Scheme:
        if (!eof && (ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += ascii_lower(c);
        } else if (!eof && c == ':') {
          // The scheme has to be in place first, because special() reads url.scheme.
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (special() && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts(at, '/')) {
            state = State::PathOrAuthority;
            // Skips the slash just seen ahead, so PathOrAuthority looks at the character after it.
            ++p;
          } else {
            url.opaque_path = true;
            url.path.assign(1, std::string());
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // What was gathered is no scheme after all, as with "a/b", so reading starts over; the
          // loop's increment brings p to 0.
          p = -1;
        }
        break;
      case State::NoScheme:
        // A base with an opaque path has no segments to resolve against, so it accepts nothing but
        // a fragment.
        if (!base || (base->opaque_path && (eof || c != '#'))) return std::nullopt;
        if (base->opaque_path) {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.path = base->path;
          url.query = base->query;
          url.fragment.emplace();
          state = State::Fragment;
        } else {
          state = base->scheme != "file" ? State::Relative : State::File;
          --p;
        }
        break;
      case State::SpecialRelativeOrAuthority:
        // With a base of the same scheme, "http:x" is a relative reference; only two slashes start
        // a new authority.
        if (!eof && c == '/' && remaining_starts(at, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (!eof && c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Relative:
        // Set before the next line asks special(). base is not null here, as each way into this
        // state has tested it.
        url.scheme = base->scheme;
        if (!eof && (c == '/' || (special() && c == '\\'))) {
          state = State::RelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (!eof && c == '?') {
            url.query.emplace();
            state = State::Query;
          } else if (!eof && c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          } else if (!eof) {
            // A relative path replaces the base's query and last segment: "c" against "/a/b" gives
            // "/a/c". With nothing left to read, both are kept and only the base's fragment is
            // absent.
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;
      case State::RelativeSlash:
        if (special() && !eof && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (!eof && c == '/') {
          state = State::Authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;
      // Missing slashes are tolerated for special schemes: whether or not two follow, the next
      // state skips every slash and backslash before the authority.
      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (!eof && c == '/' && remaining_starts(at, '/'))
          ++p;
        else
          --p;
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (eof || (c != '/' && c != '\\')) {
          state = State::Authority;
          --p;
        }
        break;
      case State::Authority:
        if (!eof && c == '@') {
          // The "@" met earlier turns out to belong to the credentials, so it goes back in
          // encoded: "a@b@h" gives the user name "a%40b" and the host "h".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            // The first colon splits name from password. Later ones are data and are encoded as
            // "%3A". The flag outlives the buffer, so text after a further "@" still goes to the
            // password.
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_into(password_token_seen ? url.password : url.username, std::string_view(&ch, 1),
                        EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // Credentials must be followed by a host.
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // Goes back to just before the first byte after the last "@", so that Host reads those
          // bytes again. With "h/" and p on the slash, p drops by 2 and the increment puts it on
          // "h". This needs buffer to hold raw bytes, one for each step of p.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += c;
        }
        break;
      case State::Host:
        // Colons within brackets belong to an IPv6 address and do not start a port.
        if (!eof && c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto h = parse_web_host(buffer, !special());
          if (!h) return std::nullopt;
          url.host = std::move(*h);
          buffer.clear();
          state = State::Port;
        } else if (eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          // An empty host is refused for special schemes; for others parse_web_host returns an
          // empty string, which is stored as a host.
          if (special() && buffer.empty()) return std::nullopt;
          auto h = parse_web_host(buffer, !special());
          if (!h) return std::nullopt;
          url.host = std::move(*h);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;
      case State::Port:
        if (!eof && ascii_digit(c)) {
          buffer += c;
        } else if (eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // No digits after the colon is allowed and leaves the port unset.
          if (!buffer.empty()) {
            uint32_t v = 0;
            for (char d : buffer) {
              v = v * 10 + static_cast<uint32_t>(d - '0');
              // Tested at every digit, so v stays far from overflow however many digits follow.
              if (v > 65535) return std::nullopt;
            }
            // Dropping the scheme's own port makes addresses with and without it serialise alike.
            if (default_port(url.scheme) == std::optional<uint16_t>(static_cast<uint16_t>(v)))
              url.port.reset();
            else
              url.port = static_cast<uint16_t>(v);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;
      case State::File:
        url.scheme = "file";
        // An empty host, not an absent one, so that href writes the "//" of a file URL.
        url.host = "";
        if (!eof && (c == '/' || c == '\\')) {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (!eof && c == '?') {
            url.query.emplace();
            state = State::Query;
          } else if (!eof && c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          } else if (!eof) {
            url.query.reset();
            // A drive letter in the reference replaces the base's whole path: "D|/x" against
            // "/C:/a/b" gives "/D:/x", while plain "x" gives "/C:/a/x".
            if (!starts_with_drive_letter(in.substr(at)))
              shorten_path(url);
            else
              url.path.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (!eof && (c == '/' || c == '\\')) {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            // A path from the root stays on the base's drive unless it names one itself: "/x"
            // against "/C:/a" gives "/C:/x".
            if (!starts_with_drive_letter(in.substr(std::min(at, n))) && !base->path.empty() &&
                normalized_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          // What looked like a host is a drive letter. buffer is left filled on purpose, and Path
          // finds it there when it reads the delimiter again.
          if (drive_letter(buffer)) {
            state = State::Path;  // the buffer is the path's first segment
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto h = parse_web_host(buffer, false);
            if (!h) return std::nullopt;
            // The host parser has already lowered the name, so one comparison covers every
            // spelling.
            url.host = *h == "localhost" ? std::string() : std::move(*h);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += c;
        }
        break;
      case State::PathStart:
        // Special URLs go on to Path even at the end of the text, which pushes an empty segment
        // and so gives the path "/". Others may end here with no path at all.
        if (special()) {
          state = State::Path;
          if (eof || (c != '/' && c != '\\')) --p;
        } else if (!eof && c == '?') {
          url.query.emplace();
          state = State::Query;
        } else if (!eof && c == '#') {
          url.fragment.emplace();
          state = State::Fragment;
        } else if (!eof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path: {
        const bool slash = !eof && (c == '/' || (special() && c == '\\'));
        if (eof || slash || c == '?' || c == '#') {
          // A dot segment at the end still leaves a trailing slash, through the empty segment:
          // "/a/b/.." gives "/a/", while "/a/../c" gives "/c".
          if (double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            // Only the first segment of a file path can be a drive letter; "C|" is stored as "C:",
            // the form that shorten_path and the File states look for.
            if (url.scheme == "file" && url.path.empty() && drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(std::move(buffer));
          }
          // Also puts buffer back into a known state after the move above.
          buffer.clear();
          if (!eof && c == '?') {
            url.query.emplace();
            state = State::Query;
          } else if (!eof && c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          }
        } else {
          encode_into(buffer, std::string_view(&c, 1), EncodeSet::Path);
        }
        break;
      }
      case State::OpaquePath:
        if (!eof && c == '?') {
          url.query.emplace();
          state = State::Query;
        } else if (!eof && c == '#') {
          url.fragment.emplace();
          state = State::Fragment;
        } else if (!eof && c == ' ') {
          // A space before the query or fragment is encoded, so that it survives serialisation.
          const bool before = at + 1 < n && (in[at + 1] == '?' || in[at + 1] == '#');
          url.path[0] += before ? "%20" : " ";
        } else if (!eof) {
          encode_into(url.path[0], std::string_view(&c, 1), EncodeSet::C0);
        }
        break;
      case State::Query:
        if (eof || c == '#') {
          // Encoded only once the query is complete; a special scheme also encodes the apostrophe.
          // Each state that leads here has created url.query, so the dereference holds.
          encode_into(*url.query, buffer, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (!eof) {
            url.fragment.emplace();
            state = State::Fragment;
          }
        } else {
          buffer += c;
        }
        break;
      case State::Fragment:
        if (!eof) encode_into(*url.fragment, std::string_view(&c, 1), EncodeSet::Fragment);
        break;
    }
    // Tested after the switch, so a state that steps p back at the end of the text has the end
    // handled again by the next state. That is how Host passes through PathStart to Path, which
    // stores the last segment.
    if (p >= static_cast<std::ptrdiff_t>(n)) break;
  }
  return url;
}

}  // namespace folaria::url
