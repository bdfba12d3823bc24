#!/usr/bin/env bash
# The server-sent event reader on loopback: bench/streams/run.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
"$build/bench/streams/streams_bench" --benchmark_counters_tabular=true
"$build/bench/streams/circle_chat_bench" --benchmark_counters_tabular=true
"$build/bench/streams/call_ws_bench" --benchmark_counters_tabular=true
