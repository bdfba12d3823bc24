#pragma once
// A comma-separated list of numbers from the command line ("0.2,1,0"), as the interpreter's
// real list; none when any part is empty or not a number.
#include <cstdlib>
#include <optional>
#include <string>

#include "pdf/interpret/function_values.h"

namespace ovpdf {

inline std::optional<folaria::interpret::RealList> parse_reals(const std::string& text) {
  folaria::interpret::RealList out;
  size_t at = 0;
  while (true) {
    const size_t comma = text.find(',', at);
    const std::string part =
        text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    char* end = nullptr;
    const float v = std::strtof(part.c_str(), &end);
    if (part.empty() || *end) return std::nullopt;
    out.push_back(v);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

}  // namespace ovpdf
