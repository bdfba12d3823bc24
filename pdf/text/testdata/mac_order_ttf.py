#!/usr/bin/python3
"""mac_order_ttf.py OUT.ttf: a TrueType font whose glyphs stand in the standard Macintosh order,
without glyph names of its own (post format 3), and whose only cmap is a Macintosh Roman (1,0)
subtable: 0x41 -> A, 0x80 -> Adieresis (both at their MacRoman codes) and 0x81 -> A (not the
MacRoman Aring)."""
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib.standardGlyphOrder import standardGlyphOrder
from fontTools.ttLib.tables._c_m_a_p import CmapSubtable


def main():
    names = list(standardGlyphOrder)
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap({})
    mac = CmapSubtable.newSubtable(0)
    mac.platformID, mac.platEncID, mac.language = 1, 0, 0
    mac.cmap = {0x41: "A", 0x80: "Adieresis", 0x81: "A"}
    fb.font["cmap"].tables = [mac]
    empty = TTGlyphPen(None).glyph()
    fb.setupGlyf({n: empty for n in names})
    fb.setupHorizontalMetrics({n: (600, 0) for n in names})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Mac Order", "styleName": "Regular"})
    fb.setupOS2()
    fb.setupPost(keepGlyphNames=False)
    fb.save(sys.argv[1])


main()
