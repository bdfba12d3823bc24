#!/usr/bin/env python3
"""A large document for the inspection's benchmark: PAGES pages, each with a content stream, link
annotations (URI and go-to), a text note and a widget of its own form field, an outline entry per
page in chapters of ten, page labels, named destinations and a few shared fonts.

  inspect_bulk_fixture.py OUT.pdf [PAGES]
"""
import sys

from pdf_objects import write_pdf

pages = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
objs = {}


def obj(n, body):
    objs[n] = body


# 1 catalogue, 2 page tree, 3 resources, 4 content, 5 outline root, 6 dests, 10.. fonts;
# per page i (0-based) objects base = 100 + 10 * i: page, link, link, note, widget/field, outline.
chapters = (pages + 9) // 10
chapter_base = 100 + 10 * pages
obj(1, b"<< /Type /Catalog /Pages 2 0 R /Outlines 5 0 R /Names << /Dests 6 0 R >>"
       b" /AcroForm << /Fields [%s] >> /PageLabels << /Nums [0 << /S /r >> 4 << /S /D >>] >> >>"
       % b" ".join(b"%d 0 R" % (100 + 10 * i + 4) for i in range(pages)))
obj(2, b"<< /Type /Pages /Kids [%s] /Count %d /MediaBox [0 0 612 792] /Resources 3 0 R >>"
       % (b" ".join(b"%d 0 R" % (100 + 10 * i) for i in range(pages)), pages))
obj(3, b"<< /Font << /F1 10 0 R /F2 11 0 R /F3 12 0 R >> >>")
content = b"BT /F1 12 Tf 72 700 Td (page) Tj /F2 10 Tf (text) Tj /F3 9 Tf (more) Tj ET"
objs[4] = b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream"
obj(5, b"<< /Type /Outlines /First %d 0 R /Last %d 0 R /Count %d >>"
       % (chapter_base, chapter_base + chapters - 1, chapters))
obj(6, b"<< /Names [%s] >>" % b" ".join(b"(p%06d) [%d 0 R /Fit]" % (i, 100 + 10 * i)
                                       for i in range(pages)))
obj(10, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
obj(11, b"<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+Arial,Bold /FirstChar 32"
        b" /LastChar 32 /Widths [278] >>")
obj(12, b"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>")
for i in range(pages):
    b = 100 + 10 * i
    page = b
    obj(page, b"<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Annots [%d 0 R %d 0 R %d 0 R %d 0 R] >>"
        % (b + 1, b + 2, b + 3, b + 4))
    obj(b + 1, b"<< /Type /Annot /Subtype /Link /Rect [72 690 200 710] /Border [0 0 0]"
               b" /A << /S /URI /URI (https://example.com/page/%d) >> >>" % i)
    obj(b + 2, b"<< /Type /Annot /Subtype /Link /Rect [72 650 200 670] /Dest (p%06d) >>"
        % ((i + 1) % pages))
    obj(b + 3, b"<< /Type /Annot /Subtype /Text /Rect [400 700 420 720] /Contents (Note %d)"
               b" /T (Reviewer) /M (D:20240131120530Z) >>" % i)
    obj(b + 4, b"<< /Type /Annot /Subtype /Widget /FT /Tx /T (field%d) /V (value %d)"
               b" /Rect [72 600 300 620] /P %d 0 R >>" % (i, i, page))
    chapter = chapter_base + i // 10
    first = i % 10 == 0
    last = i % 10 == 9 or i == pages - 1
    obj(b + 5, b"<< /Title (Page %d) /Parent %d 0 R %s%s/Dest [%d 0 R /XYZ 0 792 0] >>"
        % (i + 1, chapter, b"" if first else b"/Prev %d 0 R " % (b - 5),
           b"" if last else b"/Next %d 0 R " % (b + 15), page))
for c in range(chapters):
    n = chapter_base + c
    first_page = 10 * c
    last_page = min(pages, 10 * c + 10) - 1
    obj(n, b"<< /Title (Chapter %d) /Parent 5 0 R %s%s/First %d 0 R /Last %d 0 R /Count %d"
        b" /Dest [%d 0 R /Fit] >>"
        % (c + 1, b"" if c == 0 else b"/Prev %d 0 R " % (n - 1),
           b"" if c == chapters - 1 else b"/Next %d 0 R " % (n + 1),
           100 + 10 * first_page + 5, 100 + 10 * last_page + 5, last_page - first_page + 1,
           100 + 10 * first_page))

write_pdf(sys.argv[1], objs, b"1.7")
