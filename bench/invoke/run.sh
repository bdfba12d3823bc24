#!/usr/bin/env bash
# Start-up of a command that needs no service: `ov-invoke db_courses` against `sqlite3` reading
# the same table of the same database, whole processes, interleaved, median wall time of each.
#   bench/invoke/run.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
runs=${2:-41}
tool="$build/tools/ov-invoke"
[ -x "$tool" ] || { echo "invoke: no $tool" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "invoke: sqlite3 is not installed" >&2; exit 1; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" OV_UPDATE_CHECK=0
unset XDG_DATA_HOME XDG_CACHE_HOME DISPLAY WAYLAND_DISPLAY
# The first run makes the guest database; the peer then reads the same file.
"$tool" db_courses '{}' >/dev/null
db="$home/.local/share/com.orvanta.desktop/users/_guest/orvanta.db"
[ -f "$db" ] || { echo "invoke: the tool made no database at $db" >&2; exit 1; }

now() { date +%s%N; }
ours=() peer=()
for ((i = 0; i < runs; i++)); do
  t0=$(now); "$tool" db_courses '{}' >/dev/null; t1=$(now)
  sqlite3 "$db" 'SELECT * FROM courses ORDER BY position;' >/dev/null; t2=$(now)
  ours+=($(((t1 - t0) / 1000))) peer+=($(((t2 - t1) / 1000)))
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mo=$(median "${ours[@]}") mp=$(median "${peer[@]}")
printf 'invoke: ov-invoke db_courses %d us, sqlite3 of the same table %d us (median of %d interleaved runs); ratio %.2f\n' \
  "$mo" "$mp" "$runs" "$(awk -v a="$mo" -v b="$mp" 'BEGIN { print a / b }')"
# Large arguments, in process and as whole runs beside python3's json; local commands beside a
# thousand held service calls.
"$build/bench/invoke/args_bench"
bash "$(dirname "$0")/args.sh" "$build"
bash "$(dirname "$0")/slow_service.sh" "$build"
# And in the window, when the build has the probe program (a test build) and Xvfb is there.
if [ -x "$build/app/orvanta-probe" ] && command -v Xvfb >/dev/null; then
  bash "$(dirname "$0")/slow_window.sh" "$build"
fi
