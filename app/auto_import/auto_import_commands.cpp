#include "app/auto_import/auto_import_commands.h"

#include "app/auto_import/folders.h"
#include "app/auto_import/found_commands.h"

namespace orvanta::auto_import {

void bind_auto_import_commands(CommandBinder& b) {
  bind_folder_commands(b);
  bind_found_commands(b);
}

}  // namespace orvanta::auto_import
