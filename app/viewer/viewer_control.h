#pragma once
// The viewer's control: a slow page, a short time limit or no parser threads at all, put in
// place of the engine's own for the raster sessions opened afterwards.
#include <chrono>
#include <optional>

#include "pdf/jobs/raster_pool.h"

namespace orvanta {

struct RasterJobHooks {
  std::optional<std::chrono::nanoseconds> job_time_limit;
  std::optional<std::chrono::nanoseconds> request_limit;
  folaria::jobs::JobRunner runner;  // empty: the engine's
  bool no_parser_threads = false;   // as if not one could be started
};

}  // namespace orvanta

namespace orvanta::control {

// Sessions opened afterwards use these hooks (the default: none of them).
void set_raster_job_hooks(RasterJobHooks hooks);

}  // namespace orvanta::control
