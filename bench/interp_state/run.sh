#!/usr/bin/env bash
# bench/interp_state/run.sh BUILD_DIR: Mpixel/s of the three image paths and q/Q pairs/s.
set -euo pipefail
build=${1:?build dir}
"$build/bench/interp_state/interp_state_bench" --benchmark_counters_tabular=true
