#pragma once
// The chat's commands: the conversation list and single conversations with their local copy,
// votes, pins and deletion, drafts and the untagged documents.
#include "app/core/command_args.h"

namespace orvanta::chat {

void bind_chat_commands(CommandBinder& binder);

}  // namespace orvanta::chat
