#!/usr/bin/env bash
# Local read commands on a large course: bench/db/run.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
"$build/bench/db/db_bench" --benchmark_counters_tabular=true
# Two processes on one data folder: a long sync beside another writer, a score beside a held write.
bash "$(dirname "$0")/two_process.sh" "$build"
# A sync of 200,000 modules killed at several points, beside a reader and a long write of another
# process, and a score's wait during it.
bash "$(dirname "$0")/sync_whole.sh" "$build"
