#!/usr/bin/env bash
# `ovpdf images --object` against poppler's pdfimages: on PDFs made here with img2pdf and
# ghostscript, and on the Debian documentation PDFs found on this machine, every 8-bit DeviceRGB
# and DeviceGray image without a /Decode array decodes to the pixels pdfimages -png extracts.
set -u
ovpdf=$1
for tool in pdfimages img2pdf gs python3; do
  command -v $tool >/dev/null || { echo "SKIP: $tool missing"; exit 0; }
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

python3 - "$dir" <<'PY'
import sys, zlib, struct
d = sys.argv[1]
def png(path, w, h, ch, pix):
    raw = b''.join(b'\x00' + bytes(pix[(y * w) * ch:(y * w + w) * ch]) for y in range(h))
    def chunk(t, b): return struct.pack('>I', len(b)) + t + b + struct.pack('>I', zlib.crc32(t + b) & 0xffffffff)
    head = struct.pack('>IIBBBBB', w, h, 8, {1: 0, 3: 2}[ch], 0, 0, 0)
    open(path, 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', head) + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))
png(d + '/rgb.png', 213, 157, 3, [(x * 5 + y * 3 + c * 70) % 256 for y in range(157) for x in range(213) for c in range(3)])
png(d + '/gray.png', 97, 301, 1, [(x * x + y) % 256 for y in range(301) for x in range(97)])
png(d + '/wide.png', 1200, 9, 3, [(x ^ y * 31 ^ c) % 256 for y in range(9) for x in range(1200) for c in range(3)])
# PostScript that draws sampled images, for ghostscript's pdfwrite.
def ps_image(w, h, ncomp):
    data = bytes((x * 7 + y * 13 + c * 50) % 256 for y in range(h) for x in range(w) for c in range(ncomp))
    op = 'colorimage' if ncomp == 3 else 'image'
    extra = ' false 3' if ncomp == 3 else ''
    sp = '/DeviceRGB' if ncomp == 3 else '/DeviceGray'
    return ('%s setcolorspace gsave 300 200 scale %d %d 8 [%d 0 0 -%d 0 %d] currentfile /ASCIIHexDecode filter%s %s\n'
            % (sp, w, h, w, h, h, extra, op)) + data.hex() + '>\ngrestore\n'
# Objects 1 to the highest number, each a dictionary or a (dictionary entries, data) stream.
def pdf(objects, streams, path):
    n_max = max(list(objects) + list(streams))
    out, offs = bytearray(b"%PDF-1.7\n"), {}
    for n in range(1, n_max + 1):
        offs[n] = len(out)
        if n in objects: out += b"%d 0 obj\n" % n + objects[n] + b"\nendobj\n"
        else:
            dd, data = streams[n]
            out += b"%d 0 obj\n<< %s /Length %d >>\nstream\n" % (n, dd, len(data)) + data + b"\nendstream\nendobj\n"
    x = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (n_max + 1) + b"".join(b"%010d 00000 n \n" % offs[n] for n in range(1, n_max + 1))
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (n_max + 1, x)
    open(path, 'wb').write(out)
# A page that draws an image, then a form that draws a masked image and itself again.
objs = {1: b"<< /Type /Catalog /Pages 2 0 R >>", 2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        3: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Contents 4 0 R /Resources << /XObject << /Im1 5 0 R /Fm1 6 0 R >> >> >>"}
streams = {4: (b"", b"q /Im1 Do Q /Fm1 Do"), 5: (b"/Subtype /Image /Width 2 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceGray", b"ab"),
           6: (b"/Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /Im2 7 0 R /Fm1 6 0 R >> >>", b"/Im2 Do /Fm1 Do"),
           7: (b"/Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 /ColorSpace [/Indexed /DeviceRGB 0 <000000>] /SMask 8 0 R", b"\0"),
           8: (b"/Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceGray", b"\x80")}
pdf(objs, streams, d + '/forms.pdf')
# A chain of 30 forms, each drawing the next twice, the last an image: 2^30 draws of the image,
# listed as far as the renderer's limit on forms drawn per page goes.
dag_objs = {1: objs[1], 2: objs[2],
            3: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Contents 4 0 R /Resources << /XObject << /F 6 0 R >> >> >>"}
dag = {4: (b"", b"/F Do"), 5: streams[5]}
for k in range(30):
    inner = b"/Im 5 0 R" if k == 29 else b"/F %d 0 R" % (7 + k)
    name = b"/Im" if k == 29 else b"/F"
    dag[6 + k] = (b"/Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << " + inner + b" >> >>", name + b" Do " + name + b" Do")
pdf(dag_objs, dag, d + '/dag.pdf')
open(d + '/img.ps', 'w').write('%!PS\n' + ps_image(180, 120, 3) + ps_image(150, 90, 1) + 'showpage\n')
PY
img2pdf "$dir/rgb.png" "$dir/gray.png" "$dir/wide.png" -o "$dir/img2pdf.pdf" || exit 1
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -dAutoFilterColorImages=false \
  -dColorImageFilter=/FlateEncode -dAutoFilterGrayImages=false -dGrayImageFilter=/FlateEncode \
  -o "$dir/gs.pdf" "$dir/img.ps" >/dev/null || exit 1
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -dAutoFilterColorImages=false \
  -dColorImageFilter=/DCTEncode -dAutoFilterGrayImages=false -dGrayImageFilter=/DCTEncode \
  -o "$dir/gs_dct.pdf" "$dir/img.ps" >/dev/null || exit 1
# The listing in drawing order (a small image that ghostscript writes inline, then a form's image),
# and one-line errors for unusable requests.
printf '%%!PS\n/DeviceRGB setcolorspace 100 100 scale 4 2 8 [4 0 0 2 0 0] <%s> false 3 colorimage showpage\n' \
  "$(printf '0a0b0c%.0s' 1 2 3 4 5 6 7 8)" >"$dir/small.ps"
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -o "$dir/small.pdf" "$dir/small.ps" >/dev/null || exit 1
got=$("$ovpdf" images "$dir/small.pdf" --page 1 --list) || { echo "FAIL: --list inline"; exit 1; }
[ "$got" = "inline 4 2 8 DeviceRGB -" ] || { echo "FAIL: --list inline gave '$got'"; exit 1; }
got=$("$ovpdf" images "$dir/forms.pdf" --page 1 --list) || { echo "FAIL: --list forms"; exit 1; }
[ "$got" = $'5 2 1 8 DeviceGray -\n7 1 1 8 Indexed smask' ] || { echo "FAIL: --list forms gave '$got'"; exit 1; }
got=$(timeout 20 "$ovpdf" images "$dir/dag.pdf" --page 1 --list) || { echo "FAIL: --list dag"; exit 1; }
n=$(grep -c '^5 2 1 8 DeviceGray -$' <<<"$got")
[ "$n" -ge 1000 ] && [ "$n" -le 100000 ] || { echo "FAIL: --list dag listed $n images"; exit 1; }
got=$("$ovpdf" images "$dir/img2pdf.pdf" --page 1 --list) || { echo "FAIL: --list"; exit 1; }
case "$got" in *" 213 157 8 DeviceRGB -") ;; *) echo "FAIL: --list gave '$got'"; exit 1 ;; esac
for args in "--page 1" "--list" "--page 9 --list" "--object 1 -o $dir/x.png" "--object 5"; do
  # shellcheck disable=SC2086
  if "$ovpdf" images "$dir/img2pdf.pdf" $args >/dev/null 2>"$dir/err"; then
    echo "FAIL: images $args succeeded"; exit 1
  fi
  [ "$(wc -l <"$dir/err")" = 1 ] || { echo "FAIL: images $args: not one line"; cat "$dir/err"; exit 1; }
done

files=("$dir/img2pdf.pdf" "$dir/gs.pdf" "$dir/gs_dct.pdf")
for f in /usr/share/doc/*/*.pdf /usr/share/doc/*/*/*.pdf; do [ -f "$f" ] && files+=("$f"); done

python3 - "$ovpdf" "$dir" "${files[@]}" <<'PY'
import os, re, subprocess, sys, zlib, struct
ovpdf, work, files = sys.argv[1], sys.argv[2], sys.argv[3:]

def read_png(path):
    b = open(path, 'rb').read()
    pos, idat, w = 8, b'', 0
    while pos < len(b):
        n, t = struct.unpack('>I4s', b[pos:pos + 8])
        body = b[pos + 8:pos + 8 + n]
        if t == b'IHDR':
            w, h, depth, ct = struct.unpack('>IIBB', body[:10])
        elif t == b'IDAT':
            idat += body
        pos += 12 + n
    if depth != 8: return None
    ch = {0: 1, 2: 3, 4: 2, 6: 4}[ct]
    raw, stride = zlib.decompress(idat), w * ch
    out, prev, i = bytearray(), bytearray(stride), 0
    for y in range(h):
        f, line = raw[i], bytearray(raw[i + 1:i + 1 + stride]); i += 1 + stride
        for x in range(stride):
            a = line[x - ch] if x >= ch else 0
            up = prev[x]; c = prev[x - ch] if x >= ch else 0
            if f == 1: line[x] = (line[x] + a) & 255
            elif f == 2: line[x] = (line[x] + up) & 255
            elif f == 3: line[x] = (line[x] + (a + up) // 2) & 255
            elif f == 4:
                p = a + up - c; pa, pb, pc = abs(p - a), abs(p - up), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else up if pb <= pc else c)) & 255
        out += line; prev = line
    colour = 1 if ch in (1, 2) else 3
    pix = bytearray()
    for p in range(w * h): pix += out[p * ch:p * ch + colour]
    return w, h, colour, bytes(pix)

checked = fails = 0
for f in files:
    try:
        listing = subprocess.run(['pdfimages', '-list', f], capture_output=True, text=True, timeout=120).stdout
    except Exception:
        continue
    seen = set()
    for line in listing.splitlines()[2:]:
        c = line.split()
        if len(c) < 12 or c[2] != 'image' or c[5] not in ('rgb', 'gray') or c[7] != '8': continue
        page, num, obj = c[0], c[1], c[10]
        if obj in seen or obj == '0': continue
        seen.add(obj)
        text = subprocess.run([ovpdf, 'object', f, obj], capture_output=True).stdout
        if re.search(rb'/Decode(?!Parms)|/D[\s\[]', text) or b'/ColorSpace' not in text: continue
        if b'/DeviceRGB' not in text and b'/DeviceGray' not in text: continue
        base = os.path.join(work, 'peer')
        subprocess.run(['pdfimages', '-png', '-f', page, '-l', page, f, base], check=True)
        peer_path = '%s-%03d.png' % (base, int(num))
        if not os.path.exists(peer_path):
            # pdfimages numbers the images of the extracted pages from 0
            first = min(int(l.split()[1]) for l in listing.splitlines()[2:] if l.split()[0] == page)
            peer_path = '%s-%03d.png' % (base, int(num) - first)
        ours_path = os.path.join(work, 'ours.png')
        r = subprocess.run([ovpdf, 'images', f, '--object', obj, '-o', ours_path], capture_output=True, text=True)
        checked += 1
        if os.environ.get('OV_VERBOSE'): print('check %s object %s (%s)' % (f, obj, c[8]))
        if r.returncode != 0:
            print('FAIL %s object %s: %s' % (f, obj, r.stderr.strip())); fails += 1; continue
        peer, ours = read_png(peer_path), read_png(ours_path)
        for p in os.listdir(work):
            if p.startswith('peer-'): os.remove(os.path.join(work, p))
        if peer is None or ours is None or peer[:3] != ours[:3]:
            print('FAIL %s object %s: sizes %s and %s' % (f, obj, peer and peer[:3], ours and ours[:3])); fails += 1; continue
        if peer[3] != ours[3]:
            diff = sum(1 for a, b in zip(peer[3], ours[3]) if a != b)
            print('FAIL %s object %s: %d bytes differ' % (f, obj, diff)); fails += 1
print('checked %d images, %d failed' % (checked, fails))
sys.exit(1 if fails or checked < 5 else 0)
PY
