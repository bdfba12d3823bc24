/*
 * Passes one binder through the four bind functions of the import area, so that a single call
 * covers them all.
 */
#include "app/imports/imports_commands.h"

#include "app/imports/page_imports.h"
#include "app/imports/page_window.h"
#include "app/imports/server_imports.h"
#include "app/imports/web_embed.h"

namespace orvanta::imports {

void bind_imports_commands(CommandBinder& b) {
  bind_server_import_commands(b);
  bind_page_import_commands(b);
  bind_page_window_commands(b);
  bind_web_embed_commands(b);
}

}  // namespace orvanta::imports
