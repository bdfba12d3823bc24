// The arguments of the shell's operations, read from their JSON object, and the text helper
// they share.
#include <nlohmann/json.hpp>

#include "app/shell/shell_internal.h"

namespace orvanta::shell {

// A value of the wrong type is treated like a missing one. The key is tested before it is read, as
// const operator[] requires.
std::optional<std::string> arg_string(const Json& args, const char* key) {
  if (args.is_object() && args.contains(key) && args[key].is_string())
    return args[key].get<std::string>();
  return std::nullopt;
}
std::optional<bool> arg_bool(const Json& args, const char* key) {
  if (args.is_object() && args.contains(key) && args[key].is_boolean())
    return args[key].get<bool>();
  return std::nullopt;
}
// Integers are accepted too: 3 comes back as 3.0.
std::optional<double> arg_number(const Json& args, const char* key) {
  if (args.is_object() && args.contains(key) && args[key].is_number())
    return args[key].get<double>();
  return std::nullopt;
}

// Changes A to Z alone, whatever the locale; UTF-8 bytes pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

// An empty string that is present is returned, not the fallback.
std::string arg_text(const Json& args, const char* key, std::string fallback) {
  return arg_string(args, key).value_or(std::move(fallback));
}

}  // namespace orvanta::shell
