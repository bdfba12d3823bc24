#pragma once
// The PDF character classes, once for the engine: white space, delimiters and regular
// characters. Where a model reads a byte otherwise (NUL as data, '#' ending a token), its parser
// says so in a line of its own over these.
#include <array>
#include <cstdint>
#include <string_view>

namespace folaria::codec {

enum class PdfCharClass : uint8_t { Regular, White, Delimiter };

inline constexpr std::array<PdfCharClass, 256> kPdfCharClasses = [] {
  std::array<PdfCharClass, 256> t{};
  for (uint8_t c : {0x00, 0x09, 0x0A, 0x0C, 0x0D, 0x20}) t[c] = PdfCharClass::White;
  for (char c : std::string_view("()<>[]{}/%"))
    t[static_cast<uint8_t>(c)] = PdfCharClass::Delimiter;
  return t;
}();

constexpr bool pdf_is_white(uint8_t c) { return kPdfCharClasses[c] == PdfCharClass::White; }
constexpr bool pdf_is_delimiter(uint8_t c) { return kPdfCharClasses[c] == PdfCharClass::Delimiter; }
constexpr bool pdf_is_regular(uint8_t c) { return kPdfCharClasses[c] == PdfCharClass::Regular; }

}  // namespace folaria::codec
