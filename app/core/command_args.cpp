/*
 * Supplies the non-template half of argument decoding: the scalar readers that the list and map
 * templates call for their elements, and the error texts that required, optional and convert build
 * on.
 */
#include "app/core/command_args.h"

#include <fmt/core.h>

namespace orvanta {

namespace arg_readers {
namespace {
// An empty optional means that the read failed: out stays untouched, and the false result makes an
// enclosing list or map stop before it stores the element.
template <class T>
bool take(std::optional<T> v, T& out) {
  if (!v) return false;
  out = std::move(*v);
  return true;
}
}  // namespace

bool read_arg(RecordReader& r, std::string& out) { return take(r.read_string(), out); }
bool read_arg(RecordReader& r, bool& out) { return take(r.read_bool(), out); }
bool read_arg(RecordReader& r, double& out) { return take(r.read_f64(), out); }
bool read_arg(RecordReader& r, std::int64_t& out) { return take(r.read_i64(), out); }
bool read_arg(RecordReader& r, std::uint64_t& out) { return take(r.read_u64(), out); }
bool read_arg(RecordReader& r, Json& out) { return take(r.read_value(), out); }
}  // namespace arg_readers

CommandArgs::CommandArgs(std::string command, std::shared_ptr<const Json> json, Bytes bytes,
                         std::shared_ptr<AppHandle> app, std::string webview_label,
                         TaskContext task)
    : command_(std::move(command)),
      json_(std::move(json)),
      bytes_(std::move(bytes)),
      app_(std::move(app)),
      label_(std::move(webview_label)),
      task_(task) {}

// The reason may itself name the command and key, so a missing key reads "invalid args `k` for
// command `cmd`: command cmd missing required key k".
std::string CommandArgs::wrap(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}
std::string CommandArgs::bytes_text(std::string_view key) const {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command_, key);
}
// Also the answer when the payload is JSON but not an object.
std::string CommandArgs::missing_text(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command_, key);
}

}  // namespace orvanta
