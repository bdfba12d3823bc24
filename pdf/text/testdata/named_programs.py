#!/usr/bin/python3
"""named_programs.py OUT.otf OUT.pfa: the same small simple font twice, as a CFF program (in an
OpenType wrapper) and as a Type 1 program, each with its own encoding:
0x41 -> A, 0x61 -> f_i (a ligature name), 0x7A -> zzz (a name that gives no text),
0xC8 -> g200 (a numbered name whose decimal digits give its code)."""
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.misc import eexec
from fontTools.misc.psCharStrings import T1CharString
from fontTools.pens.t2CharStringPen import T2CharStringPen

ENCODING = {0x41: "A", 0x61: "f_i", 0x7A: "zzz", 0xC8: "g200"}
NAMES = [".notdef"] + list(ENCODING.values())


def box(pen):
    pen.moveTo((50, 0))
    pen.lineTo((550, 0))
    pen.lineTo((550, 700))
    pen.lineTo((50, 700))
    pen.closePath()


def cff(path):
    fb = FontBuilder(1000, isTTF=False)
    fb.setupGlyphOrder(NAMES)
    fb.setupCharacterMap({})
    strings = {}
    for n in NAMES:
        pen = T2CharStringPen(600, None)
        box(pen)
        strings[n] = pen.getCharString()
    fb.setupCFF("Named", {"FullName": "Named"}, strings, {})
    top = fb.font["CFF "].cff.topDictIndex[0]
    top.Encoding = [ENCODING.get(c, ".notdef") for c in range(256)]
    fb.setupHorizontalMetrics({n: (600, 50) for n in NAMES})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Named", "styleName": "Regular"})
    fb.setupOS2()
    fb.setupPost()
    fb.save(path)


def charstring(program):
    cs = T1CharString(program=program)
    cs.compile()
    return eexec.encrypt(b"\0\0\0\0" + cs.bytecode, 4330)[0]


def type1(path):
    encoding = "".join("dup %d /%s put\n" % (c, n) for c, n in sorted(ENCODING.items()))
    clear = (
        "%!PS-AdobeFont-1.0: Named 001.000\n"
        "11 dict begin\n"
        "/FontInfo 2 dict dup begin /FullName (Named) readonly def end readonly def\n"
        "/FontName /Named def\n/PaintType 0 def\n/FontType 1 def\n"
        "/FontMatrix [0.001 0 0 0.001 0 0] readonly def\n"
        "/FontBBox {0 -200 600 800} readonly def\n"
        "/Encoding 256 array\n0 1 255 {1 index exch /.notdef put} for\n"
        + encoding + "readonly def\ncurrentfile eexec\n"
    ).encode()
    outline = [0, 600, "hsbw", 50, 0, "rmoveto", 500, "hlineto", 700, "vlineto", -500, "hlineto",
               "closepath", "endchar"]
    body = (
        b"dup /Private 8 dict dup begin\n"
        b"/RD{string currentfile exch readstring pop}executeonly def\n"
        b"/ND{noaccess def}executeonly def\n/NP{noaccess put}executeonly def\n"
        b"/lenIV 4 def\n/MinFeature{16 16}def\n/password 5839 def\n/BlueValues [] def\n"
        b"/Subrs 0 array ND\n"
        b"2 index /CharStrings " + str(len(NAMES)).encode() + b" dict dup begin\n")
    for n in NAMES:
        cs = charstring(outline)
        body += b"/" + n.encode() + b" " + str(len(cs)).encode() + b" RD " + cs + b" ND\n"
    body += b"end\nend\nreadonly put\nnoaccess put\ndup /FontName get exch definefont pop\n"
    body += b"mark currentfile closefile\n"
    secret = eexec.encrypt(b"\0\0\0\0" + body, 55665)[0]
    tail = ("0" * 64 + "\n") * 8 + "cleartomark\n"
    with open(path, "wb") as out:
        out.write(clear + secret.hex().encode() + b"\n" + tail.encode())


cff(sys.argv[1])
type1(sys.argv[2])
