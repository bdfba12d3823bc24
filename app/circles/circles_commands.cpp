#include "app/circles/circles_commands.h"

#include "app/circles/circle_frame.h"

namespace orvanta::circles {
namespace {

// Every row runs through the same body; the table names which row.
CommandResult run_row(const CommandArgs& args) {
  const CircleCommand* row = find_circle_command(args.command());
  if (!row) return CommandResult::error("unknown circles command " + args.command());
  return run_circle_command(*row, args);
}

}  // namespace

void bind_circles_commands(CommandBinder& b) {
  for (const auto& row : circle_commands()) b.bind(row.name, &run_row);
  b.bind("circles_chat_stream", &circles_chat_stream);
}

}  // namespace orvanta::circles
