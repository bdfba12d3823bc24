#!/usr/bin/env bash
# `ovpdf inspect` from outside: the report of a document made by testing/pdf_peers/inspect_fixture.py
# and its qpdf variants against pdfinfo, mutool and qpdf as peers (pages, sizes, rotation,
# information, fonts, outlines, fields, attachments), the same report through both readers, and
# the one-line open errors. Then corrupted copies: a result or one error line, never a crash.
# OV_INSPECT_COPIES_ONLY=1 runs the corrupted copies alone (the long loop split over several tests).
set -u
ovpdf=$1
src=$(cd "$(dirname "$0")/.." && pwd)
count=${2:-${OV_MUTATION_ITERATIONS:-200}}
source "$(dirname "$0")/script_checks.sh"
fail() { echo "FAIL: $*"; exit 1; }

python3 "$src/testing/pdf_peers/inspect_fixture.py" "$dir/plain.pdf" || fail fixture
qpdf --object-streams=generate "$dir/plain.pdf" "$dir/objstm.pdf"
qpdf --qdf "$dir/plain.pdf" "$dir/qdf.pdf"
qpdf --object-streams=generate --encrypt u o 256 -- "$dir/plain.pdf" "$dir/r6.pdf"

copies() {
  corrupted_copies_never_crash "$count" "$dir/plain.pdf" "$dir/objstm.pdf" "$dir/r6.pdf" \
    -- inspect {} --password u --json
  echo "ovpdf inspect: corrupted copies${OV_MUTATION_SHARD:+ of share $OV_MUTATION_SHARD} of $count, no crash"
}
if [ -n "${OV_INSPECT_COPIES_ONLY:-}" ]; then
  copies
  exit 0
fi

for f in plain objstm qdf r6; do
  pw=(); [ $f = r6 ] && pw=(--password u)
  "$ovpdf" inspect "$dir/$f.pdf" "${pw[@]}" --json >"$dir/$f.json" || fail "$f: inspect"
  "$ovpdf" inspect "$dir/$f.pdf" "${pw[@]}" --json --source cos >"$dir/$f.cos.json" || fail "$f: cos"
  "$ovpdf" inspect "$dir/$f.pdf" "${pw[@]}" --json --source loader >"$dir/$f.loader.json" || fail "$f: loader"
  pdfinfo -f 1 -l 99 "${pw[@]/--password/-upw}" "$dir/$f.pdf" >"$dir/$f.pdfinfo" || fail "$f: pdfinfo"
  mutool info -F ${pw[1]:+-p ${pw[1]}} "$dir/$f.pdf" >"$dir/$f.mutool" 2>/dev/null || fail "$f: mutool"
  qpdf ${pw[1]:+--password=${pw[1]}} --json --json-key=outlines --json-key=acroform "$dir/$f.pdf" \
    >"$dir/$f.qpdf" || fail "$f: qpdf --json"
  qpdf ${pw[1]:+--password=${pw[1]}} --list-attachments "$dir/$f.pdf" >"$dir/$f.att" || fail "$f: attachments"
  qpdf ${pw[1]:+--password=${pw[1]}} --show-encryption "$dir/$f.pdf" >"$dir/$f.enc" || fail "$f: encryption"
  "$ovpdf" inspect "$dir/$f.pdf" "${pw[@]}" >"$dir/$f.summary" || fail "$f: summary"
  python3 - "$dir" "$f" <<'PY' || fail "$f: peers disagree"
import json, re, sys
d, f = sys.argv[1], sys.argv[2]
base = f"{d}/{f}"
rep = json.load(open(base + ".json"))
cos = json.load(open(base + ".cos.json"))
ldr = json.load(open(base + ".loader.json"))
assert cos.pop("source") == "cos" and ldr.pop("source") == "loader", (cos.get("source"), ldr.get("source"))
assert cos == ldr, "the two readers disagree"
info = open(base + ".pdfinfo").read()
pages = rep["pages"]
assert len(pages) == int(re.search(r"^Pages:\s+(\d+)", info, re.M).group(1))
for i, p in enumerate(pages, 1):
    w, h = map(float, re.search(rf"^Page\s+{i} size:\s+([\d.]+) x ([\d.]+)", info, re.M).groups())
    rot = int(re.search(rf"^Page\s+{i} rot:\s+(\d+)", info, re.M).group(1))
    assert p["rotation"] == rot, (i, p, rot)
    if rot in (90, 270):
        w, h = h, w
    assert abs(p["size"][0] - w) < 0.01 and abs(p["size"][1] - h) < 0.01, (i, p, w, h)
assert rep["encrypted"] == (re.search(r"^Encrypted:\s+yes", info, re.M) is not None)
for key in ("Title", "Author", "Producer"):
    assert rep["info_" + key.lower()] == re.search(rf"^{key}:\s+(.*)$", info, re.M).group(1), key
assert [p["label"] for p in pages] == ["i", "ii", "A-1"], pages
fonts = sorted({re.sub(r"^[A-Z]{6}\+", "", m) for m in
                re.findall(r"'([^']+)'", open(base + ".mutool").read())})
assert sorted(x["name"] for x in rep["fonts"]) == fonts, (rep["fonts"], fonts)
q = json.load(open(base + ".qpdf"))
def walk(items, out, depth=0):
    for it in items:
        out.append((depth, it["title"], it.get("destpageposfrom1")))
        walk(it["kids"], out, depth + 1)
    return out
def ours(items, out, depth=0):
    for it in items:
        page = it["destination"]["page_index"] + 1 if it["destination"] else None
        out.append((depth, it["title"], page))
        ours(it["children"], out, depth + 1)
    return out
assert walk(q["outlines"], []) == ours(rep["outlines"], []), (walk(q["outlines"], []), ours(rep["outlines"], []))
# The plain summary counts every outline item, not only the top level, and gives the permissions.
summary = open(base + ".summary").read()
assert f"outline items: {len(walk(q['outlines'], []))}\n" in summary, summary
assert f"pages: {len(pages)}, " in summary, summary
p = re.search(r"^P = (-?\d+)", open(base + ".enc").read(), re.M)
assert rep["permissions"] == (int(p.group(1)) & 0xFFFFFFFF if p else None), (rep["permissions"], p)
assert ("encryption: none" in summary) == (p is None), summary
theirs = sorted((x["fullname"], re.sub(r"^(u:|/)", "", x["value"] or "")) for x in q["acroform"]["fields"])
mine = sorted((x["name"], x["value"] or "") for x in rep["form_fields"])
assert theirs == mine, (theirs, mine)
keys = sorted(l.split(" -> ")[0] for l in open(base + ".att").read().splitlines() if " -> " in l)
assert keys == sorted(a["key"] for a in rep["attachments"] if a["key"] is not None), keys
assert len(rep["links"]) == 1 and rep["links"][0]["target"]["text"] == "https://example.com/x"
assert rep["open_action"]["page_index"] == 1
PY
done

# Reals print as the file wrote them: an A4 page box, not its nearest 32-bit float's digits.
python3 - "$dir/plain.pdf" "$dir/a4-raw.pdf" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
old = b"/MediaBox [0 0 400 300] /CropBox [10 10 390 290]"
assert old in data
open(sys.argv[2], "wb").write(data.replace(old, b"/MediaBox [0 0 595.276 841.89] /CropBox [0.5 0 595.276 841.89]"))
PY
qpdf "$dir/a4-raw.pdf" "$dir/a4.pdf" 2>/dev/null; [ -s "$dir/a4.pdf" ] || fail "a4 fixture"
"$ovpdf" inspect "$dir/a4.pdf" --json >"$dir/a4.json" || fail "a4: inspect"
grep -q '"box":\[0.5,0,595.276,841.89\]' "$dir/a4.json" || fail "a4: box not as written"
grep -Eq '[0-9]\.[0-9]{8,}' "$dir/a4.json" && fail "a4: reals printed past their precision"

# The owner password opens RC4 and AES-128 files (revisions 2 to 4) in every command, as qpdf
# does, and the report keeps the permissions the file grants.
for enc in "40" "128 --use-aes=n" "128 --use-aes=y" "128 --use-aes=y --print=none --extract=n"; do
  qpdf --allow-weak-crypto --encrypt user owner $enc -- "$dir/objstm.pdf" "$dir/owner.pdf" ||
    fail "owner fixture $enc"
  "$ovpdf" inspect "$dir/owner.pdf" --password user --json >"$dir/user.json" || fail "user: $enc"
  "$ovpdf" inspect "$dir/owner.pdf" --password owner --json >"$dir/owner.json" ||
    fail "owner refused by inspect: $enc"
  cmp -s "$dir/user.json" "$dir/owner.json" || fail "owner: a different report: $enc"
  p=$(qpdf --password=owner --show-encryption "$dir/owner.pdf" | sed -n 's/^P = //p')
  grep -q "\"permissions\":$(( p & 0xFFFFFFFF ))," "$dir/owner.json" || fail "owner: permissions $enc"
  "$ovpdf" text "$dir/owner.pdf" --password owner >/dev/null || fail "owner: text $enc"
  "$ovpdf" info "$dir/owner.pdf" --password owner >/dev/null || fail "owner: info $enc"
  "$ovpdf" render "$dir/owner.pdf" --page 1 --scale 0.2 --password owner -o "$dir/owner.png" \
    >/dev/null || fail "owner: render $enc"
done

# A startxref that misses its cross-reference stream by a few bytes: the repaired document's
# structure is reported as the intact one's, with the repairs it needed as notes (qpdf warns of
# the same damage).
python3 - "$dir/objstm.pdf" "$dir/shifted.pdf" <<'PY'
import re, sys
b = open(sys.argv[1], "rb").read()
i = b.rindex(b"startxref")
at = int(re.match(rb"startxref\s+(\d+)", b[i:]).group(1))
open(sys.argv[2], "wb").write(b[:i] + b"startxref\n%d\n%%%%EOF\n" % (at + 7))
PY
"$ovpdf" inspect "$dir/shifted.pdf" --json >"$dir/shifted.json" || fail "shifted: inspect"
python3 - "$dir/objstm.json" "$dir/shifted.json" <<'PY' || fail "shifted: structure lost"
import json, sys
intact, shifted = (json.load(open(p)) for p in sys.argv[1:])
for key in ("fonts", "outlines", "links", "annotations", "form_fields", "attachments"):
    assert intact[key] == shifted[key], key
assert shifted["notes"] and all(n.startswith("Repaired: ") for n in shifted["notes"]), shifted["notes"]
PY

# Fonts named by reference keep their names and stay apart; fonts that only a push button's icon
# and pressed state use are listed by fonts and inspect. pdffonts lists the page's own two.
python3 "$src/testing/pdf_peers/button_fonts_fixture.py" "$dir/button.pdf" || fail "button fixture"
"$ovpdf" fonts "$dir/button.pdf" >"$dir/button.fonts" || fail "button: fonts"
"$ovpdf" inspect "$dir/button.pdf" --json >"$dir/button.json" || fail "button: inspect"
pdffonts "$dir/button.pdf" >"$dir/button.pdffonts" || fail "button: pdffonts"
python3 - "$dir" <<'PY' || fail "button: fonts"
import json, sys
d = sys.argv[1]
page = sorted(l.split()[0] for l in open(d + "/button.pdffonts").read().splitlines()[2:])
assert page == ["Courier", "Times-Roman"], page
want = sorted(page + ["CMSS10", "CMSSBX10"])
assert sorted(l.split()[2] for l in open(d + "/button.fonts")) == want, open(d + "/button.fonts").read()
assert sorted(f["name"] for f in json.load(open(d + "/button.json"))["fonts"]) == want
PY

# A larger document made here (links, notes, fields, outlines, labels and named destinations on
# 300 pages), as written and in object streams: both readers give the same report, and its
# outlines and fields are qpdf's.
python3 "$src/testing/pdf_peers/inspect_bulk_fixture.py" "$dir/bulk.pdf" 300 || fail bulk
qpdf --object-streams=generate "$dir/bulk.pdf" "$dir/bulk-objstm.pdf"
for f in bulk bulk-objstm; do
  "$ovpdf" inspect "$dir/$f.pdf" --json --source cos >"$dir/$f.cos.json" || fail "$f: cos"
  "$ovpdf" inspect "$dir/$f.pdf" --json --source loader >"$dir/$f.loader.json" || fail "$f: loader"
  qpdf --json --json-key=outlines --json-key=acroform "$dir/$f.pdf" >"$dir/$f.qpdf" || fail "$f: qpdf"
  python3 - "$dir" "$f" <<'PY' || fail "$f: bulk report"
import json, sys
base = f"{sys.argv[1]}/{sys.argv[2]}"
cos = json.load(open(base + ".cos.json"))
ldr = json.load(open(base + ".loader.json"))
assert cos.pop("source") == "cos" and ldr.pop("source") == "loader"
assert cos == ldr, "the two readers disagree"
assert [p["label"] for p in cos["pages"][:6]] == ["i", "ii", "iii", "iv", "1", "2"]
assert len(cos["pages"]) == 300 and len(cos["annotations"]) == 300 and len(cos["links"]) == 600
# Every second link goes through a named destination to the next page.
named = [l["target"]["destination"]["page_index"] for l in cos["links"][1::2]]
assert named == [(i + 1) % 300 for i in range(300)], named[:5]
q = json.load(open(base + ".qpdf"))
def walk(items, out, depth=0):
    for it in items:
        out.append((depth, it["title"], it.get("destpageposfrom1")))
        walk(it["kids"], out, depth + 1)
    return out
def ours(items, out, depth=0):
    for it in items:
        page = it["destination"]["page_index"] + 1 if it["destination"] else None
        out.append((depth, it["title"], page))
        ours(it["children"], out, depth + 1)
    return out
assert walk(q["outlines"], []) == ours(cos["outlines"], [])
theirs = sorted((x["fullname"], x["value"][2:]) for x in q["acroform"]["fields"])
mine = sorted((x["name"], x["value"]) for x in cos["form_fields"])
assert theirs == mine, (theirs[:3], mine[:3])
PY
done

# The encryption dictionary written in the trailer itself: the object layer decrypts the file,
# the loader does not find it as an object, so its road is a failed load with the structure note
# (never a report of the still encrypted objects as an empty structure).
qpdf --object-streams=disable --encrypt "" o 128 --use-aes=y -- "$dir/plain.pdf" "$dir/aes.pdf"
python3 - "$dir/aes.pdf" "$dir/direct.pdf" <<'PY' || fail "direct encryption dictionary"
import re, sys
b = open(sys.argv[1], "rb").read()
t = b.rfind(b"trailer")
n = re.search(rb"/Encrypt (\d+) 0 R", b[t:]).group(1)
body = re.search(rb"\n" + n + rb" 0 obj\n(.*?)\nendobj", b, re.S).group(1).strip()
open(sys.argv[2], "wb").write(b[:t] + b[t:].replace(b"/Encrypt " + n + b" 0 R", b"/Encrypt " + body))
PY
for road in auto loader; do
  "$ovpdf" inspect "$dir/direct.pdf" --json --source $road >"$dir/direct.$road.json" || fail "direct: $road"
done
python3 - "$dir" <<'PY' || fail "direct encryption dictionary: reports"
import json, sys
auto = json.load(open(sys.argv[1] + "/direct.auto.json"))
ldr = json.load(open(sys.argv[1] + "/direct.loader.json"))
assert auto["source"] == "cos" and auto["encrypted"] and auto["info_title"] == "Inspection fixture"
assert ldr["source"] == "none" and ldr["info_title"] is None and len(ldr["pages"]) == 3
assert len(ldr["notes"]) == 1 and ldr["notes"][0].startswith(
    "Some document structure (bookmarks, comments, fields) could not be read: "), ldr["notes"]
PY

# Open errors: one line, status 1.
expect_error() {
  local want=$1; shift
  out=$("$ovpdf" inspect "$@" 2>&1 >/dev/null); rc=$?
  [ $rc -eq 1 ] && [ "$out" = "$want" ] || fail "$* gave status $rc: $out (wanted $want)"
}
# Sentences, as the other subcommands say theirs, never the report's codes.
expect_error "ovpdf: $dir/r6.pdf: the document is password protected (give its password with --password)" "$dir/r6.pdf"
expect_error "ovpdf: $dir/r6.pdf: the password does not open the document" "$dir/r6.pdf" --password ''
head -c 5000 /dev/urandom >"$dir/noise.pdf"
expect_error "ovpdf: $dir/noise.pdf: not a readable PDF file: no readable page tree or cross-reference data was found" "$dir/noise.pdf"
printf '%%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\ntrailer << /Root 1 0 R >>\n' >"$dir/empty.pdf"
expect_error "ovpdf: $dir/empty.pdf: not a readable PDF file: the document has no pages" "$dir/empty.pdf"

echo "ovpdf inspect: peers agree"
copies
