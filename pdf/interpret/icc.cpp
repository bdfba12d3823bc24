// ICC transforms through Little CMS. Transforms are made without lcms's one-pixel cache, so one
// transform may run on several threads at once; errors go to a silent handler. lcms checks
// neither whole pixels nor equal pixel counts, so every run is checked here first.
#include "pdf/interpret/icc.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

namespace folaria::interpret {

namespace builtin_cmyk {
extern const uint8_t* const kData;
extern const size_t kSize;
}  // namespace builtin_cmyk

// Owns one lcms transform and deletes it with the last IccHandleRef. Copying is barred because two
// owners would delete the same transform twice.
class IccHandle {
 public:
  // How 0..1 floats must be stretched before lcms reads them: not at all, to 0..100 for inks, or
  // to the L*, a*, b* ranges. Only icc_run_floats acts on it; 8-bit samples need no stretching.
  enum Scale : uint8_t { Unit, Percent, Lab };
  IccHandle(cmsHTRANSFORM t, unsigned in_channels, Scale scale)
      : t_(t), in_channels_(in_channels), scale_(scale) {}
  ~IccHandle() { cmsDeleteTransform(t_); }
  IccHandle(const IccHandle&) = delete;
  IccHandle& operator=(const IccHandle&) = delete;
  cmsHTRANSFORM get() const { return t_; }
  unsigned in_channels() const { return in_channels_; }
  Scale scale() const { return scale_; }

 private:
  cmsHTRANSFORM t_;
  unsigned in_channels_;
  Scale scale_;
};

namespace {

void silent_handler(cmsContext, cmsUInt32Number, const char*) {}

// One context serves the whole process, and the static initialiser lets several threads ask for it
// first. Nothing here deletes it, so transforms held in statics can still be torn down at exit.
cmsContext lcms_context() {
  static cmsContext ctx = [] {
    cmsContext c = cmsCreateContext(nullptr, nullptr);
    cmsSetLogErrorHandlerTHR(c, silent_handler);
    return c;
  }();
  return ctx;
}

struct ProfileCloser {
  void operator()(void* p) const {
    if (p) cmsCloseProfile(p);
  }
};
using ProfilePtr = std::unique_ptr<void, ProfileCloser>;

// lcms takes a 32-bit length, so longer input is refused instead of being cut short by the cast.
ProfilePtr open_profile(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > 0xFFFFFFFFu) return nullptr;
  return ProfilePtr(cmsOpenProfileFromMemTHR(lcms_context(), bytes.data(),
                                             static_cast<cmsUInt32Number>(bytes.size())));
}

// The source format of a profile: its own colour space with n channels (lcms refuses a profile
// whose channel count differs from the layout, and does not always notice; it is checked here).
std::optional<cmsUInt32Number> source_format(cmsHPROFILE p, uint8_t n, bool is_float) {
  const cmsColorSpaceSignature sig = cmsGetColorSpace(p);
  // A three-channel profile offered with n = 4 stops here, before a transform could step through
  // the pixels with the wrong stride.
  if (cmsChannelsOfColorSpace(sig) != n) return std::nullopt;
  // The second argument is the bytes per sample, 4 for floats and 1 for 8-bit data.
  const cmsUInt32Number fmt = cmsFormatterForColorspaceOfProfile(p, is_float ? 4 : 1, is_float);
  if (fmt == 0 || T_CHANNELS(fmt) != n) return std::nullopt;
  return fmt;
}

// lcms allows both profiles to be closed once the transform exists, so neither srgb nor the
// caller's src has to outlive this call.
IccHandleRef make_transform(cmsHPROFILE src, uint8_t n, bool is_float) {
  auto fmt = source_format(src, n, is_float);
  if (!fmt) return nullptr;
  ProfilePtr srgb(cmsCreate_sRGBProfileTHR(lcms_context()));
  if (!srgb) return nullptr;
  cmsHTRANSFORM t = cmsCreateTransformTHR(lcms_context(), src, *fmt, srgb.get(),
                                          is_float ? TYPE_RGB_FLT : TYPE_RGB_8, INTENT_PERCEPTUAL,
                                          cmsFLAGS_NOCACHE);
  if (!t) return nullptr;
  IccHandle::Scale scale = IccHandle::Unit;
  const unsigned space = T_COLORSPACE(*fmt);
  if (space == PT_CMYK || space == PT_CMY) scale = IccHandle::Percent;
  if (space == PT_Lab) scale = IccHandle::Lab;
  return std::make_shared<const IccHandle>(t, n, scale);
}

// Twelve CMYK bytes are 3 pixels and need 9 bytes of RGB; ten input bytes fail the remainder test.
// Two empty buffers pass, and run then has nothing to do.
bool whole_pixels(size_t in_len, unsigned in_ch, size_t out_len, unsigned out_ch) {
  if (in_ch == 0 || in_len % in_ch != 0 || out_len % out_ch != 0) return false;
  return in_len / in_ch == out_len / out_ch;
}

// Strides are bytes per pixel, so one loop serves both 8-bit and float buffers. lcms counts pixels
// in 32 bits, hence the steps of at most 2^30.
void run(const IccHandle& h, const void* in, void* out, size_t pixels, size_t in_stride,
         size_t out_stride) {
  const auto* src = static_cast<const uint8_t*>(in);
  auto* dst = static_cast<uint8_t*>(out);
  while (pixels) {
    const size_t step = std::min<size_t>(pixels, 1u << 30);
    cmsDoTransform(h.get(), src, dst, static_cast<cmsUInt32Number>(step));
    src += step * in_stride;
    dst += step * out_stride;
    pixels -= step;
  }
}

uint8_t quantise(float v) {
  float x = v * 255.0f + 0.5f;
  // The negated comparison also catches NaN, whose cast to an integer would be undefined.
  if (!(x >= 0.0f)) return 0;
  if (x > 255.0f) x = 255.0f;
  return static_cast<uint8_t>(x);
}

}  // namespace

// The 8-bit transform is built at once and decides whether there is a record at all. The profile
// bytes are copied because the float transform is built later, when the caller's span may be gone.
IccTransformRef icc_transform_new(std::span<const uint8_t> profile, uint8_t n) {
  if (n != 1 && n != 3 && n != 4) return nullptr;
  ProfilePtr p = open_profile(profile);
  if (!p) return nullptr;
  auto bytes = make_transform(p.get(), n, false);
  if (!bytes) return nullptr;
  auto t = std::shared_ptr<IccTransform>(new IccTransform());
  t->profile_ = std::make_shared<const std::vector<uint8_t>>(profile.begin(), profile.end());
  t->n_ = n;
  // The ICC header keeps the device model in bytes 52 to 55, so at least 56 bytes must be present
  // for the compare to stay inside the span.
  t->marked_srgb_ = profile.size() >= 56 && std::memcmp(profile.data() + 52, "sRGB", 4) == 0;
  t->lab_data_ = cmsGetColorSpace(p.get()) == cmsSigLabData;
  t->bytes_ = std::move(bytes);
  return t;
}

// call_once lets threads share a const record: the first caller builds while the others wait. A
// failed build leaves float_ null and is not tried again.
IccHandleRef IccTransform::float_transform() const {
  std::call_once(float_once_, [this] {
    ProfilePtr p = open_profile(*profile_);
    if (p) float_ = make_transform(p.get(), n_, true);
  });
  return float_;
}

IccHandleRef icc_float_transform_get(const IccTransform& t) { return t.float_transform(); }

bool icc_convert_bytes(const IccTransform& t, std::span<const uint8_t> in, std::span<uint8_t> out) {
  const IccHandle& h = t.byte_transform();
  if (!whole_pixels(in.size(), h.in_channels(), out.size(), 3)) return false;
  run(h, in.data(), out.data(), out.size() / 3, h.in_channels(), 3);
  return true;
}

bool icc_run_floats(const IccHandle& h, std::span<const float> in, std::span<float> out) {
  const unsigned ch = h.in_channels();
  if (!whole_pixels(in.size(), ch, out.size(), 3)) return false;
  if (h.scale() == IccHandle::Unit) {
    run(h, in.data(), out.data(), out.size() / 3, ch * sizeof(float), 3 * sizeof(float));
    return true;
  }
  // lcms reads ink amounts as 0..100 and Lab as L* 0..100 with a*, b* around 0; the values
  // here are 0..1 (Lab normalised as L* / 100 and (a* + 128) / 255).
  std::vector<float> scaled(in.begin(), in.end());
  if (h.scale() == IccHandle::Percent) {
    for (float& v : scaled) v *= 100.0f;
  } else {
    // A stored L* of 0.5 becomes 50, and a stored a* of 128/255 becomes 0, the neutral value.
    for (size_t i = 0; i + 2 < scaled.size(); i += 3) {
      scaled[i] *= 100.0f;
      scaled[i + 1] = scaled[i + 1] * 255.0f - 128.0f;
      scaled[i + 2] = scaled[i + 2] * 255.0f - 128.0f;
    }
  }
  run(h, scaled.data(), out.data(), out.size() / 3, ch * sizeof(float), 3 * sizeof(float));
  return true;
}

// Lab input arrives as real L*, a*, b* and is first normalised, L* 50 to 0.5, though
// icc_run_floats stretches it again: that keeps one 0..1 input convention for every float
// transform.
bool icc_convert_floats(const IccTransform& t, std::span<const float> in, std::span<uint8_t> out) {
  std::vector<float> buffer(out.size(), 0.0f);
  std::vector<float> normalised;
  std::span<const float> src = in;
  if (t.lab_data()) {
    // A trailing partial triple is dropped here, so the pixel count check sees whole pixels only.
    const size_t k = in.size() / 3 * 3;
    normalised.resize(k);
    for (size_t i = 0; i < k; i += 3) {
      normalised[i] = in[i] * 0.01f;
      normalised[i + 1] = (in[i + 1] + 128.0f) * 0.003921569f;
      normalised[i + 2] = (in[i + 2] + 128.0f) * 0.003921569f;
    }
    src = normalised;
  }
  IccHandleRef h = icc_float_transform_get(t);
  if (!h) return false;
  if (!icc_run_floats(*h, src, buffer)) return false;
  for (size_t i = 0; i < out.size(); ++i) out[i] = quantise(buffer[i]);
  return true;
}

std::span<const uint8_t> builtin_cmyk_profile() {
  return std::span<const uint8_t>(builtin_cmyk::kData, builtin_cmyk::kSize);
}

// Relies on the built-in bytes being a usable four-channel profile, as the result is dereferenced
// without a test. The reference stays valid until the statics are destroyed.
const IccTransform& builtin_cmyk_icc() {
  static const IccTransformRef t = icc_transform_new(builtin_cmyk_profile(), 4);
  return *t;
}

const IccHandle* builtin_cmyk_float_transform() {
  // The lambda runs once, so a null result is kept as well as a good one. The static reference
  // owns the handle behind the raw pointer that callers get.
  static const IccHandleRef h = [] {
    ProfilePtr p = open_profile(builtin_cmyk_profile());
    return p ? make_transform(p.get(), 4, true) : nullptr;
  }();
  return h.get();
}

}  // namespace folaria::interpret
