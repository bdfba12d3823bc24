#!/usr/bin/env bash
# Local commands with 1,000 service calls held in flight, through the real command table:
# bench/invoke/slow_service_bench, and, when given, an earlier build of it run right after in
# the same run (for before and after). The peer of each figure is the same command alone.
#   bench/invoke/slow_service.sh BUILD_DIR [OTHER_SLOW_SERVICE_BENCH] [ROUNDS]
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
other=${2:-}
rounds=${3:-21}
tool="$build/bench/invoke/slow_service_bench"
[ -x "$tool" ] || { echo "slow_service: no $tool" >&2; exit 1; }
echo "this build:"
"$tool" "$rounds"
if [ -n "$other" ]; then
  echo "other build:"
  "$other" "$rounds"
fi
