#pragma once
// Reading one message that a page sent over the IPC bridge. A message that cannot be read
// still yields its call id when one can be found, so the page's call is answered.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/command_result.h"
#include "app/core/expected.h"

namespace orvanta::shell {

struct IpcMessage {
  std::optional<std::string> id;  // the call id, when one could be read
  std::string cmd;
  std::shared_ptr<const Json> json;  // null for a raw-bytes payload
  Bytes bytes;
  std::string error;  // why the message cannot be read; empty when it can
  bool ok() const { return error.empty(); }
};

// A key given twice in one object is refused, wherever it stands: inside "args" with the
// argument error that names the argument and the command, elsewhere as an unreadable message.
IpcMessage read_ipc_message(std::string_view text);

// The messages of one text from the page: a text that begins with a line break holds the calls
// that the page made in one go, each after a line break; any other text is one message.
std::vector<std::string_view> split_ipc_batch(std::string_view text);

// The "args" of one call of `cmd` read from their own JSON text, as read_ipc_message reads them
// inside a message (for tools that run commands without a page).
Result<Json> read_ipc_args(std::string_view cmd, std::string_view text);

}  // namespace orvanta::shell
