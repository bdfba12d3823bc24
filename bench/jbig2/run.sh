#!/usr/bin/env bash
# bench/jbig2/run.sh BUILD_DIR: our decoder and jbig2dec on the same generated files.
set -euo pipefail
build=${1:?build dir}
"$build/bench/jbig2/bench_jbig2" --benchmark_min_time=0.5
