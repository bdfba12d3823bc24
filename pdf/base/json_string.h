#pragma once
// JSON string escapes and their reading, once for the app's answers and records and the engine's
// text records.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace folaria::base {

struct JsonEscapes {
  // Every character past ASCII (and DEL) as the six-byte escape of its UTF-16 units, in lower-case
  // hex; the text must then be valid UTF-8. Otherwise those bytes are written as they are.
  bool ascii = false;
  // Quotes, backslashes and control bytes escaped (the contents of a string); off, only what
  // `ascii` asks for is (a whole JSON text written ASCII only).
  bool in_string = true;
  // Backspace and form feed as \b and \f; off, as \u0008 and \u000c. Newline, return and tab are
  // always \n, \r and \t, other control bytes \u00XX.
  bool short_controls = true;
};

// Appends s with the escapes asked for, its runs of plain bytes at once.
void json_escape_append(std::string& out, std::string_view s, const JsonEscapes& how = {});
// s as a JSON string literal, quotes included.
std::string json_quote(std::string_view s, const JsonEscapes& how = {});

// Why a string literal was refused; each reader words these its own way.
enum class JsonStringFault : uint8_t {
  None,
  Eof,               // the text ended inside the literal
  ControlCharacter,  // a raw byte below 0x20
  BadEscape,         // an unknown escape, or a \u escape with a non-hex digit
  LoneSurrogate,     // a low surrogate alone, or a high one whose \u escape after it is no low one
  UnpairedHigh,      // a high surrogate with no \u escape after it
  InvalidUtf8,       // raw bytes that start no UTF-8 sequence (when the reading checks them)
};

struct JsonUnescapes {
  // Raw bytes past ASCII must be valid UTF-8; off, they are taken as they are.
  bool check_utf8 = true;
};

struct JsonStringRead {
  JsonStringFault fault = JsonStringFault::None;
  // Past the closing quote; on a fault, past the bytes that showed it (at most text.size()), so
  // a reader that keeps a cursor reports the place it would have met the fault itself.
  size_t end = 0;
  bool ok() const { return fault == JsonStringFault::None; }
};

// Reads the string literal whose opening quote is text[pos] and appends its value to out (valid
// UTF-8 when the raw bytes are checked); on a fault, out holds what was read before it.
JsonStringRead json_unescape_append(std::string_view text, size_t pos, std::string& out,
                                    const JsonUnescapes& how = {});

}  // namespace folaria::base
