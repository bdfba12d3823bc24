/*
 * Adapts the folaria::encoding codec to the app: the encoders differ only in the alphabet and
 * padding they ask for, and the decoder turns the codec's fault record into the app's error texts.
 */
#include "app/core/base64.h"

#include <fmt/core.h>

#include "pdf/base/encoding/base64.h"

namespace orvanta {

std::string base64_encode(std::string_view bytes) {
  std::string out;
  folaria::encoding::base64_encode_append(out, bytes);
  return out;
}

void base64_encode_append(std::string& out, std::string_view bytes) {
  folaria::encoding::base64_encode_append(out, bytes);
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  folaria::encoding::base64_encode_append(out, bytes, /*url_safe=*/true, /*pad=*/false);
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  using Kind = folaria::encoding::Base64Fault::Kind;
  std::string out;
  // The output is returned only for Kind::None, so bytes appended before a fault never reach the
  // caller.
  const folaria::encoding::Base64Fault f = folaria::encoding::base64_decode_append(text, out);
  switch (f.kind) {
    case Kind::None:
      return out;
    case Kind::Symbol:
      return Err(fmt::format("Invalid symbol {}, offset {}.", f.symbol, f.offset));
    case Kind::LastSymbol:
      return Err(fmt::format("Invalid last symbol {}, offset {}.", f.symbol, f.offset));
    case Kind::Length:
      return Err(fmt::format("Invalid input length: {}", f.offset));
    // Leaves the switch for the shared return below, which also gives the function a result for a
    // kind without a case.
    case Kind::Padding:
      break;
  }
  return Err("Invalid padding");
}

}  // namespace orvanta
