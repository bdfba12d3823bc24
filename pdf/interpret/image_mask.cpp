// The masks of an image: which one applies, its alpha plane, matte removal, colour keys, and
// masks much larger than the drawing shrunk to a power of two of the drawn size.
#include <algorithm>
#include <cmath>

#include "pdf/interpret/colour_convert.h"
#include "pdf/interpret/context.h"
#include "pdf/interpret/image.h"
#include "pdf/interpret/image_cache.h"

namespace folaria::interpret {

using namespace syntax;

namespace {

// Longest side of the intermediate mask copy that decode_mask keeps for shrinking to several
// drawing sizes.
constexpr uint32_t kCappedMaskSide = 4096;

// Passes warnings on and notes whether warning 2 was among them. A failure replayed from the cache
// goes through the same sink, so it is noticed like a fresh one. The flag is shared because the
// sink may outlive the watcher.
struct Jbig2Watcher {
  std::shared_ptr<std::atomic<bool>> seen = std::make_shared<std::atomic<bool>>(false);
  WarningSink sink;
  explicit Jbig2Watcher(const WarningSink& inner) {
    auto s = seen;
    sink = std::make_shared<const std::function<void(uint8_t)>>([s, inner](uint8_t w) {
      if (w == 2) *s = true;
      warn(inner, w);
    });
  }
};

// The record that decodes the /SMask or /Mask stream S of image I as a plane; none without a
// usable size.
std::optional<ImageXObject> mask_record(const ImageXObject& image, const PdfStream& s,
                                        const WarningSink& sink) {
  if (!s.dict) return std::nullopt;
  const PdfDict& d = *s.dict;
  auto w = pdf_dict_get_u32(d, "W");
  if (!w) w = pdf_dict_get_u32(d, "Width");
  auto h = pdf_dict_get_u32(d, "H");
  if (!h) h = pdf_dict_get_u32(d, "Height");
  if (!w || !h || *w == 0 || *h == 0) return std::nullopt;
  // Starts as a copy, so the mask inherits the page and the cache of its image; what must differ
  // is overwritten below.
  ImageXObject m = image;
  m.default_space.reset();
  // A transfer function left in place would make image_cache_key refuse a key, and the mask could
  // not be cached.
  m.transfer.reset();
  m.warning_sink = sink;
  m.stream = s;
  m.color_space = color_space_device_gray();
  m.width = *w;
  m.height = *h;
  auto interp = pdf_dict_get_bool(d, "I");
  if (!interp) interp = pdf_dict_get_bool(d, "Interpolate");
  // Taken from the mask's own dictionary, with false as default, not from the image.
  m.interpolate = interp.value_or(false);
  m.mask_plane = true;
  auto im = pdf_dict_get_bool(d, "IM");
  if (!im) im = pdf_dict_get_bool(d, "ImageMask");
  m.image_mask = im.value_or(false);
  m.from_mask_entry = true;
  return m;
}

std::optional<ImagePlane> decode_and_shrink(const ImageXObject& m, const ImageSizeHint& hint,
                                            uint32_t tw, uint32_t th) {
  auto full = image_decode_mask_plane(m, hint);
  if (!full) return std::nullopt;
  return image_plane_downscale(*full, tw, th);
}

// Steps c and d: the mask at full size, or shrunk to the drawing size through the cache.
std::optional<ImagePlane> decode_mask(const ImageXObject& m, const ImagePlane& color,
                                      const ImageSizeHint& hint) {
  uint32_t mw = m.width, mh = m.height;
  // Shrinks only a mask that exceeds the colour plane on some side and is more than twice the
  // drawn size on some side. A 2000 by 2000 mask over a 1000 by 1000 image drawn at 300 by 200
  // qualifies, as 600 < 2000. The products are 64-bit so that doubling a large hint cannot wrap.
  bool shrink = hint && hint->width != 0 && hint->height != 0 &&
                (mw > color.width || mh > color.height) &&
                (2 * uint64_t{hint->width} < mw || 2 * uint64_t{hint->height} < mh);
  if (!shrink) return image_decode_mask_plane(m, hint);
  // Rounding up may pass the mask's own size, hence the limit: 200 becomes 256, but only 220 for a
  // mask 220 high.
  uint32_t tw = std::min(next_power_of_two(hint->width), mw);
  uint32_t th = std::min(next_power_of_two(hint->height), mh);
  if (!m.cache) return decode_and_shrink(m, hint, tw, th);
  uint32_t xw = std::min(mw, kCappedMaskSide), xh = std::min(mh, kCappedMaskSide);
  // image_cache_key changes the hint it is given, while the decode below needs the original.
  ImageSizeHint key_hint = hint;
  auto key = image_cache_key(m, true, key_hint);
  if (!key) return decode_and_shrink(m, hint, tw, th);
  // Works in two stages: the mask is first cached at up to 4096 a side, then shrunk to the target.
  // A draw at another size can then reuse the larger copy without decoding the stream again. If
  // the two sizes were equal, the intermediate copy would gain nothing.
  if (tw <= kCappedMaskSide && th <= kCappedMaskSide && (tw != xw || th != xh)) {
    ImageCacheKey target = *key;
    target.target = ImageSize{tw, th};
    ImageCacheKey capped = *key;
    capped.target = ImageSize{xw, xh};
    DecodedImageCache* cache = m.cache.get();
    // The nested request works because run holds no lock during a decode step, and because the two
    // keys differ in target, so the inner one does not meet the outer one's record.
    return cache->get_or_decode(
        target, m, DecodedImageCache::DecodeStep<ImagePlane>([&](const ImageXObject& mm) {
          // Passes mm rather than m: its sink collects warnings for the outer entry, so a failure
          // of the inner decode is remembered with its warnings there too.
          auto cp = cache->get_or_decode(
              capped, mm, DecodedImageCache::DecodeStep<ImagePlane>([&](const ImageXObject& m3) {
                return decode_and_shrink(m3, hint, xw, xh);
              }));
          if (!cp) return std::optional<ImagePlane>();
          return image_plane_downscale(*cp, tw, th);
        }));
  }
  return m.cache->get_or_decode(
      *key, m, DecodedImageCache::DecodeStep<ImagePlane>([&](const ImageXObject& mm) {
        return decode_and_shrink(mm, hint, tw, th);
      }));
}

// Undoes the blending with the matte colour by v = (v - m) * 255 / a + m. With v = 100, m = 50 and
// a = 128 that is about 149.6, stored as 149.
void remove_matte(ImagePlane& color, ColorKind kind, const ImagePlane& mask, const uint8_t m[3]) {
  // The smaller pixel count is used, so a short colour or mask buffer is not overrun.
  size_t px = std::min<size_t>(kind == ColorKind::Rgb8 ? color.data.size() / 3 : color.data.size(),
                               mask.data.size());
  size_t ch = kind == ColorKind::Rgb8 ? 3 : 1;
  uint8_t* bytes = color.data.data();
  for (size_t i = 0; i < px; ++i) {
    uint8_t a = mask.data[i];
    // Alpha 0 would divide by zero, and such a pixel is invisible anyway.
    if (a == 0) continue;
    float f = 255.0f / static_cast<float>(a);
    for (size_t c = 0; c < ch; ++c) {
      uint8_t& v = bytes[i * ch + c];
      float mm = static_cast<float>(m[c]);
      float x = (static_cast<float>(v) - mm) * f + mm;
      // Clamped before the cast, because converting a float outside the range of uint8_t is
      // undefined.
      v = !(x > 0) ? 0 : x >= 255 ? 255 : static_cast<uint8_t>(x);
    }
  }
}

// Compares the raw samples, not the converted colours, with the /Mask ranges. Both ends are
// inclusive: for a gray range of 10 to 20, sample 20 gives alpha 0 and 21 gives 255.
std::optional<ImagePlane> color_key(const ImageXObject& image, const DecodedColor& dc,
                                    const PdfArray& arr) {
  std::vector<uint16_t> nums;
  {
    PdfReader r(arr.bytes, arr.len);
    while (true) {
      pdf_skip_ws_and_comments(r);
      if (r.at_end()) break;
      auto v = pdf_read_number_u16(r);
      // One entry that cannot be read as a 16-bit number discards the whole colour key, and the
      // image is then drawn without alpha.
      if (!v) return std::nullopt;
      nums.push_back(*v);
    }
  }
  const DecodedImageStream& s0 = dc.stream;
  auto samples = image_unpack_samples(s0.data(), s0.width, dc.plane.height, *s0.color_space,
                                      s0.bits_per_component);
  if (!samples) return std::nullopt;
  size_t n = color_space_component_count(*s0.color_space);
  if (n == 0) return std::nullopt;
  // An odd number at the end is ignored, as are ranges beyond the number of components.
  size_t pairs = nums.size() / 2;
  size_t cmp = std::min(n, pairs);
  std::vector<uint8_t> alpha;
  alpha.reserve(samples->size() / n);
  // Incomplete components at the end of the samples do not form a pixel.
  for (size_t g = 0; g + n <= samples->size(); g += n) {
    bool inside = true;
    for (size_t i = 0; i < cmp; ++i) {
      uint16_t v = (*samples)[g + i];
      if (v < nums[2 * i] || v > nums[2 * i + 1]) {
        inside = false;
        break;
      }
    }
    alpha.push_back(inside ? 0 : 255);
  }
  uint32_t h = dc.plane.height;
  if (!image_fit_rows(alpha, s0.width, h, size_t{1})) return std::nullopt;
  ImagePlane p;
  p.data = std::move(alpha);
  p.width = s0.width;
  p.height = h;
  p.scale_x = s0.scale_x;
  p.scale_y = s0.scale_y;
  p.interpolate = image.interpolate;
  return p;
}

// Only a number equal to 1 counts; 2, a missing entry or another type gives false.
bool smask_in_data(const PdfDict& d) {
  auto v = pdf_dict_get_object(d, "SMaskInData");
  if (!v || v->index() != kNumber) return false;
  return std::get<PdfNumber>(*v).as_f64() == 1.0;
}

}  // namespace

// Powers of two stay as they are: 256 gives 256, 300 gives 512, and 0 gives 1. Above 2^31 the
// shift would wrap to 0 and the loop never end, so the largest uint32_t is returned, which is not
// a power of two.
uint32_t next_power_of_two(uint32_t v) {
  if (v <= 1) return 1;
  if (v > (1u << 31)) return 0xFFFFFFFFu;
  uint32_t p = 1;
  while (p < v) p <<= 1;
  return p;
}

// Averages all source pixels that fall into each output cell. It never enlarges: a side smaller
// than its target keeps its size.
std::optional<ImagePlane> image_plane_downscale(const ImagePlane& plane, uint32_t tw, uint32_t th) {
  uint32_t w = plane.width, h = plane.height;
  uint32_t ow = std::max<uint32_t>(1, std::min(w, tw));
  uint32_t oh = std::max<uint32_t>(1, std::min(h, th));
  // Returns before the length check below, so a plane that needs no shrinking passes through
  // unexamined.
  if (ow == w && oh == h) return plane;
  if (w == 0 || h == 0 || plane.data.size() != static_cast<uint64_t>(w) * h) return std::nullopt;
  std::vector<uint64_t> sum(static_cast<size_t>(ow) * oh, 0);
  std::vector<uint32_t> count(sum.size(), 0);
  // Maps each source column by its centre. From 4 columns to 2, the columns 0 and 1 go to 0, and 2
  // and 3 go to 1. Computed once, as it is the same for each row.
  std::vector<uint32_t> col(w);
  for (uint32_t x = 0; x < w; ++x)
    col[x] = static_cast<uint32_t>(
        std::min<uint64_t>((2 * uint64_t{x} + 1) * ow / (2 * uint64_t{w}), ow - 1));
  for (uint32_t y = 0; y < h; ++y) {
    uint32_t oy = static_cast<uint32_t>(
        std::min<uint64_t>((2 * uint64_t{y} + 1) * oh / (2 * uint64_t{h}), oh - 1));
    const uint8_t* row = plane.data.data() + static_cast<size_t>(y) * w;
    uint64_t* srow = sum.data() + static_cast<size_t>(oy) * ow;
    uint32_t* crow = count.data() + static_cast<size_t>(oy) * ow;
    for (uint32_t x = 0; x < w; ++x) {
      srow[col[x]] += row[x];
      ++crow[col[x]];
    }
  }
  ImagePlane out;
  std::vector<uint8_t> avg(sum.size());
  // The average is truncated: 0 and 255 give 127.
  for (size_t i = 0; i < sum.size(); ++i)
    avg[i] = count[i] ? static_cast<uint8_t>(sum[i] / count[i]) : 0;
  out.data = std::move(avg);
  out.width = ow;
  out.height = oh;
  out.scale_x = plane.scale_x;
  out.scale_y = plane.scale_y;
  out.interpolate = plane.interpolate;
  return out;
}

// Tries the mask sources in a fixed order, and found stops the search even when the chosen one
// yields no alpha. A failed colour decode fails the image, whereas a failed mask usually only
// leaves it without alpha.
std::optional<DecodedImage> image_decode_full(const ImageXObject& image,
                                              const ImageSizeHint& hint) {
  if (!image.stream.dict) return std::nullopt;
  const PdfDict& d = *image.stream.dict;
  std::optional<PdfArray> key_array;
  // A colour key reads the raw samples, so the colour decode keeps them.
  if (!pdf_dict_get_stream(d, "SMask") && !pdf_dict_get_stream(d, "Mask"))
    key_array = pdf_dict_get_array(d, "Mask");
  auto dc = image_decode_color(image, hint, key_array.has_value());
  if (!dc) return std::nullopt;
  // Created after the colour decode, so a warning 2 from the image's own data does not count as a
  // mask failure.
  Jbig2Watcher watcher(image.warning_sink);
  std::optional<PdfStream> smask = pdf_dict_get_stream(d, "SMask");
  std::optional<PdfStream> mask = pdf_dict_get_stream(d, "Mask");
  std::optional<ImagePlane> alpha;
  bool found = false;
  // a. Soft mask with a matte colour of the image's space.
  if (smask && smask->dict) {
    if (auto matte = pdf_dict_get_array(*smask->dict, "Matte")) {
      std::vector<float> m;
      PdfArrayIter it(*matte);
      while (auto v = it.next_f32()) m.push_back(*v);
      // A matte with an unreadable entry or the wrong number of components is ignored, and the
      // soft mask is then applied the ordinary way below.
      if (it.count_remaining() == 0 &&
          m.size() == color_space_component_count(*dc->stream.color_space)) {
        uint8_t rgb[3] = {0, 0, 0};
        color_convert_image_data(*dc->stream.color_space, m, std::span<uint8_t>(rgb, 3), false,
                                 image.page);
        if (auto rec = mask_record(image, *smask, watcher.sink)) {
          // Decoded without shrinking, since matte removal pairs colour and mask pixels by index;
          // planes of different size cannot be paired and also fall through to the ordinary soft
          // mask.
          if (auto plane = image_decode_mask_plane(*rec, hint)) {
            if (plane->width == dc->plane.width && plane->height == dc->plane.height) {
              remove_matte(dc->plane, dc->color_kind, *plane, rgb);
              alpha = std::move(plane);
              found = true;
            }
          }
        }
      }
    }
  }
  if (!found && smask_in_data(d)) {
    // b. The alpha channel of the image data itself.
    found = true;
    if (dc->stream.decoder_alpha) {
      std::vector<uint8_t> a = *dc->stream.decoder_alpha;
      uint32_t h = dc->plane.height;
      if (image_fit_rows(a, dc->plane.width, h, size_t{1})) {
        ImagePlane p;
        p.data = std::move(a);
        p.width = dc->plane.width;
        p.height = h;
        p.scale_x = dc->stream.scale_x;
        p.scale_y = dc->stream.scale_y;
        p.interpolate = image.interpolate;
        alpha = std::move(p);
      }
    }
  }
  if (!found && smask) {
    // Set before the decode, so a soft mask that fails is not replaced by /Mask.
    found = true;
    if (auto rec = mask_record(image, *smask, watcher.sink))
      alpha = decode_mask(*rec, dc->plane, hint);
  }
  if (!found && mask) {
    found = true;
    if (auto rec = mask_record(image, *mask, watcher.sink))
      alpha = decode_mask(*rec, dc->plane, hint);
  }
  if (!found) {
    if (auto arr = pdf_dict_get_array(d, "Mask")) alpha = color_key(image, *dc, *arr);
  }
  // A mask lost to a JBIG2 failure fails the whole image instead of drawing it opaque. Masks with
  // other filters just leave alpha empty.
  if (!alpha && *watcher.seen) {
    const std::optional<PdfStream>& s = smask ? smask : mask;
    if (s && image_has_filter(*s, "JBIG2Decode")) return std::nullopt;
  }
  DecodedImage out;
  out.color_kind = dc->color_kind;
  out.color = std::move(dc->plane);
  out.alpha = std::move(alpha);
  return out;
}

std::optional<DecodedImage> image_decode_with_mask(const ImageXObject& image, ImageSizeHint hint) {
  if (image.mask_plane || !image.stream.dict) return std::nullopt;
  const PdfDict& d = *image.stream.dict;
  // When a colour key will apply, the hint is dropped for both the key and the decode, so draws at
  // all sizes share one result. The tests follow the precedence in image_decode_full, where
  // SMaskInData and SMask come before the array.
  if (hint && !smask_in_data(d) && !pdf_dict_get_stream(d, "SMask") &&
      pdf_dict_get_array(d, "Mask"))
    hint.reset();
  if (!image.cache) return image_decode_full(image, hint);
  // The key gets a rounded or cleared copy, while the decode sees the exact hint of whichever draw
  // misses first.
  ImageSizeHint key_hint = hint;
  auto key = image_cache_key(image, false, key_hint);
  if (!key) return image_decode_full(image, hint);
  return image.cache->get_or_decode(
      *key, image, DecodedImageCache::DecodeStep<DecodedImage>([&](const ImageXObject& im) {
        return image_decode_full(im, hint);
      }));
}

std::optional<ImagePlane> image_decode_mask_plane_cached(const ImageXObject& image,
                                                         ImageSizeHint hint) {
  if (!image.cache) return image_decode_mask_plane(image, hint, true);
  // Saved first, because the next call may round or clear hint, and the decode must receive the
  // size as requested.
  ImageSizeHint decode_hint = hint;
  auto key = image_cache_key(image, true, hint);
  if (!key) return image_decode_mask_plane(image, decode_hint, true);
  return image.cache->get_or_decode(
      *key, image, DecodedImageCache::DecodeStep<ImagePlane>([&](const ImageXObject& im) {
        return image_decode_mask_plane(im, decode_hint, true);
      }));
}

}  // namespace folaria::interpret
