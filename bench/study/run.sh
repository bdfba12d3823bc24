#!/usr/bin/env bash
# The planner's offline due cards over 100,000 card rows: bench/study/run.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
"$build/bench/study/study_bench" --benchmark_counters_tabular=true
# Large stored answers opened offline, beside their peers (repetitions as the argument).
"$build/bench/study/stored_answers_bench" 5
