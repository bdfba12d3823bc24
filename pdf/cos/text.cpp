/*
 * Turns the bytes of a PDF text string into UTF-8 and writes page numbers as letters or roman
 * numerals. The decoder tries UTF-16BE after an FE FF mark, then marked UTF-8, then unmarked bytes
 * that form valid UTF-8, and falls back to PDFDocEncoding; bad input becomes U+FFFD instead of an
 * error. The label writers return nothing when the text would exceed the smaller of the caller's
 * limit and kLabelCap.
 */
#include "pdf/cos/text.h"

#include <algorithm>

#include "pdf/base/encoding/pdfdoc.h"
#include "pdf/base/encoding/utf8.h"
#include "pdf/cos/object.h"

namespace folaria::cos {

namespace {

constexpr uint64_t kLabelCap = 1024;

// Drops U+FEFF (EF BB BF) at the very start of decoded UTF-8 text.
std::string drop_leading_bom(std::string s) {
  size_t i = 0;
  while (s.compare(i, 3, "\xEF\xBB\xBF") == 0) i += 3;
  return s.substr(i);
}

}  // namespace

std::string cos_text_string_to_utf8(std::string_view b) {
  std::string out;
  if (b.size() >= 2 && static_cast<uint8_t>(b[0]) == 0xFE && static_cast<uint8_t>(b[1]) == 0xFF) {
    // An odd last byte is dropped.
    const size_t units = (b.size() - 2) / 2;
    auto unit = [&](size_t i) {
      return static_cast<uint32_t>((static_cast<uint8_t>(b[2 + 2 * i]) << 8) |
                                   static_cast<uint8_t>(b[3 + 2 * i]));
    };
    out.reserve(units * 3);
    for (size_t i = 0; i < units; ++i) {
      uint32_t u = unit(i);
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (i + 1 < units) {
          uint32_t l = unit(i + 1);
          if (l >= 0xDC00 && l <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600; the extra ++i skips the
            // low half.
            encoding::utf8_append(out, 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00));
            ++i;
            continue;
          }
        }
        encoding::utf8_append(out, 0xFFFD);
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        encoding::utf8_append(out, 0xFFFD);
      } else {
        encoding::utf8_append(out, u);
      }
    }
    return drop_leading_bom(std::move(out));
  }
  if (b.size() >= 3 && b.substr(0, 3) == "\xEF\xBB\xBF")
    return drop_leading_bom(cos_lossy_utf8(b.substr(3)));
  const bool high = std::any_of(b.begin(), b.end(), [](char c) { return c & 0x80; });
  // Lossy decoding leaves only valid UTF-8 unchanged, so equality is the validity test. Bytes
  // below 0x80 alone go to the table instead, where 1F differs from ASCII.
  if (high && cos_lossy_utf8(b) == b) return drop_leading_bom(std::string(b));
  out.reserve(b.size() * 2);
  for (char c : b) encoding::utf8_append(out, encoding::pdfdoc_to_unicode(static_cast<uint8_t>(c)));
  return drop_leading_bom(std::move(out));
}

std::optional<std::string> page_label_letters(uint64_t n, uint64_t limit) {
  const uint64_t m = n >= 1 ? n - 1 : 0;
  // The letter repeats once more for every 26 numbers: 27 gives m = 26, count 2 and letter 'a', so
  // "aa". 0 is read as 1.
  const uint64_t count = m / 26 + 1;
  if (count > std::min(limit, kLabelCap)) return std::nullopt;
  return std::string(static_cast<size_t>(count), static_cast<char>('a' + m % 26));
}

std::optional<std::string> page_label_roman(uint64_t n, uint64_t limit) {
  static constexpr std::pair<uint64_t, std::string_view> kTable[] = {
      {1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"}, {90, "xc"}, {50, "l"},
      {40, "xl"},  {10, "x"},   {9, "ix"},  {5, "v"},    {4, "iv"},  {1, "i"}};
  const uint64_t cap = std::min(limit, kLabelCap);
  std::string out;
  for (const auto& [value, text] : kTable) {
    const uint64_t times = n / value;
    n %= value;
    for (uint64_t k = 0; k < times; ++k) {
      // Testing before each append keeps the loop short for a huge n.
      if (out.size() + text.size() > cap) return std::nullopt;
      out += text;
    }
  }
  return out;
}

}  // namespace folaria::cos
