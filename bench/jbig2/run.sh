#!/usr/bin/env bash
# bench/jbig2/run.sh BUILD_DIR: our decoder and jbig2dec on the same generated files, repetitions
# interleaved, ratios from the median repetition.
set -euo pipefail
build=${1:?build dir}
"$build/bench/jbig2/bench_jbig2" --benchmark_min_time=0.5 --benchmark_repetitions=5 \
  --benchmark_enable_random_interleaving=true
