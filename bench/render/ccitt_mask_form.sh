#!/usr/bin/env bash
# The pages of a fax form (a 3442 x 1524 Group 4 stencil mask drawn into 210 x 93 points beside two
# DeviceRGB JPEGs, an unknown filter elsewhere in the file; two variants) rendered one page at a
# time at 72 and 150 dpi beside `mutool draw`: CPU medians and their ratio (at most 0.8 is the
# aim). OVPDF_BEFORE=PATH adds an older ovpdf to the same rounds.
# Usage: bench/render/ccitt_mask_form.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
runs=${2:-21}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$here/../../testing/render/make_render_fixtures.py" "$work/fixtures" >/dev/null
export PYTHONPATH="$here/.."
/usr/bin/python3 - "$build/tools/ovpdf" "$work" "$runs" <<'PY'
import os, sys
from interleaved import interleaved, print_rows
ovpdf, work, runs = sys.argv[1:4]
pdf = os.path.join(work, "fixtures", "ccitt-mask-form.pdf")
for page in ("1", "2"):
    for dpi in ("72", "150"):
        def ours(binary):
            return [binary, "render", pdf, "--page", page, "--dpi", dpi, "-o",
                    os.path.join(work, "ours.png")]
        cmds = [("ovpdf render (this build)", ours(ovpdf))]
        if os.environ.get("OVPDF_BEFORE"):
            cmds.append(("ovpdf render (before)", ours(os.environ["OVPDF_BEFORE"])))
        cmds.append(("mutool draw", ["mutool", "draw", "-r", dpi, "-o",
                                     os.path.join(work, "peer.png"), pdf, page]))
        print_rows(f"ccitt-mask-form.pdf page {page} at {dpi} dpi", interleaved(cmds, int(runs)))
PY
