#!/usr/bin/env bash
# Builds the interpreter tests and ovpdf under AddressSanitizer and ThreadSanitizer and runs the
# function, colour and settings tests (eight threads on one fresh ICC record among them) and the
# command-line checks. Not part of the default suite: it takes minutes.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${JOBS:-4}
filter='Sampled.*:Exponential.*:Functions.*:Stitching.*:ShadingFunction.*:PostScript.*:SipHash.*:'
filter+='ObjectCacheKey.*:ColorSpace*:IccBased*:ColorToRgba.*:ImageData.*:Icc.*:Transfer.*:'
filter+='Cmyk.*:Settings.*:PathAsRect.*:WidenDegenerateFill.*:ZeroLengthSubpaths.*:Annotations.*'
for san in address thread; do
  dir="$src/build-$san"
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOV_SANITIZE=$san >/dev/null
  cmake --build "$dir" -j "$jobs" --target folaria_interpret_test ovpdf
  TSAN_OPTIONS=halt_on_error=1 "$dir/pdf/interpret/folaria_interpret_test" --gtest_filter="$filter"
  bash "$src/tools/ovpdf_cli_test.sh" "$dir/tools/ovpdf"
done
echo "colour sanitize: address and thread builds clean"
