#!/usr/bin/env bash
# The request core against a 300 MB answer: bench/api/run.sh BUILD_DIR (prints peak RSS)
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
"$build/bench/api/api_bench" --benchmark_counters_tabular=true
