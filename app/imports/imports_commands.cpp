#include "app/imports/imports_commands.h"

#include "app/imports/server_imports.h"

namespace orvanta::imports {

void bind_imports_commands(CommandBinder& b) { bind_server_import_commands(b); }

}  // namespace orvanta::imports
