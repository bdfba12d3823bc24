#!/usr/bin/env bash
# Whole-document render beside `mutool draw` and `pdftoppm` on the same files in one run: 72 and
# 150 dpi, one thread (pinned to one CPU) and all threads, time ratio per file and peak memory;
# then the PSNR of every page of our 72 dpi render against both peers at the same size.
# Usage: bench/render/run.sh BUILD_DIR [PDF ...]
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
shift || true
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$here/../../testing/render/make_render_fixtures.py" "$work/fixtures"
files=("$work"/fixtures/*.pdf)
for f in /usr/share/doc/r-doc-pdf/manual/R-intro.pdf /usr/share/doc/r-doc-pdf/manual/R-data.pdf \
         /usr/share/doc/libtasn1-doc/libtasn1.pdf; do
  [ -f "$f" ] && files+=("$f")
done
files+=("$@")
/usr/bin/python3 "$here/compare.py" "$build/tools/ovpdf" "$work" "${files[@]}"
