#!/usr/bin/env bash
# One Flate stream of 100 and of 256 MiB decoded through the loader (`ovpdf load FILE --stream 4
# 0`) beside the streaming decode of `ovpdf stream FILE 4` (the aim: at most 1.1 times its CPU)
# and qpdf's, each writing the bytes to /dev/null; then a bomb of 300 MiB of zeros refused at the
# 256 MiB limit by the loader and the object layer (`ovpdf cos FILE --stream 4`): the peak it held.
# OVPDF_BEFORE=PATH adds an older ovpdf.
# Usage: bench/loader/big_streams.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PYTHONPATH="$here/.."
for mib in 100 256; do
  python3 "$here/make_big_stream.py" "$work/big$mib.pdf" "$mib"
  /usr/bin/python3 - "$build/tools/ovpdf" "$work/big$mib.pdf" "$runs" "$mib" <<'PY'
import os, sys
from interleaved import interleaved, print_rows
ovpdf, pdf, runs, mib = sys.argv[1:5]
def sh(cmd):
    return ["sh", "-c", cmd + " > /dev/null"]
load = [("ovpdf load --stream (this build)", sh(f"'{ovpdf}' load '{pdf}' --stream 4 0"))]
if os.environ.get("OVPDF_BEFORE"):
    load.append(("ovpdf load --stream (before)",
                 sh(f"'{os.environ['OVPDF_BEFORE']}' load '{pdf}' --stream 4 0")))
stream = ("ovpdf stream", sh(f"'{ovpdf}' stream '{pdf}' 4"))
qpdf = ("qpdf --filtered-stream-data", sh(f"qpdf --show-object=4 --filtered-stream-data '{pdf}'"))
print_rows(f"{mib} MiB stream, beside ovpdf stream", interleaved(load + [stream], int(runs)))
print_rows(f"{mib} MiB stream, beside qpdf", interleaved(load + [qpdf], int(runs)))
PY
done
python3 "$here/make_big_stream.py" "$work/bomb.pdf" 300 zeros
/usr/bin/python3 - "$build/tools/ovpdf" "$work/bomb.pdf" "$runs" <<'PY'
import os, sys
from interleaved import interleaved, print_rows
ovpdf, pdf, runs = sys.argv[1:4]
cmds = []
for label, binary in (("this build", ovpdf), ("before", os.environ.get("OVPDF_BEFORE"))):
    if binary:
        cmds += [(f"ovpdf load --stream ({label})", [binary, "load", pdf, "--stream", "4", "0"]),
                 (f"ovpdf cos --stream ({label})", [binary, "cos", pdf, "--stream", "4"])]
cmds.append(("qpdf --filtered-stream-data",
             ["sh", "-c", f"qpdf --show-object=4 --filtered-stream-data '{pdf}' > /dev/null"]))
print_rows("300 MiB bomb, refused at 256 MiB", interleaved(cmds, int(runs)))
PY
