#pragma once
#include "app/core/command_args.h"

namespace orvanta {
void bind_viewer_commands(CommandBinder& binder);

// One page as a PNG file drawn by PDFium on the page thread.
CommandResult pdf_page_image(const CommandArgs& args);
// JPEG previews of chosen pages, from the on-disk cache or drawn by PDFium.
CommandResult pdf_page_previews(const CommandArgs& args);
// Raster sessions on the engine: open, the wish list, close.
CommandResult pdf_raster_open(const CommandArgs& args);
CommandResult pdf_raster_want(const CommandArgs& args);
CommandResult pdf_raster_close(const CommandArgs& args);

struct Want;
// A wish list read strictly from JSON text (duplicate keys refused).
Result<std::vector<Want>> decode_wants(std::string_view text);
}  // namespace orvanta
