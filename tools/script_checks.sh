# What the command-line test scripts of the engine share; sourced once `ovpdf` names the tool.
#   dir    a scratch directory, removed on exit
#   fails  how many checks failed so far
#   check NAME STATUS COMMAND...   COMMAND must end with STATUS, and when that is not 0 with one
#                                  line on standard error; its output stays in $dir/out and
#                                  $dir/err. Answers 1 when it failed.
#   fail_check NAME TEXT           counts a failure of a check made in the script itself
#   corrupted_copies_never_crash COUNT PDF... -- ARGS...
#                                  COUNT corrupted copies of the PDFs, each run through ovpdf with
#                                  every argument set of ARGS (sets separated by ";", {} standing
#                                  for the copy): each run ends within 60 s with status 0, or 1 and
#                                  one line of error; a crash, a hang or a sanitizer report ends
#                                  the script. $JOBS processes at a time (2).
#   finish MESSAGE                 prints MESSAGE when nothing failed; exits with the count
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fails=0
script_checks_src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

fail_check() {
  echo "FAIL $1: $2"
  fails=$((fails + 1))
}

check() {
  local name=$1 want=$2
  shift 2
  "$@" >"$dir/out" 2>"$dir/err"
  local got=$?
  if [ "$got" != "$want" ]; then
    fail_check "$name" "status $got, wanted $want"; cat "$dir/err"; return 1
  fi
  if [ "$want" != 0 ] && [ "$(wc -l <"$dir/err")" != 1 ]; then
    fail_check "$name" "wanted one line of error"; cat "$dir/err"; return 1
  fi
  return 0
}

corrupted_copies_never_crash() {
  local count=$1
  shift
  local sources=()
  while [ "$1" != -- ]; do sources+=("$1"); shift; done
  shift
  mkdir -p "$dir/corrupted"
  python3 "$script_checks_src/testing/pdf_peers/mutate_pdf.py" "$dir/corrupted" "$count" \
    "${sources[@]}" || exit 1
  export ASAN_OPTIONS=${ASAN_OPTIONS:-}:exitcode=99
  # ovpdf-loops (beside ovpdf) runs a thousand copies through ovpdf's own table in one process
  # and checks each run; a crash ends it, so the last copy it named shows what happened.
  local loops
  loops=$(dirname "$ovpdf")/ovpdf-loops
  [ -x "$loops" ] || { echo "FAIL: no $loops"; exit 1; }
  find "$dir/corrupted" -name '*.pdf' -print0 | sort -z | xargs -0 -P "${JOBS:-2}" -n 1000 bash -c '
    loops=$0 log=$(mktemp)
    "$loops" "$@" >"$log"; rc=$?
    last=$(tail -n 1 "$log"); rm -f "$log"
    [ $rc -eq 0 ] && exit 0
    if [ $rc -ne 255 ] && [ $rc -ne 124 ]; then
      echo "FAIL $(basename "$last") (status $rc)"; cat "$last.err"
    fi
    exit 255' "$loops" "$@" -- || exit 1
}

finish() {
  [ "$fails" = 0 ] && echo "$1"
  exit "$fails"
}
