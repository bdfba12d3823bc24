#pragma once
#include "app/core/command_args.h"

namespace orvanta {
void bind_viewer_commands(CommandBinder& binder);

// One page as a PNG file drawn by PDFium on the page thread.
CommandResult pdf_page_image(const CommandArgs& args);
// JPEG previews of chosen pages, from the on-disk cache or drawn by PDFium.
CommandResult pdf_page_previews(const CommandArgs& args);
}  // namespace orvanta
