#!/usr/bin/env bash
# Whole documents through the page-job pool beside pdftotext, mutool and pdftoppm in one run.
# Usage: bench/text/documents.sh BUILD_DIR [PDF ...]
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
shift || true
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
files=()
for f in /usr/share/doc/r-doc-pdf/manual/R-intro.pdf /usr/share/doc/r-doc-pdf/manual/R-data.pdf; do
  [ -f "$f" ] && files+=("$f")
done
files+=("$@")
/usr/bin/python3 "$here/documents.py" "$build/tools/ovpdf" "$work" "${files[@]}"
