#!/usr/bin/env bash
# bench/raster/run.sh BUILD_DIR [FILTER]: prints each case's time per level and the ratio
# ours/cairo from the median repetition of each. Repetitions run interleaved, so ours and cairo
# see the same machine. Then the weight of curves: per scene, the pixels of ours (each level)
# and of cairo off by more than 16 levels from an 8x supersampled reference.
set -euo pipefail
build=${1:-build-bench}
filter=${2:-.}
"$build/bench/raster/raster_bench" --benchmark_min_time=0.05 --benchmark_repetitions=5 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_filter="$filter"
"$build/bench/raster/raster_bench" --weight
