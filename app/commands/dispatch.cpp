/*
 * Routes a named call to the function bound for it. Names resolve to indexes in the sorted command
 * table, and a parallel array of bodies, filled once before first use, shares those indexes. Sync
 * commands run on the caller's thread and answer before the return; async ones move into a task
 * that answers later.
 */
#include "app/commands/dispatch.h"

#include <fmt/core.h>

#include <array>
#include <exception>
#include <mutex>

#include "app/commands/bind_all.h"
#include "app/commands/command_table.h"
#include "app/core/runtime.h"

namespace orvanta {
namespace {

std::array<CommandBody, kCommandCount>& bodies() {
  static std::array<CommandBody, kCommandCount> b{};
  return b;
}
std::vector<std::string>& rejected_names() {
  static std::vector<std::string> r;
  return r;
}

CommandResult not_built(const CommandArgs& args) {
  return CommandResult::error(fmt::format("command {} is not built yet", args.command()));
}

// Catches whatever the body throws, so a throwing command still produces an error reply instead of
// unwinding into the caller or the task.
CommandResult run_body(CommandBody body, const CommandArgs& args) {
  try {
    return body(args);
  } catch (...) {
    return CommandResult::error(task_failure_text(args.task(), std::current_exception()));
  }
}

}  // namespace

class TableBinder final : public CommandBinder {
 public:
  bool bind(std::string_view name, CommandBody body) override {
    auto idx = find_command(name);
    // Duplicates and null bodies are rejected as well as unknown names; the first binding stays in
    // place.
    if (!idx || bodies()[*idx] != nullptr || body == nullptr) {
      rejected_.emplace_back(name);
      return false;
    }
    bodies()[*idx] = body;
    return true;
  }
  std::vector<std::string> rejected_;
};

void ensure_commands_bound() {
  static std::once_flag once;
  std::call_once(once, [] {
    TableBinder binder;
    bind_all_commands(binder);
    rejected_names() = std::move(binder.rejected_);
  });
}

bool command_is_built(std::string_view name) {
  ensure_commands_bound();
  auto idx = find_command(name);
  return idx && bodies()[*idx] != nullptr;
}

std::vector<std::string> rejected_command_bindings() {
  ensure_commands_bound();
  return rejected_names();
}

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

bool invoke_handler(Invoke&& invoke) {
  // Looked up before anything is moved out, so a declined invoke is still whole for the caller.
  auto idx = find_command(invoke.name);
  if (!idx) return false;
  ensure_commands_bound();
  const CommandEntry& entry = command_table()[*idx];
  CommandBody body = bodies()[*idx] ? bodies()[*idx] : &not_built;
  // Taken out first because both branches below consume the rest of the invoke.
  auto reply = std::move(invoke.reply);
  if (entry.kind == CommandKind::Sync) {
    const CommandArgs args(std::move(invoke.name), std::move(invoke.json), std::move(invoke.bytes),
                           std::move(invoke.app), std::move(invoke.webview_label));
    CommandResult r = run_body(body, args);
    if (reply) reply(std::move(r));
    return true;
  }
  // Each command is a flow of its own: a burst of one command's calls that wait on a slow
  // service does not hold up the calls of others. The call is built once its task runs, so that
  // it carries that task's record.
  TaskRuntime::global().spawn_blocking_detached(
      [body, invoke = std::make_shared<Invoke>(std::move(invoke)),
       reply = std::move(reply)](const TaskContext& task) mutable {
        auto args = std::make_unique<const CommandArgs>(
            std::move(invoke->name), std::move(invoke->json), std::move(invoke->bytes),
            std::move(invoke->app), std::move(invoke->webview_label), task);
        // Its fields now live in args; the emptied shell is dropped before the body runs.
        invoke.reset();
        CommandResult r = run_body(body, *args);
        // Frees the payload before the reply runs, so a large one is not held during it.
        args.reset();
        if (reply) reply(std::move(r));
      },
      static_cast<TaskFlow>(*idx + 1));
  return true;
}

}  // namespace orvanta
