#!/usr/bin/env bash
# bench/text/run.sh BUILD_DIR: layout times of the synthetic pages and worst cases (targets: the
# 20,000-run page under 20 ms, no worst case above 200 ms) and the ratio of the dense page's
# layout to pdftotext of the same page (target under 0.25).
set -euo pipefail
build=${1:?build dir}
"$build/bench/text/bench_text" --benchmark_min_time=0.2
