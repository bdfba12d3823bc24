/*
 * Shares decode results between threads through one mutex-guarded map. image_cache_key builds the
 * key and adjusts the size hint; get_or_decode then hands both result types to run, which returns
 * a stored entry, replays a remembered failure, waits for another thread's decode of the same key,
 * or decodes itself. The decode step runs with the mutex released, so it may call the cache again.
 * store then applies the budget and failure rules under the lock. Once broken_ is set, nothing
 * more is stored and requests go straight to the decode step.
 */
#include "pdf/interpret/image_cache.h"

#include <exception>
#include <thread>

#include "pdf/interpret/context.h"

namespace folaria::interpret {

using namespace syntax;

namespace {

// Saturates so that an overflowing cost compares as larger than the budget instead of wrapping
// round to a small number.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

// A failure mark holds a set of bits, so the order and repeat count of the original warnings are
// gone; replay follows the bit positions, which puts 5 before 4.
const uint8_t kReplayOrder[6] = {0, 1, 2, 3, 5, 4};

// Marks the cache broken when the locked region is left by an exception.
struct BreakOnUnwind {
  std::atomic<bool>& broken;
  // Counted at construction, so a guard created while another exception is already unwinding
  // reacts only to a new one. It is declared after the lock and therefore destroyed first, setting
  // the flag while the mutex is still held.
  int exceptions = std::uncaught_exceptions();
  ~BreakOnUnwind() {
    if (std::uncaught_exceptions() > exceptions) broken = true;
  }
};

template <class T>
uint64_t cost_of(const T& v) {
  if constexpr (std::is_same_v<T, DecodedImage>) {
    return decoded_image_cost(v);
  } else {
    return image_plane_cost(v);
  }
}

// The width and height entries of a mask stream, /W before /Width.
std::optional<ImageSize> stream_size(const PdfStream& s) {
  if (!s.dict) return std::nullopt;
  auto w = pdf_dict_get_u32(*s.dict, "W");
  if (!w) w = pdf_dict_get_u32(*s.dict, "Width");
  auto h = pdf_dict_get_u32(*s.dict, "H");
  if (!h) h = pdf_dict_get_u32(*s.dict, "Height");
  // A missing entry counts as 0 and so never makes a mask look larger than its image.
  return ImageSize{w.value_or(0), h.value_or(0)};
}

}  // namespace

// An unlisted warning maps to 0: it still reaches the sink during the decode, but is neither
// recorded nor replayed. Bit 7 must stay free, because store uses it for the JBIG2 mark.
uint8_t warning_bit(uint8_t warning) {
  switch (warning) {
    case 0:
      return 1u << 0;
    case 1:
      return 1u << 1;
    case 2:
      return 1u << 2;
    case 3:
      return 1u << 3;
    case 5:
      return 1u << 4;
    case 4:
      return 1u << 5;
    default:
      return 0;
  }
}

// Absent optionals hash as fixed words, and the flag word adds presence bits, so a missing hint
// differs from one of 0xFFFFFFFF by 0xFFFFFFFF. A collision costs only time, because the key's
// operator== decides equality.
size_t SeededHash<ImageCacheKey>::operator()(const ImageCacheKey& k) const {
  uint64_t w[12] = {
      k.default_space ? k.default_space->lo : 0,
      k.default_space ? k.default_space->hi ^ 1 : 0,
      k.dict_hash.lo,
      k.dict_hash.hi,
      reinterpret_cast<uintptr_t>(k.dict_start),
      k.dict_len,
      k.object ? (uint64_t{k.object->num} << 32 | k.object->gen) : ~uint64_t{0},
      k.hint ? (uint64_t{k.hint->width} << 32 | k.hint->height) : ~uint64_t{0},
      k.target ? (uint64_t{k.target->width} << 32 | k.target->height) : ~uint64_t{0},
      uint64_t{k.plane} | uint64_t{k.mask_plane} << 1 | uint64_t{k.image_mask} << 2 |
          uint64_t{k.interpolate} << 3 | uint64_t{k.cache_flag} << 4 |
          uint64_t{k.object.has_value()} << 5 | uint64_t{k.hint.has_value()} << 6 |
          uint64_t{k.target.has_value()} << 7,
      0,
      0,
  };
  return static_cast<size_t>(seeded_hash_words(seed, w, 10));
}

// Counts pixel bytes from the dimensions: a 3 by 1 Rgb8 image costs 9, or 12 with an alpha plane
// of the same size.
uint64_t decoded_image_cost(const DecodedImage& d) {
  uint64_t px = sat_mul(d.color.width, d.color.height);
  uint64_t c = d.color_kind == ColorKind::Rgb8 ? sat_mul(px, 3) : px;
  if (d.alpha) c = sat_add(c, sat_mul(d.alpha->width, d.alpha->height));
  return c;
}

uint64_t image_plane_cost(const ImagePlane& p) { return sat_mul(p.width, p.height); }

// The target field stays empty here; a caller that shrinks the result sets it on its own copy of
// the key.
std::optional<ImageCacheKey> image_cache_key(const ImageXObject& image, bool plane,
                                             ImageSizeHint& hint) {
  if (image.transfer) return std::nullopt;
  ImageCacheKey k;
  k.default_space = image.default_space;
  ByteView text;
  if (image.stream.dict) {
    text = image.stream.dict->view();
    // Only the text between the delimiters counts: "<</W 3>>" is hashed as "/W 3".
    if (text.size() >= 2 && text[0] == '<' && text[1] == '<') text = text.subspan(2);
    if (text.size() >= 2 && text[text.size() - 2] == '>' && text[text.size() - 1] == '>')
      text = text.first(text.size() - 2);
    if (const PdfParseContext* pc = image.stream.dict->ctx.get()) k.object = pc->current;
  }
  SipHasher h = siphash13_128();
  h.update_u64(text.size());
  h.update(text.data(), text.size());
  k.dict_hash = h.finish();
  // The address keeps equal dictionaries at different places apart. It is only compared and
  // hashed, and the key does not keep the bytes alive.
  k.dict_start = text.data();
  k.dict_len = text.size();
  k.plane = plane;
  k.mask_plane = image.mask_plane;
  k.image_mask = image.image_mask;
  k.interpolate = image.interpolate;
  k.cache_flag = image.cache_flag;

  std::optional<PdfStream> smask, mask;
  if (image.stream.dict) {
    smask = pdf_dict_get_stream(*image.stream.dict, "SMask");
    mask = pdf_dict_get_stream(*image.stream.dict, "Mask");
  }
  bool jpx = image_has_filter(image.stream, "JPXDecode") ||
             (smask && image_has_filter(*smask, "JPXDecode")) ||
             (mask && image_has_filter(*mask, "JPXDecode"));
  // Without JPEG 2000 data the hint matters only for a mask larger than the image. Rounding then
  // lets nearby draw sizes share an entry (300 by 200 becomes 512 by 256), and clearing it
  // otherwise gives all sizes one entry. With JPEG 2000 data the exact hint stays in the key.
  if (!jpx) {
    auto larger = [&](const std::optional<PdfStream>& s) {
      if (!s) return false;
      auto sz = stream_size(*s);
      return sz && (sz->width > image.width || sz->height > image.height);
    };
    // /Mask is looked at only without a soft mask, the same precedence as in image_decode_full.
    if (larger(smask) || (!smask && larger(mask))) {
      if (hint) hint = ImageSize{next_power_of_two(hint->width), next_power_of_two(hint->height)};
    } else {
      hint.reset();
    }
  }
  k.hint = hint;
  return k;
}

void DecodedImageCache::mark_broken() {
  {
    // Setting the flag under the mutex keeps a waiter from missing it between testing its
    // condition and going to sleep.
    std::lock_guard<std::mutex> g(m_);
    broken_ = true;
  }
  cv_.notify_all();
}

uint64_t DecodedImageCache::decodes() const {
  std::lock_guard<std::mutex> g(m_);
  return decodes_;
}
uint64_t DecodedImageCache::plane_decodes() const {
  std::lock_guard<std::mutex> g(m_);
  return plane_decodes_;
}
uint64_t DecodedImageCache::total_cost() const {
  std::lock_guard<std::mutex> g(m_);
  return total_cost_;
}
size_t DecodedImageCache::size() const {
  std::lock_guard<std::mutex> g(m_);
  return entries_.size();
}

std::optional<DecodedImage> DecodedImageCache::get_or_decode(
    const ImageCacheKey& key, const ImageXObject& image, const DecodeStep<DecodedImage>& decode) {
  return run<DecodedImage>(key, image, decode);
}
std::optional<ImagePlane> DecodedImageCache::get_or_decode(const ImageCacheKey& key,
                                                           const ImageXObject& image,
                                                           const DecodeStep<ImagePlane>& decode) {
  return run<ImagePlane>(key, image, decode);
}

template <class T>
std::optional<T> DecodedImageCache::run(const ImageCacheKey& key, const ImageXObject& image,
                                        const DecodeStep<T>& decode) {
  // A broken cache is bypassed, and the decode runs without its lock: a mask decoded through
  // the cache from inside this decode must not wait for it.
  if (broken_) return decode(image);
  std::optional<FailureMark> hit_failure;
  // Set only if this thread registered the decode; it must then be marked done on the normal and
  // the exception path, or waiters sleep on.
  std::shared_ptr<InFlight> mine;
  {
    std::unique_lock<std::mutex> lock(m_);
    BreakOnUnwind guard{broken_};
    for (;;) {
      if (!entries_.empty()) {
        auto it = entries_.find(key);
        if (it != entries_.end()) {
          // Copied while locked, since another thread may clear the map as soon as the mutex is
          // free.
          if (const T* v = std::get_if<T>(&it->second)) return T(*v);
          if (const FailureMark* f = std::get_if<FailureMark>(&it->second)) {
            // The mark is copied out so that the warnings are sent after the mutex is released.
            hit_failure = *f;
            break;
          }
        }
      }
      auto f = inflight_.find(key);
      if (f == inflight_.end()) {
        mine = std::make_shared<InFlight>();
        mine->owner = std::this_thread::get_id();
        inflight_.emplace(key, mine);
        break;
      }
      // The same key inside its own decode on this thread: decode directly.
      if (f->second->owner == std::this_thread::get_id()) break;
      // Another thread decodes it: wait for its result rather than decode it again.
      std::shared_ptr<InFlight> other = f->second;
      // The local shared_ptr keeps the record alive after its owner erases it from inflight_.
      cv_.wait(lock, [&] { return other->done || broken_.load(); });
      if (broken_) break;
      // Read from the record rather than from entries_, so waiters also receive an image too large
      // to be stored.
      if (other->result)
        if (const T* v = std::get_if<T>(&*other->result)) return T(*v);
      // It failed: a remembered failure is replayed above; otherwise this thread tries itself.
    }
  }
  if (hit_failure) {
    // The page's mark is overwritten either way. Bits 0x84, for example, set it and replay warning
    // 2.
    image.page->jbig2_failure_mark = (hit_failure->bits & 0x80) != 0;
    for (uint8_t w : kReplayOrder)
      if (hit_failure->bits & warning_bit(w)) warn(image.warning_sink, w);
    return std::nullopt;
  }

  // Shared ownership keeps the collector valid for copies of the sink that outlive this call.
  auto collector = std::make_shared<std::atomic<uint8_t>>(0);
  ImageXObject copy = image;
  WarningSink inner = image.warning_sink;
  copy.warning_sink =
      std::make_shared<const std::function<void(uint8_t)>>([collector, inner](uint8_t w) {
        collector->fetch_or(warning_bit(w));
        warn(inner, w);
      });
  std::optional<T> result;
  try {
    result = decode(copy);
  } catch (...) {
    // Wakes the waiters without a result, so that one of them registers and tries the decode
    // itself. The mutex must not be held here, as finish_inflight takes it.
    if (mine) finish_inflight(key, mine, std::nullopt);
    throw;
  }

  std::unique_lock<std::mutex> lock(m_);
  BreakOnUnwind guard{broken_};
  std::optional<T> out = store<T>(*image.page, key, std::move(result), collector->load());
  if (mine) {
    mine->done = true;
    if (out) mine->result = CacheEntry(T(*out));
    auto f = inflight_.find(key);
    // The identity check makes sure that only this decode's own record is removed.
    if (f != inflight_.end() && f->second == mine) inflight_.erase(f);
    cv_.notify_all();
  }
  return out;
}

void DecodedImageCache::finish_inflight(const ImageCacheKey& key,
                                        const std::shared_ptr<InFlight>& mine,
                                        std::optional<CacheEntry> result) {
  std::lock_guard<std::mutex> lock(m_);
  mine->done = true;
  mine->result = std::move(result);
  auto f = inflight_.find(key);
  if (f != inflight_.end() && f->second == mine) inflight_.erase(f);
  cv_.notify_all();
}

// With the lock held: counts the decode and stores its outcome by the rules of the budget.
template <class T>
std::optional<T> DecodedImageCache::store(PageState& page, const ImageCacheKey& key,
                                          std::optional<T> result, uint8_t warnings) {
  if (broken_) return result;
  decodes_ = sat_add(decodes_, 1);
  if (key.plane) plane_decodes_ = sat_add(plane_decodes_, 1);
  // The key may have been filled meanwhile, for instance by a nested decode of the same key on
  // this thread; the first stored value wins.
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    if (const T* v = std::get_if<T>(&it->second)) return T(*v);
    if (!result && std::holds_alternative<FailureMark>(it->second)) return std::nullopt;
  }
  CacheEntry entry;
  uint64_t cost;
  if (!result) {
    // A failure that the spent decode size limit may have caused is tried again next time.
    if (page.decode.budget == 0) return std::nullopt;
    uint8_t bits = warnings;
    // Warning 2 is remembered only if the page's failure mark is set as well; 0x04 then becomes
    // 0x84. Without the mark the next draw decodes again.
    if (bits & warning_bit(2)) {
      if (!page.jbig2_failure_mark) return std::nullopt;
      bits |= 0x80;
    }
    entry = FailureMark{bits};
    cost = kFailureCost;
  } else {
    cost = cost_of(*result);
    // Tested before the clearing below, so an oversized image does not empty the cache: 5000 by
    // 5000 Rgb8 is 75,000,000 bytes against a budget of 67,108,864.
    if (cost > kImageCacheBudget) return result;
    entry = T(*result);
  }
  // There is no eviction of single entries: the whole map goes and the total restarts at 0. Values
  // already handed out are copies and stay valid.
  if (sat_add(total_cost_, cost) > kImageCacheBudget) {
    entries_.clear();
    total_cost_ = 0;
  }
  entries_.insert_or_assign(key, std::move(entry));
  total_cost_ = sat_add(total_cost_, cost);
  return result;
}

template std::optional<DecodedImage> DecodedImageCache::run<DecodedImage>(
    const ImageCacheKey&, const ImageXObject&, const DecodeStep<DecodedImage>&);
template std::optional<ImagePlane> DecodedImageCache::run<ImagePlane>(
    const ImageCacheKey&, const ImageXObject&, const DecodeStep<ImagePlane>&);

}  // namespace folaria::interpret
