#!/usr/bin/env bash
# Builds the loader's tests and ovpdf under AddressSanitizer with UndefinedBehaviorSanitizer, runs
# the in-process mutation test and 10,000 corrupted files through `ovpdf load`, then the threaded
# loads under ThreadSanitizer. Not part of the default suite: it takes minutes.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${JOBS:-4}
count=${OV_MUTATION_ITERATIONS:-10000}
for san in address,undefined thread; do
  dir="$src/build-${san%%,*}"
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOV_SANITIZE=$san >/dev/null
  if [ "$san" = thread ]; then
    cmake --build "$dir" -j "$jobs" --target folaria_loader_test
    TSAN_OPTIONS=halt_on_error=1 "$dir/pdf/loader/folaria_loader_test" \
      --gtest_filter='LoaderObjects.TwentyThousand*:LoaderObjectStreams.*:LoaderDecryption.*'
    continue
  fi
  cmake --build "$dir" -j "$jobs" --target folaria_loader_test ovpdf
  OV_MUTATION_ITERATIONS=$count "$dir/pdf/loader/folaria_loader_test" --gtest_filter='LoaderMutation.*'
  JOBS=$jobs bash "$src/tools/ovpdf_loader_mutation_test.sh" "$dir/tools/ovpdf" "$count"
done
echo "sanitize: loader clean under address, undefined and thread"
