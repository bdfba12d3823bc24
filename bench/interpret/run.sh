#!/usr/bin/env bash
# Runs the interpreter benchmarks: Mpixel/s of the 8-bit ICC and CMYK paths against the float
# path, evaluations/s of sampled and type 4 functions, peak memory of the hostile fixtures.
set -euo pipefail
build=${1:-build-bench}
"$build/bench/interpret/interpret_bench" --benchmark_format=console
