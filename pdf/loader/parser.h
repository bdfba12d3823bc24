#pragma once
// PDF object syntax into loader values. Every recogniser takes the input by reference: on success
// it advances past what it recognised, on failure it leaves the input where it was.
#include <cstdint>
#include <optional>
#include <string_view>

#include "pdf/codec/char_class.h"
#include "pdf/loader/object.h"

namespace folaria::loader {

// Shared by one whole parse: `remaining` counts down per completed value; `hard` is set when the
// depth or the count ran out, which stops every enclosing recogniser.
struct LoaderParseLimits {
  uint64_t remaining = 4194303;
  uint32_t depth = 100;
  bool hard = false;
};

inline bool loader_is_white(uint8_t c) { return codec::pdf_is_white(c); }
// The loader ends a token at white space and at '#' too.
inline bool loader_is_delimiter(uint8_t c) { return c == '#' || !codec::pdf_is_regular(c); }

std::optional<std::string_view> loader_parse_eol(std::string_view& in);
bool loader_parse_comment(std::string_view& in);
// Never fails (it may consume nothing).
void loader_parse_space(std::string_view& in);
std::optional<int64_t> loader_parse_integer(std::string_view& in);
std::optional<float> loader_parse_real(std::string_view& in);
std::optional<uint32_t> loader_parse_unsigned(std::string_view& in);
std::optional<LoaderObjectId> loader_parse_object_id(std::string_view& in);
std::optional<std::string> loader_parse_name(std::string_view& in);
std::optional<std::string> loader_parse_literal_string(std::string_view& in);
std::optional<std::string> loader_parse_hex_string(std::string_view& in);
std::optional<LoaderArray> loader_parse_array(std::string_view& in, LoaderParseLimits& limits,
                                              uint32_t depth);
std::optional<LoaderDictionary> loader_parse_dictionary(std::string_view& in,
                                                        LoaderParseLimits& limits, uint32_t depth);
std::optional<LoaderDictionary> loader_parse_dictionary(std::string_view& in,
                                                        LoaderParseLimits& limits);
std::optional<LoaderObject> loader_parse_direct_object(std::string_view& in,
                                                       LoaderParseLimits& limits, uint32_t depth);
std::optional<LoaderObject> loader_parse_object(std::string_view& in, LoaderParseLimits& limits,
                                                uint32_t depth);
// From the top, with the depth of `limits`.
std::optional<LoaderObject> loader_parse_object(std::string_view& in, LoaderParseLimits& limits);

inline bool loader_starts_with(std::string_view in, std::string_view p) {
  return in.substr(0, p.size()) == p;
}
inline bool loader_take(std::string_view& in, std::string_view p) {
  if (!loader_starts_with(in, p)) return false;
  in.remove_prefix(p.size());
  return true;
}

}  // namespace folaria::loader
