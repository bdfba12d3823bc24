#pragma once
// JSON string escapes, once for the app's answers and the engine's text records.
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

}  // namespace folaria::base
