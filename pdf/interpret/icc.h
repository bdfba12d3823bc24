#pragma once
// ICC profiles to sRGB through Little CMS: the shared record behind an ICCBased space (an eager
// 8-bit transform and a float transform built on first use), the two conversions, and the
// built-in CMYK profile that every DeviceCMYK colour goes through. lcms stays out of this header.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace folaria::interpret {

// A shared handle to a transform of the colour-management module.
class IccHandle;
using IccHandleRef = std::shared_ptr<const IccHandle>;

enum class IccLayout : uint8_t { Gray = 1, Rgb = 3, FourChannel = 4 };

class IccTransform;
using IccTransformRef = std::shared_ptr<const IccTransform>;
IccTransformRef icc_transform_new(std::span<const uint8_t> profile, uint8_t n);

class IccTransform {
 public:
  uint8_t component_count() const { return n_; }
  IccLayout layout() const { return static_cast<IccLayout>(n_); }
  bool marked_srgb() const { return marked_srgb_; }
  bool lab_data() const { return lab_data_; }
  // The float transform, built once on first use; null when the module cannot build it.
  IccHandleRef float_transform() const;

  const IccHandle& byte_transform() const { return *bytes_; }

 private:
  friend IccTransformRef icc_transform_new(std::span<const uint8_t> profile, uint8_t n);
  IccTransform() = default;

  std::shared_ptr<const std::vector<uint8_t>> profile_;  // kept to build the float transform
  uint8_t n_ = 0;
  bool marked_srgb_ = false;
  bool lab_data_ = false;
  IccHandleRef bytes_;
  mutable std::once_flag float_once_;
  mutable IccHandleRef float_;
};

// None when the bytes are no profile, n is not 1, 3 or 4, or no 8-bit transform to sRGB exists
// for the profile with the layout that n selects.
IccTransformRef icc_transform_new(std::span<const uint8_t> profile, uint8_t n);
// 8-bit samples in the record's layout to 3 bytes per pixel; whole pixels, equal counts.
bool icc_convert_bytes(const IccTransform& t, std::span<const uint8_t> in, std::span<uint8_t> out);
// Real component values (0..1; Lab data as L*, a*, b*) to 3 bytes per pixel.
bool icc_convert_floats(const IccTransform& t, std::span<const float> in, std::span<uint8_t> out);
IccHandleRef icc_float_transform_get(const IccTransform& t);

// Runs a float transform: in and out are whole pixels of 0..1 reals (CMYK and gray and RGB
// alike); false on a mismatch or a module error.
bool icc_run_floats(const IccHandle& h, std::span<const float> in, std::span<float> out);

std::span<const uint8_t> builtin_cmyk_profile();
const IccTransform& builtin_cmyk_icc();
// The float transform from the built-in CMYK profile to sRGB; null when it cannot be built.
const IccHandle* builtin_cmyk_float_transform();

}  // namespace folaria::interpret
