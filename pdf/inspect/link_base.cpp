/*
 * Completes a relative link against a document's base URI, or returns nothing when either is
 * refused. Both strings are trimmed and pass plain text checks before any parsing. The URL parser
 * then reads the base, and after that the link relative to it. The answer is written out from the
 * parsed result, not joined from the two strings.
 */
#include "pdf/inspect/link_base.h"

#include "pdf/base/url/url.h"
#include "pdf/inspect/text.h"

namespace folaria::inspect {
namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Controls (C0 and C1) and the non-ASCII white space characters.
bool has_forbidden_character(std::string_view s) {
  // Decodes UTF-8 by lead byte so that code points are compared, not bytes: C2 85 gives (0x02 <<
  // 6) | 0x05 = 0x85, a C1 control.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of s is read as one byte, which keeps s[i + k] in range.
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
    if (cp > 0x7F && is_unicode_white_space(cp)) return true;
    i += len;
  }
  return false;
}

}  // namespace

std::optional<std::string> resolve_link_against_base(const std::optional<std::string>& base_in,
                                                     std::string_view link_in) {
  if (!base_in) return std::nullopt;
  std::string base = trim_white_space(*base_in);
  std::string link = trim_white_space(link_in);
  if (link.empty() || base.size() > 8192) return std::nullopt;
  // A link like mailto:x is refused here, while a/b:c goes on because a slash cannot be part of a
  // scheme.
  if (size_t colon = link.find(':');
      colon != std::string::npos && colon > 0 && ascii_alpha(link[0])) {
    bool scheme = true;
    for (size_t i = 0; i < colon; ++i)
      scheme = scheme && (ascii_alpha(link[i]) || ascii_digit(link[i]) || link[i] == '+' ||
                          link[i] == '-' || link[i] == '.');
    if (scheme) return std::nullopt;
  }
  size_t sep = base.find("://");
  if (sep == std::string::npos) return std::nullopt;
  if (sep + 3 < base.size() && (base[sep + 3] == '/' || base[sep + 3] == '\\')) return std::nullopt;
  if (has_forbidden_character(link) || has_forbidden_character(base)) return std::nullopt;
  auto b = url::parse_web_url(base);
  if (!b || (b->scheme != "http" && b->scheme != "https") || !b->host) return std::nullopt;
  auto r = url::parse_web_url(link, &*b);
  if (!r || r->scheme != b->scheme || !r->host) return std::nullopt;
  return r->href();
}

}  // namespace folaria::inspect
