#pragma once
// Command arguments read through the strict record reader: records with their array forms,
// 64-bit integers that refuse fractions and signs, lists whose one bad element refuses all.
#include <fmt/core.h>

#include <string_view>

#include "app/core/command_args.h"
#include "app/core/record_reader.h"

namespace orvanta {

// A required argument decoded by `read`; faults as "invalid args `{key}` for command `{cmd}`: ...".
template <class T>
Result<T> record_arg(const CommandArgs& args, std::string_view key,
                     bool (*read)(RecordReader&, T&)) {
  auto v = args.required<Json>(key);
  if (!v) return Err(v.take_error());
  auto r = decode_value(*v, read);
  if (!r)
    return Err(
        fmt::format("invalid args `{}` for command `{}`: {}", key, args.command(), r.error()));
  return r;
}

inline bool read_u64_value(RecordReader& r, std::uint64_t& out) {
  auto v = r.read_u64();
  if (!v) return false;
  out = *v;
  return true;
}

}  // namespace orvanta
