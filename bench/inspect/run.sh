#!/usr/bin/env bash
# `ovpdf inspect --json` on real files through both readers beside `qpdf --json` in one run; prints
# our time over qpdf's per file (below 1 means faster). Files: the PDFs given in INSPECT_FILES, or
# the documentation PDFs Debian installs, or a generated fixture.
set -euo pipefail
build=${1:-build-bench}
ovpdf="$build/tools/ovpdf"
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
files=(${INSPECT_FILES:-})
if [ ${#files[@]} -eq 0 ]; then
  mapfile -t files < <(find /usr/share/doc /usr/share/R -name '*.pdf' -size +100k 2>/dev/null | sort | head -4)
fi
if [ ${#files[@]} -eq 0 ]; then
  python3 "$src/testing/pdf_peers/inspect_fixture.py" "$tmp/fixture.pdf"
  files=("$tmp/fixture.pdf")
fi
runs=${INSPECT_RUNS:-5}
best() {  # the fastest of $runs runs of the command, in seconds
  python3 - "$runs" "$@" <<'PY'
import subprocess, sys, time
n, cmd = int(sys.argv[1]), sys.argv[2:]
best = None
for _ in range(n):
    t = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t = time.perf_counter() - t
    best = t if best is None or t < best else best
print(f"{best:.4f}")
PY
}
for f in "${files[@]}"; do
  q=$(best qpdf --json "$f")
  for road in cos loader; do
    o=$(best "$ovpdf" inspect "$f" --json --source "$road")
    python3 -c "import sys; o, q = map(float, sys.argv[1:3]); print(f'{sys.argv[3]} ({sys.argv[4]}): ours {o:.4f} s, qpdf --json {q:.4f} s, ratio {o / q:.2f}')" \
      "$o" "$q" "$(basename "$f")" "$road"
  done
done
