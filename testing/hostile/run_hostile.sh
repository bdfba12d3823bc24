#!/usr/bin/env bash
# Every ovpdf subcommand that reads a PDF over every hostile file (make_hostile.py), each run held
# to a time and a memory bound: malformed input may fail with its one line, never crash, hang or
# take the machine's memory.
#
#   run_hostile.sh OVPDF [DIR]   DIR holds the corpus (made there when missing; a temporary one
#                                by default). OV_HOSTILE_JOBS runs (default: the cores),
#                                OV_HOSTILE_SECONDS per run (30), OV_HOSTILE_MB of peak memory per
#                                run (1024; under AddressSanitizer its own RSS limit enforces it).
# A render must also show the file's expected flag (DIR/expected_flags, make_hostile.py's table):
# "incomplete" ("warning 2"), "complete", "refused" (the raster over its budget, in one line) or
# "failed" (any other one-line failure).
# One line per run that broke a bound, crashed or read otherwise, then the tally; the status is 1
# when any did.
set -euo pipefail
ovpdf=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dir=${2:-$work/corpus}
[ -n "$(ls "$dir"/*.pdf 2>/dev/null)" ] || python3 "$here/make_hostile.py" "$dir"
jobs=${OV_HOSTILE_JOBS:-$(nproc)}
seconds=${OV_HOSTILE_SECONDS:-30}
mb=${OV_HOSTILE_MB:-1024}

# The runs of one PDF. Object 4 is the first page's content, object 5 the stream under attack.
runs_of() {
  local f=$1 o=$work/out
  cat <<EOF
info $f
pages $f
object $f 5
stream $f 4
stream $f 5
ops $f 1
fonts $f --page 1
glyphs $f --page 1
gs $f --page 1 G0
shading $f --page 1 Sh0
colour $f --page 1 --space DeviceRGB --in 0.5,0.5,0.5
function $f 5 --in 0.5
images $f --page 1 --list
images $f --object 5 -o $o.png
render $f --page 1 --dpi 72 -o $o.png
text $f
inspect $f
inspect $f --source cos --json
inspect $f --source loader
cos $f --numbers
cos $f --stream 5
load $f --dump
load $f --stream 5 0
EOF
}

runs_of_jbig2() { echo "jbig2 $1 -o $work/out.pbm"; }

# The flag a file's render must show; empty for a file the table does not know.
flag_of() { awk -v n="${1%.*}" '$1 == n { print $2 }' "$dir/expected_flags" 2>/dev/null || true; }

# What a render showed: its status, its report (standard output) and its line (standard error).
flag_read() {
  local status=$1 report=$2 err=$3
  if [ "$status" -ne 0 ]; then
    if grep -q "over the renderer's budget" "$err"; then echo refused; else echo failed; fi
  elif grep -q '^warning 2' "$report"; then
    echo incomplete
  else
    echo complete
  fi
}

asan=""
grep -q __asan_init "$ovpdf" && asan=1

# One run: the file's tag, then the subcommand and its arguments. Prints why it failed, if it did.
one() {
  local tag=$1
  shift
  local err=$work/err.$tag status=0 report=/dev/null
  local args=("${@//$work\/out/$work/out.$tag}")
  [ "$1" != render ] || report=$work/report.$tag
  (
    # Outside a sanitizer, a ceiling on address space keeps a runaway run from the machine's
    # memory; the bound itself is the peak resident size measured below.
    [ -n "$asan" ] || ulimit -v $((mb * 1024 * 4))
    exec /usr/bin/time -f '%M' -o "$work/rss.$tag" timeout -k 5 "$seconds" \
      "$ovpdf" "${args[@]}" >"$report" 2>"$err"
  ) || status=$?
  local rss
  rss=$(tail -1 "$work/rss.$tag" 2>/dev/null || echo 0)
  [[ $rss =~ ^[0-9]+$ ]] || rss=0
  local what=""
  if grep -q 'rss limit' "$err"; then
    what="memory (over $mb MB)"
  elif grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$err"; then
    what="crash: $(grep -m1 -E 'ERROR: |runtime error:' "$err" | cut -c1-160)"
  elif [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    what="time (over $seconds s)"
  elif [ "$status" -gt 128 ]; then
    what="crash: signal $((status - 128))"
  elif [ "$rss" -gt $((mb * 1024)) ]; then
    what="memory ($((rss / 1024)) MB)"
  elif [ "$1" = render ]; then
    local want got
    want=$(flag_of "$tag")
    got=$(flag_read "$status" "$report" "$err")
    [ -z "$want" ] || [ "$got" = "$want" ] || what="reads as $got, expected $want"
  fi
  rm -f "$err" "$work/rss.$tag" "$work/out.$tag".* "$work/report.$tag"
  [ -z "$what" ] || echo "ovpdf ${args[0]}: $what"
}

# Every run of one file in turn; after a run that hit the time bound the file's other runs are
# not tried (each would wait as long), so a file costs at most one time bound more than its runs.
one_file() {
  local f=$1 tag line why
  tag=$(basename "$f")
  while read -r line; do
    # shellcheck disable=SC2086
    why=$(one "$tag" $line)
    [ -z "$why" ] || echo "hostile: $tag: $why"
    if [[ $why == *"time (over"* ]]; then
      echo "hostile: $tag: the file's remaining runs not tried after the time bound"
      break
    fi
  done < <(case "$f" in *.jb2) runs_of_jbig2 "$f" ;; *) runs_of "$f" ;; esac)
}
export -f one one_file runs_of runs_of_jbig2 flag_of flag_read
export ovpdf work seconds mb asan dir
# A sanitized program stops itself at the memory bound (its shadow memory rules out rlimits).
export ASAN_OPTIONS="hard_rss_limit_mb=$mb:detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:${UBSAN_OPTIONS:-}"

start=$SECONDS
{ ls "$dir"/*.pdf; ls "$dir"/*.jb2 2>/dev/null || true; } | xargs -P "$jobs" -I{} bash -c 'one_file "$1"' _ {} |
  sort | tee "$work/failed"
files=$(ls "$dir" | grep -cE '\.(pdf|jb2)$')
failed=$(grep -vc 'not tried' "$work/failed" || true)
bad=$(cut -d: -f2 "$work/failed" | sort -u | grep -c . || true)
echo "hostile: $files files in $((SECONDS - start)) s: $failed runs broke a bound or crashed" \
  "($bad files)"
[ "$failed" -eq 0 ]
