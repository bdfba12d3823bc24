#!/usr/bin/env python3
"""Fonts named through references (as figures made as PDFs name them) and fonts that only a
push button's appearance uses: its /MK icon and its pressed (/D) state.

  button_fonts_fixture.py OUT.pdf
"""
import sys

from pdf_objects import write_pdf
objs = {}
def obj(n, body): objs[n] = body
def stream(n, extra, data):
    objs[n] = b"<< /Length %d %s >>\nstream\n" % (len(data), extra) + data + b"\nendstream"
obj(1, b"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [20 0 R] >> >>")
obj(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>")
obj(3, b"<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 10 0 R /F2 11 0 R >> >>"
       b" /Contents 4 0 R /Annots [20 0 R] >>")
stream(4, b"", b"BT /F1 12 Tf 72 700 Td (Times by reference) Tj /F2 12 Tf 0 -20 Td (Courier too) Tj ET")
obj(10, b"<< /Type /Font /Subtype /Type1 /BaseFont 12 0 R >>")
obj(11, b"<< /Type /Font /Subtype /Type1 /BaseFont 13 0 R >>")
obj(12, b"/Times-Roman")
obj(13, b"/Courier")
obj(20, b"<< /Type /Annot /Subtype /Widget /FT /Btn /Ff 65536 /T (go) /Rect [72 600 172 620] /P 3 0 R"
        b" /MK << /CA (Go) /I 21 0 R >> /AP << /N 22 0 R /D << /Down 23 0 R >> >> >>")
stream(21, b"/Type /XObject /Subtype /Form /BBox [0 0 100 20] /Resources << /Font << /S 30 0 R >> >>",
       b"BT /S 9 Tf 2 5 Td (Go) Tj ET")
stream(22, b"/Type /XObject /Subtype /Form /BBox [0 0 100 20]", b"0 0 100 20 re S")
stream(23, b"/Type /XObject /Subtype /Form /BBox [0 0 100 20] /Resources << /Font << /B 31 0 R >> >>",
       b"BT /B 9 Tf 2 5 Td (Go) Tj ET")
obj(30, b"<< /Type /Font /Subtype /Type1 /BaseFont /CMSS10 >>")
obj(31, b"<< /Type /Font /Subtype /Type1 /BaseFont /CMSSBX10 >>")
write_pdf(sys.argv[1], objs, b"1.6")
