#pragma once
// The import windows, page window and embedded view as windows and views of the shell.
#include <memory>

#include "app/desktop/shell_desktop.h"
#include "app/imports/import_windows.h"
#include "app/imports/page_window.h"
#include "app/imports/web_embed.h"

namespace orvanta::imports {

std::shared_ptr<ImportWindowHost> make_shell_import_host(shell::App& app);
std::shared_ptr<PageWindowHost> make_shell_page_window_host(shell::App& app);
std::shared_ptr<EmbedHost> make_shell_embed_host(shell::App& app);

}  // namespace orvanta::imports
