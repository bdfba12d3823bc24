#pragma once
// The "ovraster" scheme: ovraster://host/ID/PAGE/SCALE[/X/Y/W/H][?quick] answers the raw
// premultiplied RGBA pixels of a page or tile of an open raster session.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/viewer/raster_session.h"

namespace orvanta {

struct RasterResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// Every answer carries the same seven headers; x-w, x-h and x-ms are 0 unless it is a 200.
RasterResponse raster_respond(std::uint16_t status, std::vector<std::uint8_t> body,
                              std::uint32_t width, std::uint32_t height, std::uint32_t ms);
RasterResponse raster_respond_text(std::uint16_t status, std::string_view text);

struct RasterRequestTarget {
  std::uint32_t id = 0;
  Want want;  // visible false
};
// The path and query of the URL; none for a path that is not 3 or 7 unsigned numbers or that
// names page 0, scale 0 or a tile without width or height.
std::optional<RasterRequestTarget> parse_raster_uri(std::string_view uri);

// One request, on its own thread: waits up to 20 s for the raster.
RasterResponse raster_serve(std::string_view uri, bool from_main);

}  // namespace orvanta
