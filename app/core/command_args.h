#pragma once
// The decoded view of one call's payload, with the exact decoding failures the UI expects.
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/core/app_handle.h"
#include "app/core/command_result.h"
#include "app/core/expected.h"
#include "app/core/record_reader.h"
#include "app/core/task_context.h"

namespace orvanta {

// How an argument of each type is read: through the record reader, so that a mismatch is worded
// as the reader words it ("invalid type: integer `5`, expected a string") and no text of the
// JSON library reaches the UI.
namespace arg_readers {
bool read_arg(RecordReader& r, std::string& out);
bool read_arg(RecordReader& r, bool& out);
bool read_arg(RecordReader& r, double& out);
bool read_arg(RecordReader& r, std::int64_t& out);
bool read_arg(RecordReader& r, std::uint64_t& out);
bool read_arg(RecordReader& r, Json& out);  // any value
template <class T>
bool read_arg(RecordReader& r, std::vector<T>& out) {
  return read_list(r, false, [&] {
    T v{};
    if (!read_arg(r, v)) return false;
    out.push_back(std::move(v));
    return true;
  });
}
template <class T>
bool read_arg(RecordReader& r, std::map<std::string, T>& out) {
  if (r.peek() != RecordReader::Kind::Object) return r.fail_invalid_type("a map");
  if (!r.begin_object()) return false;
  std::string key;
  while (r.next_key(key)) {
    T v{};
    if (!read_arg(r, v)) return false;
    out[key] = std::move(v);
  }
  return r.ok();
}
}  // namespace arg_readers

class CommandArgs {
 public:
  // json is null for a raw-bytes payload. `task`: the task that runs the call.
  CommandArgs(std::string command, std::shared_ptr<const Json> json, Bytes bytes,
              std::shared_ptr<AppHandle> app, std::string webview_label,
              TaskContext task = kOutsideTasks);

  const std::string& command() const { return command_; }
  bool is_bytes_payload() const { return !json_; }
  const Json* json() const { return json_.get(); }
  const Bytes& bytes() const { return bytes_; }
  // The calling window's application handle (may be null in tools without a shell).
  const std::shared_ptr<AppHandle>& app() const { return app_; }
  const std::string& webview_label() const { return label_; }
  // The task that runs this call (kOutsideTasks for a call answered inside the IPC call): its
  // failures name it, and what it posts joins its flow.
  const TaskContext& task() const { return task_; }

  // A required key: missing key, bytes payload and type mismatch give the dispatcher's texts.
  template <class T>
  Result<T> required(std::string_view key) const {
    if (!json_) return Err(wrap(key, bytes_text(key)));
    if (!json_->is_object()) return Err(wrap(key, missing_text(key)));
    auto it = json_->find(key);
    if (it == json_->end()) return Err(wrap(key, missing_text(key)));
    return convert<T>(key, *it);
  }

  // An optional key: absent, null or a non-object payload leave it not given.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    if (!json_) return Err(wrap(key, bytes_text(key)));
    if (!json_->is_object()) return std::optional<T>{};
    auto it = json_->find(key);
    if (it == json_->end() || it->is_null()) return std::optional<T>{};
    auto v = convert<T>(key, *it);
    if (!v) return Err(v.take_error());
    return std::optional<T>(std::move(*v));
  }

 private:
  template <class T>
  Result<T> convert(std::string_view key, const Json& v) const {
    if constexpr (std::is_same_v<T, Json>) {
      return v;
    } else {
      bool (*read)(RecordReader&, T&) = &arg_readers::read_arg;
      auto r = decode_value(v, read);
      if (!r) return Err(wrap(key, r.error()));
      return r;
    }
  }
  std::string wrap(std::string_view key, std::string_view reason) const;
  std::string bytes_text(std::string_view key) const;
  std::string missing_text(std::string_view key) const;

  std::string command_;
  std::shared_ptr<const Json> json_;
  Bytes bytes_;
  std::shared_ptr<AppHandle> app_;
  std::string label_;
  TaskContext task_;
};

// Propagates a decoding failure as the command's answer.
#define OV_ARG(var, expr)                                                       \
  auto var##_r_ = (expr);                                                       \
  if (!var##_r_) return ::orvanta::CommandResult::error(var##_r_.take_error()); \
  auto var = std::move(*var##_r_)

using CommandBody = CommandResult (*)(const CommandArgs&);

}  // namespace orvanta

namespace orvanta {
// Each subsystem binds its command bodies by name through this, once, before the first call.
class CommandBinder {
 public:
  virtual ~CommandBinder() = default;
  // False for a name that is not in the table or that is bound already.
  virtual bool bind(std::string_view name, CommandBody body) = 0;
};
}  // namespace orvanta
