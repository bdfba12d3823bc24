#!/usr/bin/env python3
"""A document for the inspection's peer checks: pages of several sizes and rotations, document
information, outlines, page labels, a form, attachments, fonts and annotations.

  inspect_fixture.py OUT.pdf
"""
import sys
import zlib

from pdf_objects import write_pdf

objs = {}


def obj(n, body):
    objs[n] = body


def stream(n, extra, data):
    objs[n] = b"<< /Length %d %s >>\nstream\n" % (len(data), extra) + data + b"\nendstream"


obj(1, b"<< /Type /Catalog /Pages 2 0 R /Outlines 20 0 R /AcroForm << /Fields [30 0 R 33 0 R] >>"
       b" /Names << /EmbeddedFiles 40 0 R >> /PageLabels << /Nums [0 << /S /r >> 2 << /P (A-) /S /D >>] >>"
       b" /OpenAction [4 0 R /Fit] >>")
obj(2, b"<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 /MediaBox [0 0 612 792] >>")
obj(3, b"<< /Type /Page /Parent 2 0 R /Resources 7 0 R /Contents 6 0 R /Annots [50 0 R 51 0 R 32 0 R] >>")
obj(4, b"<< /Type /Page /Parent 2 0 R /Rotate 90 /Resources 7 0 R /Contents 6 0 R /Annots [34 0 R] >>")
obj(5, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /CropBox [10 10 390 290]"
       b" /Resources 7 0 R /Contents 6 0 R >>")
obj(7, b"<< /Font << /F1 10 0 R /F2 11 0 R >> >>")
stream(6, b"", b"BT /F1 12 Tf 72 700 Td (inspect) Tj /F2 12 Tf (more) Tj ET")
obj(10, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
obj(11, b"<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+Arial,Bold /FirstChar 32"
        b" /LastChar 32 /Widths [278] >>")
obj(20, b"<< /Type /Outlines /First 21 0 R /Last 22 0 R /Count 3 >>")
obj(21, b"<< /Title (Chapter one) /Parent 20 0 R /Next 22 0 R /First 23 0 R /Last 23 0 R"
        b" /Count 1 /Dest [3 0 R /XYZ 0 792 0] >>")
obj(22, b"<< /Title (Chapter two) /Parent 20 0 R /Prev 21 0 R /A << /S /GoTo /D [5 0 R /Fit] >> >>")
obj(23, b"<< /Title (Section) /Parent 21 0 R /Dest [4 0 R /FitH 100] >>")
obj(30, b"<< /T (person) /Kids [31 0 R] >>")
obj(31, b"<< /T (name) /Parent 30 0 R /FT /Tx /V (Ann Example) /Kids [32 0 R] >>")
obj(32, b"<< /Type /Annot /Subtype /Widget /Parent 31 0 R /Rect [72 600 300 620] /P 3 0 R >>")
obj(33, b"<< /T (agree) /FT /Btn /V /Yes /Kids [34 0 R] >>")
obj(34, b"<< /Type /Annot /Subtype /Widget /Parent 33 0 R /Rect [72 500 90 518] /P 4 0 R"
        b" /AS /Yes >>")
obj(40, b"<< /Names [(notes.txt) 41 0 R (data.csv) 43 0 R] >>")
obj(41, b"<< /Type /Filespec /F (notes.txt) /UF (notes.txt) /EF << /F 42 0 R >> /Desc (Notes) >>")
stream(42, b"/Type /EmbeddedFile /Filter /FlateDecode /Params << /Size 11 >>",
       zlib.compress(b"hello notes"))
obj(43, b"<< /Type /Filespec /F (data.csv) /EF << /F 44 0 R >> >>")
stream(44, b"/Type /EmbeddedFile", b"a,b\n1,2\n")
obj(50, b"<< /Type /Annot /Subtype /Text /Rect [400 700 420 720] /Contents (A note) /T (Reviewer)"
        b" /M (D:20240131120530Z) >>")
obj(51, b"<< /Type /Annot /Subtype /Link /Rect [72 690 200 710] /Border [0 0 0]"
        b" /A << /S /URI /URI (https://example.com/x) >> >>")
obj(60, b"<< /Title (Inspection fixture) /Author (Orvanta tests) /Producer (inspect_fixture.py) >>")

write_pdf(sys.argv[1], objs, b"1.6", b"/Info 60 0 R")
