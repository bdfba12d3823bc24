// Simple-font encodings and widths.
#include "pdf/interpret/encoding.h"

#include <cmath>
#include <string>

#include "pdf/interpret/glyph.h"
#include "pdf/syntax/xref.h"

namespace folaria::interpret {

using namespace folaria::syntax;

// Code 0 is .notdef for each kind, BuiltIn included, and is answered before a table is read. The
// check against 255 must precede the switch, because the code indexes 256-entry tables directly.
std::optional<std::string_view> standard_encoding_glyph_name(EncodingKind kind, uint32_t code) {
  if (code == 0) return ".notdef";
  if (code > 255) return std::nullopt;
  const char* n = nullptr;
  switch (kind) {
    case EncodingKind::Standard:
      n = tables::kStandardEncoding[code];
      break;
    case EncodingKind::MacExpert:
      n = tables::kMacExpertEncoding[code];
      break;
    case EncodingKind::MacRoman:
      n = tables::kMacRomanEncoding[code];
      // The extras fill gaps and do not override: a code named in both tables keeps its MacRoman
      // name.
      if (!n) n = tables::kMacExtras[code];
      break;
    case EncodingKind::WinAnsi:
      n = tables::kWinAnsiEncoding[code];
      // Unassigned high codes read as bullet, for example 127, while 31 stays without a name.
      if (!n && code > 40) n = "bullet";
      break;
    case EncodingKind::BuiltIn:
      break;
  }
  if (!n) return std::nullopt;
  return std::string_view(n);
}

// A missing dictionary, a missing key and an unknown name all end as BuiltIn, so callers need no
// error path.
EncodingKind encoding_kind_from_name(const PdfDict* dict, std::string_view key) {
  if (!dict) return EncodingKind::BuiltIn;
  const auto n = pdf_dict_get_name(*dict, key);
  if (!n) return EncodingKind::BuiltIn;
  const std::string_view t = n->text();
  if (t == "StandardEncoding") return EncodingKind::Standard;
  if (t == "MacRomanEncoding") return EncodingKind::MacRoman;
  if (t == "WinAnsiEncoding") return EncodingKind::WinAnsi;
  if (t == "MacExpertEncoding") return EncodingKind::MacExpert;
  return EncodingKind::BuiltIn;
}

SimpleEncoding font_read_encoding(const PdfDict* font_dict) {
  SimpleEncoding e;
  if (!font_dict) return e;
  const auto enc = pdf_dict_get_dict(*font_dict, "Encoding");
  // /Encoding is either a dictionary with /Differences or a bare name; without a dictionary the
  // name alone decides.
  if (!enc || !*enc) {
    e.kind = encoding_kind_from_name(font_dict, "Encoding");
    return e;
  }
  if (auto diffs = pdf_dict_get_array(**enc, "Differences")) {
    PdfArrayIter it(*diffs);
    // A number sets the current code and each name takes it, then moves it on: [24 /a /b 65 /A]
    // fills 24, 25 and 65. Names at codes outside 0 to 255 are dropped but still advance the
    // count.
    int64_t code = 0;
    while (auto o = it.next_object()) {
      if (const auto* num = std::get_if<PdfNumber>(&*o)) {
        code = num->as_i64();
      } else if (const auto* name = std::get_if<PdfName>(&*o)) {
        if (code >= 0 && code <= 255)
          e.differences[static_cast<uint8_t>(code)] = std::string(name->text());
        // Stops at the maximum, since incrementing past it would be signed overflow.
        if (code < INT64_MAX) ++code;
      }
    }
  }
  e.kind = encoding_kind_from_name(enc->get(), "BaseEncoding");
  return e;
}

SimpleWidths font_read_widths(const PdfDict* font_dict, const PdfDict* descriptor) {
  SimpleWidths w;
  if (descriptor) {
    if (auto mw = dict_get<ReadF32>(*descriptor, "MissingWidth")) w.missing_width = *mw;
  }
  if (!font_dict) return w;
  const auto first = pdf_dict_get_u32(*font_dict, "FirstChar");
  const auto last = pdf_dict_get_u32(*font_dict, "LastChar");
  const auto arr = pdf_dict_get_array(*font_dict, "Widths");
  if (!first || !last || !arr) return w;
  // Sized before the range check, so a reversed range such as 40 to 30 gives a table in which each
  // code has the missing width, not an absent table.
  w.widths.assign(256, std::nullopt);
  if (*first > 255 || *last < *first) return w;
  PdfArrayIter it(*arr);
  const uint32_t end = std::min<uint32_t>(*last, 255);
  for (uint32_t code = *first; code <= end; ++code) {
    auto o = it.next_object();
    if (!o) break;
    // A non-numeric entry uses up its code and leaves it empty, so later widths stay aligned.
    if (auto v = pdf_object_to_f64(*o)) w.widths[code] = static_cast<float>(*v);
  }
  return w;
}

namespace {

std::optional<uint8_t> code_in(const tables::NameList<256>& table, std::string_view name) {
  // Null entries are skipped before the comparison, which would otherwise read through a null
  // pointer. A repeated name yields its lowest code.
  for (int c = 0; c < 256; ++c)
    if (table[c] && name == table[c]) return static_cast<uint8_t>(c);
  return std::nullopt;
}

}  // namespace

std::optional<uint8_t> mac_roman_code_for_name(std::string_view name) {
  return code_in(tables::kMacRomanEncoding, name);
}
std::optional<uint8_t> mac_extras_code_for_name(std::string_view name) {
  return code_in(tables::kMacExtras, name);
}

// Names with a known Unicode meaning are exempt first; what remains is a mismatch if the code is
// below 32 or differs from the number, as with G99 at 66.
bool numbered_name_is_mismatch(std::optional<std::string_view> name, uint32_t code) {
  if (!name) return false;
  if (glyph_list_find(*name) || unicode_from_uni_name(*name)) return false;
  if (!std::holds_alternative<std::monostate>(glyph_name_to_unicode_agl(*name))) return false;
  if (!is_numbered_glyph_name(*name)) return false;
  return code < 32 || !numbered_name_matches_code(*name, code);
}

}  // namespace folaria::interpret
