// ovpdf cmap NAME HEXCODE: the CID and Unicode text of one code in a predefined CMap.
#include <cstdio>
#include <string>
#include <string_view>

#include "pdf/base/encoding/utf8.h"
#include "pdf/base/hex.h"
#include "pdf/syntax/cmap/cmap.h"
#include "tools/ovpdf/subcommand.h"

namespace {

void print_utf8(char32_t c) {
  std::string s;
  folaria::encoding::utf8_append(s, c);
  std::fputs(s.c_str(), stdout);
}

int cmd_cmap(std::span<char* const> args) {
  using namespace folaria::syntax;
  if (args.size() != 2) return ovpdf::usage_error("usage: ovpdf cmap NAME HEXCODE");
  const std::string_view name = args[0];
  std::string_view hex = args[1];
  // The prefix goes only when something follows it: 0x8140 becomes 8140, while a bare 0x stays
  // whole and fails at its x in the digit loop.
  if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.remove_prefix(2);
  // Digits come in pairs, one pair to a byte, and eight of them are the most that the 32-bit code
  // below can hold.
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 8)
    return ovpdf::usage_error("the code must be 1 to 4 bytes of hexadecimal digits");
  uint32_t code = 0;
  for (char c : hex) {
    const int v = folaria::base::hex_digit_value(c);
    if (v < 0) return ovpdf::usage_error("the code must be 1 to 4 bytes of hexadecimal digits");
    // Each digit moves the earlier ones up by four bits: 8140 runs through 0x8, 0x81 and 0x814 to
    // 0x8140.
    code = (code << 4) | static_cast<uint32_t>(v);
  }
  // The width comes from the digits as typed, so leading zeros matter: 20 and 0020 both give code
  // 0x20, but with widths 1 and 2, and the CID lookup is given the width too.
  const uint8_t width = static_cast<uint8_t>(hex.size() / 2);
  const std::span<const uint8_t> nb(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  // Testing the name before loading keeps an unknown name apart from a predefined CMap that fails
  // to load; each has its own message.
  if (cmap_predefined_lookup(nb).index == kPredefinedOther)
    return ovpdf::fail("not a predefined CMap: " + std::string(name));
  const auto m = cmap_load_predefined(nb);
  if (!m) return ovpdf::fail("cannot load CMap " + std::string(name));
  const auto cid = cmap_lookup_cid(*m, code, width);
  if (cid)
    std::printf("CID %u\n", *cid);
  else
    std::printf("CID none\n");
  // The result holds one scalar, a string of them, or something else; the first two are brought
  // into text, and whatever else it holds leaves text empty and prints as none. A code with no CID
  // still gets this far.
  const CmapUnicode u = cmap_lookup_unicode(*m, code, true);
  std::u32string text;
  if (const char32_t* c = std::get_if<char32_t>(&u)) text = std::u32string(1, *c);
  if (const auto* t = std::get_if<std::u32string>(&u)) text = *t;
  if (text.empty()) {
    std::printf("Unicode none\n");
  } else {
    std::printf("Unicode");
    for (char32_t c : text) std::printf(" U+%04X", static_cast<unsigned>(c));
    std::printf(" \"");
    for (char32_t c : text) print_utf8(c);
    std::printf("\"\n");
  }
  return 0;
}

}  // namespace

OVPDF_SUBCOMMAND("cmap", "cmap NAME HEXCODE", cmd_cmap);
