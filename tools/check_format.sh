#!/usr/bin/env bash
# Fails when a C++ file of the repository differs from the repository's .clang-format style.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if ! git ls-files -z '*.cpp' '*.h' '*.cc' '*.hpp' '*.c' |
    xargs -0 -n 40 -P "$(nproc)" clang-format --dry-run -Werror 2>"$out"; then
  grep -E '^[^ ].*:[0-9]+:[0-9]+: (error|warning):' "$out" | cut -d: -f1 | sort -u |
    sed 's/^/format: differs from .clang-format: /' >&2
  echo "format: run clang-format -i on the files above" >&2
  exit 1
fi
