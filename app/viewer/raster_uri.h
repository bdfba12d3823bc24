#pragma once
// The "ovraster" scheme: ovraster://host/ID/PAGE/SCALE[/X/Y/W/H][?quick] answers the raw
// premultiplied RGBA pixels of a page or tile of an open raster session.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/viewer/raster_session.h"

namespace orvanta {

// A response body: the bytes of a short text, or a raster's pixel buffer handed over whole (a
// page raster is megabytes; copying it would cost more than most of the request).
class RasterBody {
 public:
  RasterBody() = default;
  RasterBody(std::vector<std::uint8_t> bytes);  // NOLINT: a byte vector is a body as it is
  explicit RasterBody(std::vector<std::uint32_t> pixels);
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  // What keeps data() alive; none for an empty body.
  std::shared_ptr<const void> owner() const { return owner_; }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

struct RasterResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  RasterBody body;
};

// Every answer carries the same seven headers; x-w, x-h and x-ms are 0 unless it is a 200.
RasterResponse raster_respond(std::uint16_t status, RasterBody body, std::uint32_t width,
                              std::uint32_t height, std::uint32_t ms);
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
