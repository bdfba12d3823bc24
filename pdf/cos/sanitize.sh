#!/usr/bin/env bash
# Builds the object layer's tests and ovpdf under AddressSanitizer and ThreadSanitizer: 10,000
# mutated fixtures in process and 10,000 through `ovpdf cos` (no report, no hang), then the
# threaded loads under TSan. Not part of the default suite: it takes minutes.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${JOBS:-4}
count=${OV_MUTATION_ITERATIONS:-10000}
for san in address thread; do
  dir="$src/build-$san"
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOV_SANITIZE=$san >/dev/null
  cmake --build "$dir" -j "$jobs" --target folaria_cos_test ovpdf
  if [ "$san" = thread ]; then
    TSAN_OPTIONS=halt_on_error=1 "$dir/pdf/cos/folaria_cos_test" --gtest_filter='CosThreads.*'
    continue
  fi
  OV_MUTATION_ITERATIONS=$count "$dir/pdf/cos/folaria_cos_test" --gtest_filter='CosMutation.*'
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  python3 - "$work" "$count" <<'PY'
import os, random, sys, zlib
work, count = sys.argv[1], int(sys.argv[2])
def doc(objs, stream):
    out = bytearray(b"%PDF-1.7\n"); offs = []
    for i, o in enumerate(objs, 1):
        offs.append(len(out)); out += b"%d 0 obj\n" % i + o + b"\nendobj\n"
    offs.append(len(out)); z = zlib.compress(stream)
    out += b"%d 0 obj\n<< /Length %d /Filter /FlateDecode >>\nstream\n" % (len(objs) + 1, len(z)) + z + b"\nendstream\nendobj\n"
    x = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(offs) + 1) + b"".join(b"%010d 00000 n \n" % o for o in offs)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(offs) + 1, x)
    return bytes(out)
seed = doc([b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /Contents 4 0 R /A [1 (x) <41> /N 2.5] >>"],
           b"0 0 m 10 10 l S " * 50)
rng = random.Random(29)
for i in range(count):
    b = bytearray(seed)
    for _ in range(rng.randint(1, 8)):
        at = rng.randrange(len(b)) if b else 0
        k = rng.randrange(4)
        if k == 0 and b: b[at] = rng.randrange(256)
        elif k == 1: del b[at:at + rng.randint(1, 16)]
        elif k == 2: b[at:at] = bytes(rng.choice(b"0123456789 <>[]/()Robj") for _ in range(rng.randint(1, 4)))
        else: del b[at:]
    open(os.path.join(work, "m%05d.pdf" % i), "wb").write(b)
PY
  export ASAN_OPTIONS=exitcode=99
  find "$work" -name '*.pdf' -print0 | xargs -0 -P "$jobs" -n 1 sh -c '
    for mode in "" --numbers "--object 3" "--stream 4"; do
      timeout 20 "$0" cos "$1" $mode >/dev/null 2>"$1.err"; rc=$?
      if [ $rc -eq 99 ] || [ $rc -eq 124 ] || [ $rc -gt 128 ]; then echo "FAIL $1 $mode ($rc)"; cat "$1.err"; exit 255; fi
    done' "$dir/tools/ovpdf"
done
echo "sanitize: address and thread builds clean"
