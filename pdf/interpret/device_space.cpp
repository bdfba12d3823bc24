/*
 * Hands out shared, immutable colour spaces for the device families. The resources' default comes
 * first, through a slot in DefaultColorSpaces that remembers its lookup, and a freshly allocated
 * device space is the fallback.
 */
#include "pdf/interpret/device_space.h"

namespace folaria::interpret {

ColorSpaceRef color_space_device_cmyk() {
  return std::make_shared<const ColorSpace>(ColorSpace{DeviceCmykSpace{}});
}

ColorSpaceRef color_space_pattern_default() {
  return std::make_shared<const ColorSpace>(ColorSpace{PatternSpace{color_space_device_gray()}});
}

ColorSpaceRef color_space_default_for_device(DefaultColorSpaces& defaults, DeviceFamily family) {
  // A filled slot is used as it stands, even when its space is null, so a run without a default
  // does not repeat the lookup.
  const DefaultColorSpaces::Slot& slot = defaults.slots[static_cast<size_t>(family)].filled
                                             ? defaults.slots[static_cast<size_t>(family)]
                                             : color_space_default_resolve(defaults, family);
  if (slot.space) return slot.space;
  switch (family) {
    case DeviceFamily::Gray:
      return color_space_device_gray();
    case DeviceFamily::RGB:
      return color_space_device_rgb();
    case DeviceFamily::CMYK:
      return color_space_device_cmyk();
  }
  return color_space_device_gray();
}

ColorSpaceRef color_space_for_component_count(size_t n) {
  if (n == 1) return color_space_device_gray();
  if (n == 3) return color_space_device_rgb();
  if (n == 4) return color_space_device_cmyk();
  return nullptr;
}

}  // namespace folaria::interpret
