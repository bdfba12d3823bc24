#pragma once
// Simple-font encodings and widths: the base encodings, /Differences, /FirstChar-/LastChar-
// /Widths with /MissingWidth, and the code-to-name rule of the static tables.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pdf/syntax/object.h"

namespace folaria::interpret {

enum class EncodingKind : uint8_t {
  Standard = 0,
  MacRoman = 1,
  WinAnsi = 2,
  MacExpert = 3,
  BuiltIn = 4
};

struct SimpleEncoding {
  EncodingKind kind = EncodingKind::BuiltIn;
  // Code to glyph name. Names are kept as their raw bytes, so two names that are not UTF-8
  // stay two names.
  std::unordered_map<uint8_t, std::string> differences;
  const std::string* difference(uint32_t code) const {
    if (code > 255) return nullptr;
    auto it = differences.find(static_cast<uint8_t>(code));
    return it == differences.end() ? nullptr : &it->second;
  }
};

struct SimpleWidths {
  std::vector<std::optional<float>> widths;  // empty, or 256 entries by code
  float missing_width = 0;
  // The table's rule: the entry of the code, or /MissingWidth; none without a table.
  std::optional<float> width(uint32_t code) const {
    if (widths.empty()) return std::nullopt;
    const auto& w = widths[code & 0xFF];
    return w ? *w : missing_width;
  }
};

std::optional<std::string_view> standard_encoding_glyph_name(EncodingKind kind, uint32_t code);
EncodingKind encoding_kind_from_name(const syntax::PdfDict* dict, std::string_view key);
SimpleEncoding font_read_encoding(const syntax::PdfDict* font_dict);
SimpleWidths font_read_widths(const syntax::PdfDict* font_dict, const syntax::PdfDict* descriptor);

// The inverse Mac maps (glyph name to code) of the MacRoman and Mac extras tables.
std::optional<uint8_t> mac_roman_code_for_name(std::string_view name);
std::optional<uint8_t> mac_extras_code_for_name(std::string_view name);

// Whether the name of the code breaks the numbered-name rule (see font_simple_code_to_unicode).
bool numbered_name_is_mismatch(std::optional<std::string_view> name, uint32_t code);

}  // namespace folaria::interpret
