#pragma once
#include "pdf/base/cpu_features.h"
#include "pdf/raster/core/types.h"

namespace folaria::raster {

using base::CpuFeatures;

// The highest level whose requirements the features meet.
SimdLevel level_from_features(const CpuFeatures& f);
// Of this processor's features, found once per process.
SimdLevel detected_simd_level();

}  // namespace folaria::raster
