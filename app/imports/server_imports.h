#pragma once
// Imports by link that the study service fetches itself: a web page, a Quizlet set, a Google
// document and a YouTube video.
#include "app/core/command_args.h"

namespace orvanta::imports {

// Per-request limits of the four imports, in seconds (control::set_server_import_limits in
// imports_control.h changes them).
struct ServerImportLimits {
  int web_page = 180;
  int other = 300;
};
ServerImportLimits server_import_limits();

void bind_server_import_commands(CommandBinder& binder);

}  // namespace orvanta::imports
