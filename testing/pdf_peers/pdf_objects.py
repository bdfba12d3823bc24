"""The peers fixtures' one PDF writer: numbered objects and their cross-reference table."""


def write_pdf(path, objs, version=b"1.6", trailer=b""):
    """Writes the object bodies `objs` (number -> bytes) in number order, a table over 0..max
    (numbers not given are free) and a trailer with /Size, /Root 1 0 R and `trailer`."""
    out = bytearray(b"%PDF-" + version + b"\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for n in sorted(objs):
        offsets[n] = len(out)
        out += b"%d 0 obj\n" % n + objs[n] + b"\nendobj\n"
    size = max(objs) + 1
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f\r\n" % size
    for n in range(1, size):
        out += (b"%010d 00000 n\r\n" % offsets[n]) if n in offsets else b"0000000000 00000 f\r\n"
    out += b"trailer\n<< /Size %d /Root 1 0 R%s >>\nstartxref\n%d\n%%%%EOF\n" % (
        size, b" " + trailer if trailer else b"", xref)
    with open(path, "wb") as f:
        f.write(out)
