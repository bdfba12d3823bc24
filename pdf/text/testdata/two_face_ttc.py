#!/usr/bin/python3
"""two_face_ttc.py OUT.ttc FAMILY: a font collection of two faces (Regular, Bold) that map the
probe characters of the four CJK collections to one empty glyph each."""
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib.ttCollection import TTCollection

PROBES = [0x7269, 0x6B22, 0x8AAA, 0xD55C]


def face(family, style):
    names = [".notdef"] + ["uni%04X" % c for c in PROBES]
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap({c: "uni%04X" % c for c in PROBES})
    pen = TTGlyphPen(None)
    empty = pen.glyph()
    fb.setupGlyf({n: empty for n in names})
    fb.setupHorizontalMetrics({n: (1000, 0) for n in names})
    fb.setupHorizontalHeader(ascent=880, descent=-120)
    fb.setupNameTable({"familyName": family, "styleName": style})
    fb.setupOS2()
    fb.setupPost()
    return fb.font


def main():
    out, family = sys.argv[1], sys.argv[2]
    c = TTCollection()
    c.fonts = [face(family, "Regular"), face(family, "Bold")]
    c.save(out)


main()
