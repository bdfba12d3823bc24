#!/usr/bin/env bash
# bench/raster/run.sh BUILD_DIR: prints each case's time per level and the ratio ours/cairo.
set -euo pipefail
build=${1:-build-bench}
"$build/bench/raster/raster_bench" --benchmark_min_time=0.05
