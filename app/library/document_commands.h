#pragma once
// The document commands of the library: the service's lists, moving, retrying and deleting.
#include "app/core/command_args.h"

namespace orvanta {
void bind_document_commands(CommandBinder& binder);
}  // namespace orvanta
