#!/usr/bin/env bash
# Library sync apply and streamed downloads: bench/library/run.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
"$build/bench/library/library_bench" --benchmark_counters_tabular=true
