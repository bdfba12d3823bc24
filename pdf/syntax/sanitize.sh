#!/usr/bin/env bash
# Builds the syntax tests under AddressSanitizer (with a 10,000-copy mutation loop) and under
# ThreadSanitizer, and runs them. Not part of the default suite: it takes minutes.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${JOBS:-4}
for san in address thread; do
  dir="$src/build-$san"
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOV_SANITIZE=$san >/dev/null
  cmake --build "$dir" -j "$jobs" --target folaria_syntax_test
  if [ "$san" = address ]; then
    OV_MUTATION_ITERATIONS=${OV_MUTATION_ITERATIONS:-10000} "$dir/pdf/syntax/folaria_syntax_test"
  else
    TSAN_OPTIONS=halt_on_error=1 "$dir/pdf/syntax/folaria_syntax_test" \
      --gtest_filter='Resolution.*:Open.*:Peers.*:Mutation.*'
  fi
done
echo "sanitize: address and thread builds clean"
