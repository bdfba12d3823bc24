#pragma once
// Image XObjects to pixels: the filter chain, samples at 1 to 16 bits, /Decode, colour to 8-bit
// gray or RGB with the transfer function, single 8-bit planes for stencils and masks, and the
// masks of an image (soft mask with matte, JPEG 2000 alpha, explicit and colour-key masks) with
// large masks shrunk to the drawing size.
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "pdf/interpret/colour_space.h"
#include "pdf/interpret/context_cache.h"
#include "pdf/interpret/context_settings.h"
#include "pdf/interpret/gstate.h"
#include "pdf/syntax/filter.h"

namespace folaria::interpret {

class DecodedImageCache;
struct PageState;

// The record of one image drawn (a Do of an image XObject or an inline image).
struct ImageXObject {
  std::optional<CacheKey> default_space;
  std::shared_ptr<DecodedImageCache> cache;
  bool cache_flag = false;
  uint8_t source = 0;  // the settings' fourth switch (0 or 1) for an XObject, 2 for an inline image
  WarningSink warning_sink;
  std::optional<TransferFunctions> transfer;
  syntax::PdfStream stream;
  ColorSpaceRef color_space;  // null for an image mask
  uint32_t width = 0, height = 0;
  bool interpolate = false;
  bool mask_plane = false;
  bool image_mask = false;
  bool from_mask_entry = false;
  // The page drawing it: its decode size limit, the reasons it is incomplete, the JBIG2 mark.
  PageState* page = nullptr;
};

// The size in device pixels at which the image will be drawn.
struct ImageSize {
  uint32_t width = 0, height = 0;
  bool operator==(const ImageSize&) const = default;
};
using ImageSizeHint = std::optional<ImageSize>;

using DecodePairs = SmallVec<ValuePair, 4>;

struct DecodedImageStream {
  syntax::Bytes owned;
  syntax::ByteView borrowed;
  bool is_borrowed = false;
  std::shared_ptr<syntax::Bytes> decoder_alpha;
  std::optional<syntax::StreamImageInfo> decoder_info;
  ColorSpaceRef color_space;
  float scale_x = 1, scale_y = 1;
  DecodePairs decode;
  uint32_t width = 0, height = 0;
  uint8_t bits_per_component = 8;

  syntax::ByteView data() const { return is_borrowed ? borrowed : syntax::ByteView(owned); }
  syntax::Bytes take() {
    return is_borrowed ? syntax::Bytes(borrowed.begin(), borrowed.end()) : std::move(owned);
  }
};

// Decoded samples shared by reference count: copies of a plane (the decoded-image cache's entry
// and what it hands out) read one buffer, and a writer first gets a buffer of its own when
// another copy still holds it. Reads through a const object never copy.
class PlaneBytes {
 public:
  PlaneBytes() = default;
  PlaneBytes(std::vector<uint8_t> v)  // NOLINT: a vector becomes a plane's bytes
      : p_(std::make_shared<std::vector<uint8_t>>(std::move(v))) {}
  PlaneBytes(std::initializer_list<uint8_t> l) : PlaneBytes(std::vector<uint8_t>(l)) {}
  PlaneBytes& operator=(std::initializer_list<uint8_t> l) {
    return *this = std::vector<uint8_t>(l);
  }
  PlaneBytes& operator=(std::vector<uint8_t> v) {
    p_ = std::make_shared<std::vector<uint8_t>>(std::move(v));
    return *this;
  }

  size_t size() const { return p_ ? p_->size() : 0; }
  bool empty() const { return size() == 0; }
  const std::vector<uint8_t>& vec() const { return p_ ? *p_ : none(); }
  operator const std::vector<uint8_t>&() const { return vec(); }  // NOLINT
  const uint8_t* data() const { return vec().data(); }
  const uint8_t& operator[](size_t i) const { return (*p_)[i]; }
  std::vector<uint8_t>::const_iterator begin() const { return vec().begin(); }
  std::vector<uint8_t>::const_iterator end() const { return vec().end(); }
  bool operator==(const PlaneBytes& o) const { return vec() == o.vec(); }

  // The bytes for writing, unshared first.
  std::vector<uint8_t>& mut() {
    if (!p_)
      p_ = std::make_shared<std::vector<uint8_t>>();
    else if (p_.use_count() > 1)
      p_ = std::make_shared<std::vector<uint8_t>>(*p_);
    return *p_;
  }
  uint8_t* data() { return mut().data(); }
  uint8_t& operator[](size_t i) { return mut()[i]; }
  std::vector<uint8_t>::iterator begin() { return mut().begin(); }
  std::vector<uint8_t>::iterator end() { return mut().end(); }
  void assign(size_t n, uint8_t v) { p_ = std::make_shared<std::vector<uint8_t>>(n, v); }
  void resize(size_t n) { mut().resize(n); }
  // The bytes as a vector of the caller's, moved out when no other copy holds them.
  std::vector<uint8_t> take() {
    std::vector<uint8_t> out;
    if (p_) out = p_.use_count() == 1 ? std::move(*p_) : *p_;
    p_.reset();
    return out;
  }
  bool shares_buffer_with(const PlaneBytes& o) const { return p_ && p_ == o.p_; }

 private:
  static const std::vector<uint8_t>& none() {
    static const std::vector<uint8_t> empty;
    return empty;
  }
  std::shared_ptr<std::vector<uint8_t>> p_;
};

struct ImagePlane {
  PlaneBytes data;
  float scale_x = 1, scale_y = 1;
  uint32_t width = 0, height = 0;
  bool interpolate = false;
  // The data are one bit a sample (the first the high bit, rows padded to whole bytes, a set bit
  // 255): a large stencil kept as its decoder made it, an eighth of its bytes.
  bool packed = false;
};

enum class ColorKind : uint8_t { Rgb8 = 0, Luma8 = 1 };

struct DecodedImage {
  ColorKind color_kind = ColorKind::Rgb8;
  ImagePlane color;
  std::optional<ImagePlane> alpha;
};

constexpr uint64_t kMaxImagePixels = 0x10000000;

bool image_has_filter(const syntax::PdfStream& s, std::string_view name);
DecodePairs image_default_decode(const ColorSpace& cs, uint8_t bpc);
DecodePairs image_inverted_default_decode(const ColorSpace& cs, uint8_t bpc);
std::optional<std::vector<uint16_t>> image_unpack_samples(syntax::ByteView bytes, uint32_t width,
                                                          uint32_t height, const ColorSpace& cs,
                                                          uint8_t bpc);
std::vector<float> image_apply_decode(const std::vector<uint16_t>& samples, const ColorSpace& cs,
                                      uint8_t bpc, const DecodePairs& decode);
template <class T>
bool image_fit_rows(std::vector<T>& buffer, uint32_t width, uint32_t& height, size_t n);
bool image_fit_rows(std::vector<uint8_t>& buffer, uint32_t width, uint32_t& height,
                    const ColorSpace& cs);

std::optional<DecodedImageStream> image_decode_stream(const ImageXObject& image,
                                                      const ImageSizeHint& hint);
struct DecodedColor {
  DecodedImageStream stream;
  ColorKind color_kind = ColorKind::Rgb8;
  ImagePlane plane;
};
// keep_samples: the stream keeps the raw samples (for a colour-key mask).
std::optional<DecodedColor> image_decode_color(const ImageXObject& image, const ImageSizeHint& hint,
                                               bool keep_samples = false);
// Forces the per-pixel path (what the lookup table must equal byte for byte).
std::optional<DecodedColor> image_decode_color_general(const ImageXObject& image,
                                                       const ImageSizeHint& hint);
// keep_bits: a one-bit plane comes packed (ImagePlane::packed).
std::optional<ImagePlane> image_decode_mask_plane(const ImageXObject& image,
                                                  const ImageSizeHint& hint,
                                                  bool keep_bits = false);
// A packed plane spread out into bytes of 0 and 255; any other plane is left as it is.
void image_plane_unpack(ImagePlane& plane);

// The device's entry for an image drawn with its own colours (through the cache).
std::optional<DecodedImage> image_decode_with_mask(const ImageXObject& image, ImageSizeHint hint);
std::optional<DecodedImage> image_decode_full(const ImageXObject& image, const ImageSizeHint& hint);
// The device's entry for a stencil mask (through the cache), packed when one bit a sample.
std::optional<ImagePlane> image_decode_mask_plane_cached(const ImageXObject& image,
                                                         ImageSizeHint hint);
std::optional<ImagePlane> image_plane_downscale(const ImagePlane& plane, uint32_t width,
                                                uint32_t height);
uint32_t next_power_of_two(uint32_t v);

// The image record of an image XObject stream or inline image dictionary, read with the
// abbreviated keys first. Colour spaces named by the resources are resolved by the caller.
std::optional<ImageXObject> image_record_from_stream(PageState& page, const syntax::PdfStream& s,
                                                     ColorSpaceRef color_space);

}  // namespace folaria::interpret
