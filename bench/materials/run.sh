#!/usr/bin/env bash
# Strict base64 decoding of an upload's bytes: bench/materials/run.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
"$build/bench/materials/materials_bench"
