"""A PDF file of numbered objects, the first one the catalog, for the benches' own fixtures."""


def write_objects(path, objs):
    """Writes the object bodies `objs` as objects 1, 2, ... with their cross-reference table."""
    out, offsets = bytearray(b"%PDF-1.7\n"), []
    for i, o in enumerate(objs):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (i + 1, o)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)
