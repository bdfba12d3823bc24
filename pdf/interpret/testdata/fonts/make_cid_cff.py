#!/usr/bin/python3
"""Makes cid_keyed.cff: a CID-keyed CFF program (registry Adobe, ordering Identity) with the
glyphs .notdef, A, B and C of URW Nimbus Sans at CIDs 0, 10, 20 and 30, for the font tests.

usage: make_cid_cff.py OUTPUT"""
import sys
import io

from fontTools import subset
from fontTools.cffLib import CharStrings, FDArrayIndex, FDSelect, FontDict
from fontTools.ttLib import TTFont

font = TTFont("/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf")
opts = subset.Options()
opts.notdef_outline = True
sub = subset.Subsetter(opts)
sub.populate(glyphs=["A", "B", "C"])
sub.subset(font)
cff = font["CFF "].cff
top = cff.topDictIndex[0]
order = top.charset
cids = {".notdef": 0, "A": 10, "B": 20, "C": 30}
new_names = [".notdef"] + ["cid%05d" % cids[g] for g in order[1:]]
cs = top.CharStrings
fd = FontDict()
fd.setCFF2(False)
fd.Private = top.Private
fd.Private.parent = fd
top.ROS = ("Adobe", "Identity", 0)
top.CIDCount = 31
top.FDArray = FDArrayIndex()
top.FDArray.append(fd)
top.FDSelect = FDSelect()
top.FDSelect.format = 3
top.FDSelect.gidArray = [0] * len(new_names)
del top.Private
if hasattr(top, "Encoding"):
    del top.Encoding
top.charset = new_names
new_cs = CharStrings(None, None, None, None, None, None)
new_cs.charStringsAreIndexed = True
new_cs.charStringsIndex = cs.charStringsIndex
new_cs.charStrings = {n: i for i, n in enumerate(new_names)}
new_cs.fdSelect = top.FDSelect
new_cs.fdArray = top.FDArray
top.CharStrings = new_cs
cff.fontNames = ["TestCID"]
out = io.BytesIO()
cff.compile(out, font)
open(sys.argv[1], "wb").write(out.getvalue())
