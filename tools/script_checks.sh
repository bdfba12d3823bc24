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
#                                  the script. $JOBS runs at a time (2).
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
  find "$dir/corrupted" -name '*.pdf' -print0 | xargs -0 -P "${JOBS:-2}" -n 8 bash -c '
    ovpdf=$0 words=()
    while [ "$1" != -- ]; do words+=("$1"); shift; done
    shift
    for f in "$@"; do
      cmd=()
      for w in "${words[@]}" ";"; do
        if [ "$w" != ";" ]; then cmd+=("${w//\{\}/$f}"); continue; fi
        timeout 60 "$ovpdf" "${cmd[@]}" >/dev/null 2>"$f.err"; rc=$?
        if [ $rc -ne 0 ] && [ $rc -ne 1 ]; then echo "FAIL ${cmd[*]} (status $rc)"; cat "$f.err"; exit 255; fi
        if [ $rc -eq 1 ] && [ "$(wc -l <"$f.err")" != 1 ]; then echo "FAIL ${cmd[*]}: not one line"; cat "$f.err"; exit 255; fi
        cmd=()
      done
    done' "$ovpdf" "$@" -- || exit 1
}

finish() {
  [ "$fails" = 0 ] && echo "$1"
  exit "$fails"
}
