#!/usr/bin/env bash
# Reading a large argument: `ov-invoke device_id @FILE` (the whole argument is read, with the
# duplicate-key check, before the command runs) beside `python3 -c` reading the same file with
# its json module, whole processes, interleaved, median wall time of each. Two files: 100,000
# {"k": i} objects (1.4 MB) and 1,450,000 of them (22 MB). A second build directory, when given,
# is timed in the same rounds (an earlier build, for before and after), each run cut at 30 s.
#   bench/invoke/args.sh BUILD_DIR [OTHER_BUILD_DIR] [RUNS]
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
other=${2:-}
runs=${3:-11}
tool="$build/tools/ov-invoke"
[ -x "$tool" ] || { echo "args: no $tool" >&2; exit 1; }
[ -z "$other" ] || other=$(cd "$other" && pwd)/tools/ov-invoke
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" OV_UPDATE_CHECK=0
unset XDG_DATA_HOME XDG_CACHE_HOME DISPLAY WAYLAND_DISPLAY
python3 - "$home" <<'EOF'
import json, sys
for name, n in (("small", 100000), ("large", 1450000)):
    with open(f"{sys.argv[1]}/{name}.json", "w") as f:
        json.dump({"modules": [{"k": i} for i in range(n)]}, f)
EOF
"$tool" device_id '{}' >/dev/null

now() { date +%s%N; }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
for name in small large; do
  file="$home/$name.json"
  ours=() peer=() before=() cut=
  for ((i = 0; i < runs; i++)); do
    t0=$(now); "$tool" device_id "@$file" >/dev/null; t1=$(now)
    python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$file"; t2=$(now)
    ours+=($(((t1 - t0) / 1000000))) peer+=($(((t2 - t1) / 1000000)))
    if [ -n "$other" ] && [ -z "$cut" ]; then
      t3=$(now); timeout 30 "$other" device_id "@$file" >/dev/null || true; t4=$(now)
      before+=($(((t4 - t3) / 1000000)))
      [ "${before[-1]}" -lt 30000 ] || { before=(30000) cut=1; }
    fi
  done
  mo=$(median "${ours[@]}") mp=$(median "${peer[@]}")
  line=$(printf 'args %s (%d bytes): ov-invoke %d ms, python3 json %d ms' "$name" \
    "$(stat -c %s "$file")" "$mo" "$mp")
  if [ -n "$other" ]; then
    mb=$(median "${before[@]}")
    if [ "$mb" -ge 30000 ]; then line+=', other build over 30 s'; else line+=", other build $mb ms"; fi
  fi
  printf '%s (median of %d interleaved runs); ratio %.2f\n' "$line" "$runs" \
    "$(awk -v a="$mo" -v b="$mp" 'BEGIN { print a / b }')"
done
