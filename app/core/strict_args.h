/*
 * Reads whole-number arguments out of a command's JSON payload as std::int64_t, with a range check
 * before the value reaches the caller. required_int does the work: it takes the raw JSON value,
 * tests its stored kind, then its range, and words the refusal with json_kind_text. optional_int
 * first settles the absent and null cases and hands the rest to required_int, and the u32 readers
 * fix the bounds. required_i64 takes another path and leaves the check to CommandArgs.
 */
#pragma once
// Integer arguments read strictly: a fraction, a string or a value out of range is refused
// with the command layer's text instead of being converted.
#include <fmt/core.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/command_args.h"

namespace orvanta {

// Names the kind of a JSON value for a refusal. Scalars carry their dumped text, so 2.5 gives
// "floating point `2.5`" and the string 5 keeps its quotes, while arrays and objects are named by
// kind alone to keep the message short. Floats are tested first because the last line takes
// whatever number is left to be an integer.
inline std::string json_kind_text(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.dump());
  if (v.is_number_float()) return fmt::format("floating point `{}`", v.dump());
  if (v.is_string()) return fmt::format("string {}", v.dump());
  if (v.is_array()) return "sequence";
  if (v.is_object()) return "map";
  return fmt::format("integer `{}`", v.dump());
}

// Reads a required integer in [lo, hi]; `expected` names the type in the refusal ("i64", "u32").
inline Result<std::int64_t> required_int(const CommandArgs& args, std::string_view key,
                                         std::int64_t lo, std::int64_t hi,
                                         std::string_view expected) {
  auto v = args.required<Json>(key);
  if (!v) return Err(v.take_error());
  auto refuse = [&](std::string reason) {
    return Err(fmt::format("invalid args `{}` for command `{}`: {}", key, args.command(), reason));
  };
  // The stored kind decides, not the numeric value: 3.0 is held as a float and is refused although
  // it is whole.
  if (!v->is_number_integer())
    return refuse(fmt::format("invalid type: {}, expected {}", json_kind_text(*v), expected));
  // The parser holds non-negative integers as unsigned, so they are compared as uint64 before the
  // cast. For u32, 4294967296 is refused here, and 9223372036854775808 is refused instead of
  // wrapping to a negative number.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi))
      return refuse(fmt::format("invalid value: integer `{}`, expected {}", u, expected));
    return static_cast<std::int64_t>(u);
  }
  auto i = v->get<std::int64_t>();
  if (i < lo || i > hi)
    return refuse(fmt::format("invalid value: integer `{}`, expected {}", i, expected));
  return i;
}

// The same for an optional integer: absent or null is not given.
inline Result<std::optional<std::int64_t>> optional_int(const CommandArgs& args,
                                                        std::string_view key, std::int64_t lo,
                                                        std::int64_t hi,
                                                        std::string_view expected) {
  // The payload is examined before required_int is called, because that function treats a missing
  // key as an error. A payload that is JSON but not an object has no keys, so it counts as not
  // given.
  const Json* payload = args.json();
  if (payload && payload->is_object()) {
    auto it = payload->find(key);
    if (it == payload->end() || it->is_null()) return std::optional<std::int64_t>{};
  } else if (payload) {
    return std::optional<std::int64_t>{};
  }
  auto v = required_int(args, key, lo, hi, expected);
  if (!v) return Err(v.take_error());
  return std::optional<std::int64_t>(*v);
}

inline Result<std::int64_t> required_i64(const CommandArgs& args, std::string_view key) {
  return args.required<std::int64_t>(key);
}
inline Result<std::int64_t> required_u32(const CommandArgs& args, std::string_view key) {
  return required_int(args, key, 0, 4294967295LL, "u32");
}

inline Result<std::optional<std::int64_t>> optional_u32(const CommandArgs& args,
                                                        std::string_view key) {
  return optional_int(args, key, 0, 4294967295LL, "u32");
}

}  // namespace orvanta
