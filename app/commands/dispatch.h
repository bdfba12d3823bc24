#pragma once
// invoke_handler: the road from an IPC call to a command body.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/command_args.h"

namespace orvanta {

struct Invoke {
  std::shared_ptr<AppHandle> app;
  std::string webview_label;
  std::string name;
  std::shared_ptr<const Json> json;  // null when the payload is raw bytes
  Bytes bytes;
  std::function<void(CommandResult)> reply;  // called at most once
};

// True when the name is a command: the invoke now belongs to its adaptor, which answers
// (before the return for a synchronous command). False: declined, unanswered.
bool invoke_handler(Invoke&& invoke);

// The shell's text for a declined name.
std::string command_not_found_text(std::string_view name);

// The names bound at most once, in a process; a later call does nothing.
void ensure_commands_bound();
// Whether a body is bound for the command (false: it answers "not built yet").
bool command_is_built(std::string_view name);
// Names that binders tried to bind but the table does not have (a test keeps this empty).
std::vector<std::string> rejected_command_bindings();

}  // namespace orvanta
