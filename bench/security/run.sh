#!/usr/bin/env bash
# bench/security/run.sh BUILD_DIR: R6 open time (target under 100 ms) and AES MB/s, ours and
# OpenSSL's, in one run.
set -euo pipefail
build=${1:?build dir}
"$build/bench/security/security_bench" --benchmark_counters_tabular=true
