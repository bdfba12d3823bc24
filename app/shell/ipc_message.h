#pragma once
// Reading one message that a page sent over the IPC bridge. A message that cannot be read
// still yields its call id when one can be found, so the page's call is answered.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/command_result.h"

namespace orvanta::shell {

struct IpcMessage {
  std::optional<std::string> id;  // the call id, when one could be read
  std::string cmd;
  std::shared_ptr<const Json> json;  // null for a raw-bytes payload
  Bytes bytes;
  std::string error;  // why the message cannot be read; empty when it can
  bool ok() const { return error.empty(); }
};

IpcMessage read_ipc_message(std::string_view text);

}  // namespace orvanta::shell
