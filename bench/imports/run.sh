#!/usr/bin/env bash
# bench/imports/run.sh BUILD_DIR: the web page imports at the program's own pace and limits (700 ms
# ticks, 40 of them, 150 s in all) under Xvfb, against pages served on 127.0.0.1: a short settled
# article, a near-empty page, a refused port, a server that never answers, an HTTP 404 and TLS
# spoken to a plain server. Prints each import's time and answer.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
if [ ! -x "$build/app/imports/ov_imports_test" ] || ! command -v Xvfb > /dev/null; then
  echo "imports: needs the tests built in $build and Xvfb; skipped"
  exit 0
fi
OV_IMPORTS_REAL_PACE=1 "$build/app/imports/ov_imports_test" \
  --gtest_filter='ImportWindowsDesktop.ReaderWindowEndsWhenThePageSettlesOrCannotLoad' |
  grep -v '^\[\|^Running main\|^Note: '
