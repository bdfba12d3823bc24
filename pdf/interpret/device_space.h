#pragma once
// The colour spaces that G, g, RG, rg, K and k install: the run's /DefaultGray, /DefaultRGB or
// /DefaultCMYK when the resources define it, else a new device space; and two constructors the
// consumers use (DeviceCMYK for annotation colours, the Pattern space of the sh operator).
#include "pdf/interpret/colour_space.h"

namespace folaria::interpret {

ColorSpaceRef color_space_default_for_device(DefaultColorSpaces& defaults, DeviceFamily family);
ColorSpaceRef color_space_device_cmyk();
// A Pattern space over a new DeviceGray.
ColorSpaceRef color_space_pattern_default();
// The device space of a colour by its component count (1 gray, 3 RGB, 4 CMYK), else none.
ColorSpaceRef color_space_for_component_count(size_t n);

}  // namespace folaria::interpret
