#pragma once
// The decoded-image cache that the page jobs of one document share: full images, single planes
// and remembered failures (with the warnings they reported) under a key of what determines the
// decode, within a budget of 64 MiB of pixel bytes.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "pdf/interpret/image.h"

namespace folaria::interpret {

struct ImageCacheKey {
  std::optional<CacheKey> default_space;
  CacheKey dict_hash;
  const uint8_t* dict_start = nullptr;
  size_t dict_len = 0;
  std::optional<syntax::PdfObjRef> object;
  ImageSizeHint hint;
  ImageSizeHint target;
  bool plane = false;
  bool mask_plane = false;
  bool image_mask = false;
  bool interpolate = false;
  bool cache_flag = false;
  bool operator==(const ImageCacheKey&) const = default;
};

template <>
struct SeededHash<ImageCacheKey> {
  HashSeed seed = HashSeed::fresh();
  size_t operator()(const ImageCacheKey& k) const;
};

// Bits 0 to 5: warnings 0, 1, 2, 3, 5 and 4 reported by the failed decode; bit 7: the JBIG2
// failure mark at its end.
struct FailureMark {
  uint8_t bits = 0;
};
using CacheEntry = std::variant<DecodedImage, ImagePlane, FailureMark>;

constexpr uint64_t kImageCacheBudget = 0x4000000;
constexpr uint64_t kFailureCost = 128;

uint8_t warning_bit(uint8_t warning);

class DecodedImageCache {
 public:
  template <class T>
  using DecodeStep = std::function<std::optional<T>(const ImageXObject&)>;

  std::optional<DecodedImage> get_or_decode(const ImageCacheKey& key, const ImageXObject& image,
                                            const DecodeStep<DecodedImage>& decode);
  std::optional<ImagePlane> get_or_decode(const ImageCacheKey& key, const ImageXObject& image,
                                          const DecodeStep<ImagePlane>& decode);

  uint64_t decodes() const;
  uint64_t plane_decodes() const;
  uint64_t total_cost() const;
  size_t size() const;
  // Marks the cache as broken, as a failure while holding its lock does.
  void mark_broken();

 private:
  // A decode under way on some thread; others that miss on its key wait for it.
  struct InFlight {
    std::thread::id owner;
    bool done = false;
    std::optional<CacheEntry> result;
  };
  template <class T>
  std::optional<T> run(const ImageCacheKey& key, const ImageXObject& image,
                       const DecodeStep<T>& decode);
  template <class T>
  std::optional<T> store(PageState& page, const ImageCacheKey& key, std::optional<T> result,
                         uint8_t warnings);
  void finish_inflight(const ImageCacheKey& key, const std::shared_ptr<InFlight>& mine,
                       std::optional<CacheEntry> result);

  mutable std::mutex m_;
  std::condition_variable cv_;
  SeededMap<ImageCacheKey, CacheEntry> entries_;
  SeededMap<ImageCacheKey, std::shared_ptr<InFlight>> inflight_;
  uint64_t total_cost_ = 0;
  uint64_t decodes_ = 0;
  uint64_t plane_decodes_ = 0;
  std::atomic<bool> broken_{false};
};

// Absent when the image has a transfer function. Normalises hint in place.
std::optional<ImageCacheKey> image_cache_key(const ImageXObject& image, bool plane,
                                             ImageSizeHint& hint);
uint64_t decoded_image_cost(const DecodedImage& d);
uint64_t image_plane_cost(const ImagePlane& p);

}  // namespace folaria::interpret
