#!/usr/bin/env python3
"""Documents for the inspection's scale checks.

  scale_fixture.py brackets OUT.pdf [N]   a page whose object stream holds N `[` (default 10^6)
  scale_fixture.py nested OUT.pdf [N]     an object stream member of N nested arrays, closed
  scale_fixture.py pages OUT.pdf [N]      N pages (default 10^6) under a balanced page tree
"""
import struct
import sys
import zlib


def with_object_stream(path, plain, members):
    """Objects 1.. of `plain` written directly, those of `members` (number -> body) in one object
    stream, all indexed by a cross-reference stream."""
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    entries = {}
    for n, body in plain.items():
        entries[n] = (1, len(out), 0)
        out += b"%d 0 obj\n%s\nendobj\n" % (n, body)
    stm = max(list(plain) + list(members)) + 1
    head, data = [], bytearray()
    for k, (n, body) in enumerate(sorted(members.items())):
        head.append(b"%d %d" % (n, len(data)))
        data += body + b"\n"
        entries[n] = (2, stm, k)
    first = b" ".join(head) + b"\n"
    packed = zlib.compress(bytes(first + data))
    entries[stm] = (1, len(out), 0)
    out += b"%d 0 obj\n<< /Type /ObjStm /N %d /First %d /Filter /FlateDecode /Length %d >>\nstream\n" % (
        stm, len(members), len(first), len(packed)) + packed + b"\nendstream\nendobj\n"
    xref = stm + 1
    entries[xref] = (1, len(out), 0)
    rows = bytearray(struct.pack(">BIH", 0, 0, 65535))
    for n in range(1, xref + 1):
        t, a, b = entries.get(n, (0, 0, 0))
        rows += struct.pack(">BIH", t, a, b)
    packed = zlib.compress(bytes(rows))
    at = len(out)
    out += b"%d 0 obj\n<< /Type /XRef /Size %d /W [1 4 2] /Root 1 0 R /Filter /FlateDecode /Length %d >>\nstream\n" % (
        xref, xref + 1, len(packed)) + packed + b"\nendstream\nendobj\n"
    out += b"startxref\n%d\n%%%%EOF\n" % at
    with open(path, "wb") as f:
        f.write(out)


def page_with(member):
    """A page whose /Annots is object 5, stored in an object stream with the page's font."""
    plain = {1: b"<< /Type /Catalog /Pages 2 0 R >>",
             2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
             3: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots 5 0 R"
                b" /Resources << /Font << /F1 6 0 R >> >> /Contents 4 0 R >>",
             4: b"<< /Length 36 >>\nstream\nBT /F1 12 Tf 72 700 Td (deep) Tj ET\n\nendstream"}
    with_object_stream(sys.argv[2], plain,
                       {5: member, 6: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"})


def pages(path, n):
    """Leaves in groups of 100 under intermediate nodes, one shared content stream."""
    out = bytearray(b"%PDF-1.7\n")
    offsets = {}
    def put(num, body):
        offsets[num] = len(out)
        out.extend(b"%d 0 obj\n%s\nendobj\n" % (num, body))
    content = b"BT /F1 12 Tf 72 700 Td (page) Tj ET"
    put(3, b"<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content))
    put(4, b"<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>")
    nxt = 5
    # Numbers: leaves first, then the levels above them.
    leaves = list(range(nxt, nxt + n))
    nxt += n
    parents = {}
    groups = [leaves]
    while len(groups[-1]) > 1 or groups[-1] is leaves:
        below = groups[-1]
        above = list(range(nxt, nxt + (len(below) + 99) // 100))
        nxt += len(above)
        for i, num in enumerate(below):
            parents[num] = above[i // 100]
        groups.append(above)
        if len(above) == 1:
            break
    count = {num: 1 for num in leaves}
    for lvl in groups[1:]:
        for num in lvl:
            count[num] = 0
    for lvl_i in range(1, len(groups)):
        for num in groups[lvl_i - 1]:
            count[parents[num]] += count[num]
    top = groups[-1][0]
    parents[top] = 2
    for num in leaves:
        put(num, b"<< /Type /Page /Parent %d 0 R /Contents 3 0 R >>" % parents[num])
    for lvl_i in range(1, len(groups)):
        for k, num in enumerate(groups[lvl_i]):
            kids = groups[lvl_i - 1][100 * k:100 * (k + 1)]
            put(num, b"<< /Type /Pages /Parent %d 0 R /Kids [%s] /Count %d >>"
                % (parents[num], b" ".join(b"%d 0 R" % c for c in kids), count[num]))
    put(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    put(2, b"<< /Type /Pages /Kids [%d 0 R] /Count %d /MediaBox [0 0 612 792] /Resources 4 0 R >>"
        % (top, n))
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % nxt
    out += b"".join(b"%010d 00000 n \n" % offsets[i] for i in range(1, nxt))
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (nxt, xref)
    with open(path, "wb") as f:
        f.write(out)


kind, n = sys.argv[1], int(sys.argv[3]) if len(sys.argv) > 3 else 10**6
if kind == "brackets":
    page_with(b"[" * n)
elif kind == "nested":
    page_with(b"[" * n + b"]" * n)
elif kind == "pages":
    pages(sys.argv[2], n)
else:
    sys.exit("unknown kind " + kind)
