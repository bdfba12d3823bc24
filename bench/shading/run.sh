#!/usr/bin/env bash
# Runs the shading benchmarks: Coons and tensor patches rasterised per second, one patch filled and
# read back as colours or filled straight into 8-bit pixels (pixels per second), bytes held by the
# pixel map of a mesh covering 512 x 512 and 2048 x 2048 pixels, stop-table build time of a
# stitching function of 16 curved pieces.
set -euo pipefail
build=${1:-build-bench}
"$build/bench/shading/shading_bench" --benchmark_format=console
