#pragma once
// The materials' control: the upload's watch, stall and retry timings, shortened here.
#include "app/materials/upload.h"

namespace orvanta::control {

// The timings of uploads started afterwards.
void set_upload_timings(const UploadTimings& timings);

}  // namespace orvanta::control
