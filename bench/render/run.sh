#!/usr/bin/env bash
# Whole-document render beside `mutool draw` and `pdftoppm` on the same files in one run: 72 and
# 150 dpi, one thread (pinned to one CPU) and all threads, time, CPU and peak memory ratios per file
# (medians of interleaved runs) and the targets they miss; then the PSNR of every page of our
# 72 dpi render against both peers at the same size. Then the long-path pages (10^7 segments of
# one fill, a plot line of 2*10^6 points, 10^6 separate fills) beside mutool: time, peak, PSNR.
# Usage: bench/render/run.sh BUILD_DIR [PDF ...]
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
shift || true
here=$(cd "$(dirname "$0")" && pwd)
docs=(/usr/share/doc/r-doc-pdf/manual/R-intro.pdf /usr/share/doc/r-doc-pdf/manual/R-data.pdf
      /usr/share/doc/libtasn1-doc/libtasn1.pdf)
source "$here/files.sh"
/usr/bin/python3 "$here/compare.py" "$build/tools/ovpdf" "$work" "${files[@]}"
/usr/bin/python3 "$here/long_paths.py" "$build/tools/ovpdf"
