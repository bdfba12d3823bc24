#pragma once
// Base64 (RFC 4648): the standard alphabet ("+" and "/", padded with "=") and the URL-safe one
// ("-" and "_"), one codec for the engine and the app.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folaria::encoding {

// Appends the encoding of bytes to out, which is grown once (a data URL of a large file is
// written in place).
void base64_encode_append(std::string& out, std::string_view bytes, bool url_safe = false,
                          bool pad = true);
std::string base64_encode(std::span<const uint8_t> data);

// Why strict standard base64 (padding required, no white space, no stray bits in the last
// symbol) was refused. Symbol: the first byte outside the alphabet (or "=" at offset, where the
// padding starts, when something else follows it); LastSymbol: the last symbol before the
// padding has stray bits; Length: one symbol too many at offset, where the padding starts or
// the text ends; Padding: too much or too little of it.
struct Base64Fault {
  enum class Kind : uint8_t { None, Symbol, LastSymbol, Length, Padding } kind = Kind::None;
  size_t offset = 0;
  uint8_t symbol = 0;
  bool ok() const { return kind == Kind::None; }
};
// Appends the decoded bytes to out; on a fault, out holds no more than it did.
Base64Fault base64_decode_append(std::string_view text, std::string& out);
// None on any fault.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace folaria::encoding
