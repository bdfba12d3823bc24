#!/usr/bin/env bash
# The conversation cache at size: bench/chat/run.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
"$build/bench/chat/chat_bench" --benchmark_counters_tabular=true
