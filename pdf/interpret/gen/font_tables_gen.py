#!/usr/bin/python3
"""Writes the constant font tables of the interpreter as one C++ source file.

Sources: the Adobe Glyph List and the Macintosh glyph order as python3-fonttools ships them, the
base encodings of the PDF standard, the URW base35 metrics (AFM) for the built-in encodings of
Symbol and ZapfDingbats, and the Core 14 AFM metrics (as Debian's matplotlib data ships them) for
the widths of the 14 standard fonts. Every count the tables are known to have is checked; a
mismatch stops the build.

usage: font_tables_gen.py AFM_DIR CORE14_AFM_DIR OUTPUT.cpp
"""
import os
import sys

from fontTools import agl
from fontTools.encodings.MacRoman import MacRoman
from fontTools.encodings.StandardEncoding import StandardEncoding
from fontTools.ttLib.standardGlyphOrder import standardGlyphOrder


def fail(msg):
    sys.stderr.write("font_tables_gen: " + msg + "\n")
    sys.exit(1)


def check(what, got, want):
    if got != want:
        fail("%s: %d entries, expected %d" % (what, got, want))


# ---- glyph list -------------------------------------------------------------------------------

published = {}
for line in agl._aglText.splitlines():
    if not line or line.startswith("#"):
        continue
    name, values = line.split(";")
    published[name] = [int(v, 16) for v in values.split()]
check("published glyph list", len(published), 4281)
seq = [len(v) for v in published.values() if len(v) > 1]
check("published sequences", len(seq), 81)
check("two-scalar sequences", seq.count(2), 76)
check("three-scalar sequences", seq.count(3), 4)
check("four-scalar sequences", seq.count(4), 1)

ADDITIONS = """
angbracketleft 3008; angbracketleftBig, angbracketleftBigg, angbracketleftbig, angbracketleftbigg 2329;
angbracketright 3009; angbracketrightBig, angbracketrightBigg, angbracketrightbig, angbracketrightbigg 232A;
arrowhookleft 21AA; arrowhookright 21A9; arrowleftbothalf 21BD; arrowlefttophalf 21BC;
arrownortheast 2197; arrownorthwest 2196; arrowrightbothalf 21C1; arrowrighttophalf 21C0;
arrowsoutheast 2198; arrowsouthwest 2199; backslashBig, backslashBigg, backslashbig, backslashbigg 2216;
bardbl 2016; bracehtipdownleft, bracehtipdownright FE37; bracehtipupleft, bracehtipupright FE38;
braceleftBig, braceleftBigg, braceleftbig, braceleftbigg 007B;
bracerightBig, bracerightBigg, bracerightbig, bracerightbigg 007D;
bracketleftBig, bracketleftBigg, bracketleftbig, bracketleftbigg, bracketleftmath 005B;
bracketrightBig, bracketrightBigg, bracketrightbig, bracketrightbigg, bracketrightmath 005D;
ceilingleftBig, ceilingleftBigg, ceilingleftbig, ceilingleftbigg 2308;
ceilingrightBig, ceilingrightBigg, ceilingrightbig, ceilingrightbigg 2309; circlecopyrt 00A9;
circledotdisplay, circledottext 2299; circlemultiplydisplay, circlemultiplytext 2297;
circleplusdisplay, circleplustext 2295; contintegraldisplay, contintegraltext 222E; controlNULL 0000;
coproductdisplay, coproducttext 2210; epsilon1 03B5; equalmath 003D;
floorleftBig, floorleftBigg, floorleftbig, floorleftbigg 230A;
floorrightBig, floorrightBigg, floorrightbig, floorrightbigg 230B; hatwide, hatwider, hatwidest 0302;
integraldisplay, integraltext 222B; intercal 1D40; intersectiondisplay, intersectiontext 22C2;
logicalanddisplay, logicalandtext 2227; logicalordisplay, logicalortext 2228;
parenleftBig, parenleftBigg, parenleftbig, parenleftbigg, parenleftmath 0028;
parenrightBig, parenrightBigg, parenrightbig, parenrightbigg, parenrightmath 0029; plusmath 002B;
prime 2032; productdisplay, producttext 220F;
radicalBig, radicalBigg, radicalbig, radicalbigg, radicalbt, radicaltp, radicalvertex 221A;
slashBig, slashBigg, slashbig, slashbigg 002F; summationdisplay, summationtext 2211;
tildewide, tildewider, tildewidest 02DC; uniondisplay, uniontext 22C3;
unionmultidisplay, unionmultitext 228E; unionsqdisplay, unionsqtext 2294; vextenddouble 2225;
vextendsingle 2223
"""
additions = {}
for group in ADDITIONS.replace("\n", " ").split(";"):
    group = group.strip()
    if not group:
        continue
    names, value = group.rsplit(" ", 1)
    for n in names.split(","):
        n = n.strip()
        if n in additions or n in published:
            fail("addition given twice: " + n)
        additions[n] = [int(value, 16)]
check("glyph list additions", len(additions), 127)

glyph_list = dict(published)
glyph_list.update(additions)
check("glyph list", len(glyph_list), 4408)
for absent in [".notdef", ".null", "nonmarkingreturn"] + ["a%d" % i for i in range(1, 192)]:
    if absent in glyph_list:
        fail("the glyph list must not hold " + absent)
for present in ["nbspace", "nonbreakingspace", "sfthyphen", "softhyphen"]:
    if present not in glyph_list:
        fail("the glyph list must hold " + present)

by_unicode = {}
for name in sorted(published, key=lambda n: n.encode()):
    v = published[name]
    if len(v) == 1 and v[0] not in by_unicode:
        by_unicode[v[0]] = name
for name in sorted(additions, key=lambda n: n.encode()):
    v = additions[name]
    if v[0] not in by_unicode:
        by_unicode[v[0]] = name
check("glyph list by Unicode", len(by_unicode), 3696)
for scalar, name in [(0xA0, "nbspace"), (0xAD, "sfthyphen"), (0x20, "space"), (0x2D, "hyphen"),
                     (0x3009, "anglebracketright"), (0, "controlNULL"), (0x1D40, "intercal")]:
    if by_unicode.get(scalar) != name:
        fail("glyph list by Unicode: U+%04X should be %s" % (scalar, name))

# ---- accents ----------------------------------------------------------------------------------

ACCENTED = """Amacron amacron Abreve abreve Aogonek aogonek Cacute cacute Ccircumflex ccircumflex
Cdotaccent cdotaccent Ccaron ccaron Dcaron Emacron emacron Ebreve ebreve Edotaccent edotaccent
Eogonek eogonek Ecaron ecaron Gcircumflex gcircumflex Gbreve gbreve Gdotaccent Gcommaaccent
gdotaccent Hcircumflex hcircumflex Itilde itilde Imacron imacron Ibreve ibreve Iogonek iogonek
Idotaccent Jcircumflex Kcommaaccent kcommaaccent Lacute lacute Lcommaaccent lcommaaccent Nacute
nacute Ncommaaccent ncommaaccent Ncaron ncaron Omacron omacron Obreve obreve Ohungarumlaut
ohungarumlaut Racute racute Rcommaaccent rcommaaccent Rcaron rcaron Sacute sacute Scircumflex
scircumflex Scedilla scedilla Scommaaccent scommaaccent Tcedilla tcedilla Tcommaaccent
tcommaaccent Tcaron Utilde utilde Umacron umacron Ubreve ubreve Uring uring Uhungarumlaut
uhungarumlaut Uogonek uogonek Wcircumflex wcircumflex Ycircumflex ycircumflex Zacute zacute
Zdotaccent zdotaccent""".split()
ACCENTS = ["macron", "breve", "ogonek", "acute", "circumflex", "dotaccent", "caron", "tilde",
           "hungarumlaut", "ring", "cedilla", "commaaccent"]
accent_rows = []
for name in ACCENTED:
    suffix = [a for a in ACCENTS if name.endswith(a)]
    if len(suffix) != 1:
        fail("no accent suffix in " + name)
    accent = suffix[0]
    base = name[: -len(accent)]
    if name in ("itilde", "imacron", "ibreve"):
        base = "dotlessi"
    glyph = "comma" if accent == "commaaccent" else accent
    kind = {"cedilla": 1, "ogonek": 2, "comma": 3}.get(glyph, 0)
    accent_rows.append((name, base, glyph, kind))
check("accent table", len(accent_rows), 101)

# ---- encodings --------------------------------------------------------------------------------

standard = [None if n == ".notdef" else n for n in StandardEncoding]
standard[0] = None
check("StandardEncoding", sum(1 for n in standard if n), 149)

MAC_EXTRAS = {173: "notequal", 176: "infinity", 178: "lessequal", 179: "greaterequal",
              182: "partialdiff", 183: "summation", 184: "product", 185: "pi", 186: "integral",
              189: "Omega", 195: "radical", 197: "approxequal", 198: "Delta", 215: "lozenge",
              219: "Euro", 240: "apple"}
check("Mac extras", len(MAC_EXTRAS), 16)
mac_roman = [None] * 256
for c in range(32, 127):
    mac_roman[c] = MacRoman[c]
for c in range(128, 256):
    if c not in MAC_EXTRAS or c == 219:
        mac_roman[c] = MacRoman[c]
mac_roman[39], mac_roman[96] = "quotesingle", "grave"
mac_roman[202], mac_roman[219] = "nbspace", "currency"
for c, n in MAC_EXTRAS.items():
    if c != 219 and MacRoman[c] != n:
        fail("Mac extras: code %d is %s in the Macintosh order" % (c, MacRoman[c]))
check("MacRomanEncoding", sum(1 for n in mac_roman if n), 208)
mac_extras = [None] * 256
for c, n in MAC_EXTRAS.items():
    mac_extras[c] = n

win_ansi = [None] * 256
for c in range(32, 127):
    win_ansi[c] = standard[c]
win_ansi[39], win_ansi[96] = "quotesingle", "grave"
for c, n in zip(range(130, 141), "quotesinglbase florin quotedblbase ellipsis dagger daggerdbl "
                "circumflex perthousand Scaron guilsinglleft OE".split()):
    win_ansi[c] = n
for c, n in zip(range(145, 157), "quoteleft quoteright quotedblleft quotedblright bullet endash "
                "emdash tilde trademark scaron guilsinglright oe".split()):
    win_ansi[c] = n
win_ansi[128], win_ansi[142], win_ansi[158], win_ansi[159] = "Euro", "Zcaron", "zcaron", "Ydieresis"
LATIN1 = """nbspace exclamdown cent sterling currency yen brokenbar section dieresis copyright
ordfeminine guillemotleft logicalnot sfthyphen registered macron degree plusminus twosuperior
threesuperior acute mu paragraph periodcentered cedilla onesuperior ordmasculine guillemotright
onequarter onehalf threequarters questiondown Agrave Aacute Acircumflex Atilde Adieresis Aring AE
Ccedilla Egrave Eacute Ecircumflex Edieresis Igrave Iacute Icircumflex Idieresis Eth Ntilde Ograve
Oacute Ocircumflex Otilde Odieresis multiply Oslash Ugrave Uacute Ucircumflex Udieresis Yacute
Thorn germandbls agrave aacute acircumflex atilde adieresis aring ae ccedilla egrave eacute
ecircumflex edieresis igrave iacute icircumflex idieresis eth ntilde ograve oacute ocircumflex
otilde odieresis divide oslash ugrave uacute ucircumflex udieresis yacute thorn ydieresis""".split()
check("Latin-1 names", len(LATIN1), 96)
for c, n in zip(range(160, 256), LATIN1):
    win_ansi[c] = n
check("WinAnsiEncoding", sum(1 for n in win_ansi if n), 218)
# The published table's names must match the glyph list's value of each code (Windows-1252).
for c, n in enumerate(win_ansi):
    if n and c not in (160, 173):
        want = ord(bytes([c]).decode("cp1252"))
        if glyph_list.get(n, [None])[0] != want:
            fail("WinAnsiEncoding: code %d named %s" % (c, n))

MAC_EXPERT = {
    0o40: "space", 0o41: "exclamsmall", 0o42: "Hungarumlautsmall", 0o43: "centoldstyle",
    0o44: "dollaroldstyle", 0o45: "dollarsuperior", 0o46: "ampersandsmall", 0o47: "Acutesmall",
    0o50: "parenleftsuperior", 0o51: "parenrightsuperior", 0o52: "twodotenleader",
    0o53: "onedotenleader", 0o54: "comma", 0o55: "hyphen", 0o56: "period", 0o57: "fraction",
    0o60: "zerooldstyle", 0o61: "oneoldstyle", 0o62: "twooldstyle", 0o63: "threeoldstyle",
    0o64: "fouroldstyle", 0o65: "fiveoldstyle", 0o66: "sixoldstyle", 0o67: "sevenoldstyle",
    0o70: "eightoldstyle", 0o71: "nineoldstyle", 0o72: "colon", 0o73: "semicolon",
    0o75: "threequartersemdash", 0o77: "questionsmall", 0o104: "Ethsmall", 0o107: "onequarter",
    0o110: "onehalf", 0o111: "threequarters", 0o112: "oneeighth", 0o113: "threeeighths",
    0o114: "fiveeighths", 0o115: "seveneighths", 0o116: "onethird", 0o117: "twothirds",
    0o126: "ff", 0o127: "fi", 0o130: "fl", 0o131: "ffi", 0o132: "ffl", 0o133: "parenleftinferior",
    0o135: "parenrightinferior", 0o136: "Circumflexsmall", 0o137: "hypheninferior",
    0o140: "Gravesmall", 0o173: "colonmonetary", 0o174: "onefitted", 0o175: "rupiah",
    0o176: "Tildesmall", 0o201: "asuperior", 0o202: "centsuperior", 0o207: "Aacutesmall",
    0o210: "Agravesmall", 0o211: "Acircumflexsmall", 0o212: "Adieresissmall",
    0o213: "Atildesmall", 0o214: "Aringsmall", 0o215: "Ccedillasmall", 0o216: "Eacutesmall",
    0o217: "Egravesmall", 0o220: "Ecircumflexsmall", 0o221: "Edieresissmall",
    0o222: "Iacutesmall", 0o223: "Igravesmall", 0o224: "Icircumflexsmall",
    0o225: "Idieresissmall", 0o226: "Ntildesmall", 0o227: "Oacutesmall", 0o230: "Ogravesmall",
    0o231: "Ocircumflexsmall", 0o232: "Odieresissmall", 0o233: "Otildesmall",
    0o234: "Uacutesmall", 0o235: "Ugravesmall", 0o236: "Ucircumflexsmall",
    0o237: "Udieresissmall", 0o241: "eightsuperior", 0o242: "fourinferior",
    0o243: "threeinferior", 0o244: "sixinferior", 0o245: "eightinferior", 0o246: "seveninferior",
    0o247: "Scaronsmall", 0o251: "centinferior", 0o252: "twoinferior", 0o254: "Dieresissmall",
    0o256: "Caronsmall", 0o257: "osuperior", 0o260: "fiveinferior", 0o262: "commainferior",
    0o263: "periodinferior", 0o264: "Yacutesmall", 0o266: "dollarinferior", 0o271: "Thornsmall",
    0o273: "nineinferior", 0o274: "zeroinferior", 0o275: "Zcaronsmall", 0o276: "AEsmall",
    0o277: "Oslashsmall", 0o300: "questiondownsmall", 0o301: "oneinferior", 0o302: "Lslashsmall",
    0o311: "Cedillasmall", 0o317: "OEsmall", 0o320: "figuredash", 0o321: "hyphensuperior",
    0o326: "exclamdownsmall", 0o330: "Ydieresissmall", 0o332: "onesuperior",
    0o333: "twosuperior", 0o334: "threesuperior", 0o335: "foursuperior", 0o336: "fivesuperior",
    0o337: "sixsuperior", 0o340: "sevensuperior", 0o341: "ninesuperior", 0o342: "zerosuperior",
    0o344: "esuperior", 0o345: "rsuperior", 0o346: "tsuperior", 0o351: "isuperior",
    0o352: "ssuperior", 0o353: "dsuperior", 0o361: "lsuperior", 0o362: "Ogoneksmall",
    0o363: "Brevesmall", 0o364: "Macronsmall", 0o365: "bsuperior", 0o366: "nsuperior",
    0o367: "msuperior", 0o370: "commasuperior", 0o371: "periodsuperior",
    0o372: "Dotaccentsmall", 0o373: "Ringsmall",
}
for c in range(0o141, 0o173):
    MAC_EXPERT[c] = chr(ord("A") + c - 0o141) + "small"
mac_expert = [MAC_EXPERT.get(c) for c in range(256)]
check("MacExpertEncoding", sum(1 for n in mac_expert if n), 165)


def read_afm(path):
    codes, widths = {}, {}
    with open(path, encoding="latin-1") as f:
        for line in f:
            if not line.startswith("C "):
                continue
            fields = dict(p.strip().split(" ", 1) for p in line.split(";") if p.strip())
            code, name = int(fields["C"]), fields["N"].strip()
            widths[name] = float(fields["WX"])
            if code >= 0:
                codes[code] = name
    return codes, widths


afm_dir = sys.argv[1]
STANDARD_FONTS = [
    ("Helvetica", "NimbusSans-Regular"), ("Helvetica-Bold", "NimbusSans-Bold"),
    ("Helvetica-Oblique", "NimbusSans-Italic"), ("Helvetica-BoldOblique", "NimbusSans-BoldItalic"),
    ("Courier", "NimbusMonoPS-Regular"), ("Courier-Bold", "NimbusMonoPS-Bold"),
    ("Courier-Oblique", "NimbusMonoPS-Italic"), ("Courier-BoldOblique", "NimbusMonoPS-BoldItalic"),
    ("Times-Roman", "NimbusRoman-Regular"), ("Times-Bold", "NimbusRoman-Bold"),
    ("Times-Italic", "NimbusRoman-Italic"), ("Times-BoldItalic", "NimbusRoman-BoldItalic"),
    ("ZapfDingbats", "D050000L"), ("Symbol", "StandardSymbolsPS"),
]
metrics = []
for std, urw in STANDARD_FONTS:
    codes, widths = read_afm(os.path.join(afm_dir, urw + ".afm"))
    metrics.append((std, codes, widths))

symbol_codes = dict(metrics[13][1])
# The URW Symbol also encodes the later Euro at 160; the standard font's built-in encoding does not.
if symbol_codes.get(160) == "Euro":
    del symbol_codes[160]
symbol = [symbol_codes.get(c) for c in range(256)]
check("Symbol encoding", sum(1 for n in symbol if n), 189)
if symbol[32] != "space" or symbol[254] != "bracerightbt" or symbol[240]:
    fail("Symbol encoding: unexpected ends")
dingbats = [metrics[12][1].get(c) for c in range(256)]
check("ZapfDingbats encoding", sum(1 for n in dingbats if n), 202)
if dingbats[32] != "space" or dingbats[33] != "a1" or dingbats[254] != "a191":
    fail("ZapfDingbats encoding: unexpected ends")

# The widths of the standard fonts: the Core 14 metrics themselves, with their known counts and a
# few telling rows.
core_dir = sys.argv[2]
core_widths = []
for std, urw in STANDARD_FONTS:
    core_widths.append(read_afm(os.path.join(core_dir, std + ".afm"))[1])
for (std, urw), widths in zip(STANDARD_FONTS, core_widths):
    check(std + " metrics", len(widths),
          202 if std == "ZapfDingbats" else 190 if std == "Symbol" else 315)
TELLING = [(0, "A", 667), (0, "i", 222), (0, "space", 278), (1, "i", 278), (8, "space", 250),
           (8, "a", 444), (9, "W", 1000), (12, "a1", 974), (13, "alpha", 631)]
for font, name, width in TELLING:
    if core_widths[font].get(name) != width:
        fail("%s %s: width %r, expected %d" % (STANDARD_FONTS[font][0], name,
                                                core_widths[font].get(name), width))
for font in range(4, 8):
    if set(core_widths[font].values()) != {600.0}:
        fail(STANDARD_FONTS[font][0] + ": not every width is 600")

check("Macintosh glyph order", len(standardGlyphOrder), 258)
if standardGlyphOrder[:4] != [".notdef", ".null", "nonmarkingreturn", "space"] or \
        standardGlyphOrder[-1] != "dcroat":
    fail("Macintosh glyph order: unexpected ends")

# ---- output -----------------------------------------------------------------------------------

HASH_SLOTS = 8192


def fnv1a(b):
    h = 0x811C9DC5
    for c in b:
        h = ((h ^ c) * 0x01000193) & 0xFFFFFFFF
    return h


def scalar_hash(s):
    return ((s * 0x9E3779B1) & 0xFFFFFFFF) >> 19


def slots_for(keys, hash_fn):
    slots = [0] * HASH_SLOTS
    for i, k in enumerate(keys):
        p = hash_fn(k) & (HASH_SLOTS - 1)
        while slots[p]:
            p = (p + 1) & (HASH_SLOTS - 1)
        slots[p] = i + 1
    return slots


def cstr(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


names = sorted(glyph_list, key=lambda n: n.encode())
name_index = {n: i for i, n in enumerate(names)}
scalars = sorted(by_unicode)

# Every name once in one block, the glyph list's first in its order; offset 0 is the empty name
# that stands for none.
block_at = {}
block = [""]
block_size = 1


def at(n):
    global block_size
    if not n:
        return 0
    if n not in block_at:
        block_at[n] = block_size
        block.append(n)
        block_size += len(n.encode()) + 1
    return block_at[n]


for n in names:
    at(n)
encodings = [("kStandardEncoding", standard), ("kMacRomanEncoding", mac_roman),
             ("kMacExtras", mac_extras), ("kWinAnsiEncoding", win_ansi),
             ("kMacExpertEncoding", mac_expert), ("kSymbolEncoding", symbol),
             ("kZapfDingbatsEncoding", dingbats), ("kMacGlyphOrder", standardGlyphOrder)]
for r in accent_rows:
    for n in r[:3]:
        at(n)
for var, table in encodings:
    for n in table:
        at(n)
for widths in core_widths:
    for n in widths:
        at(n)
STANDARD_NAMES = [std for std, urw in STANDARD_FONTS]
for n in STANDARD_NAMES:
    at(n)
if block_size > 0xFFFF:
    fail("name block: %d bytes, more than 16-bit offsets reach" % block_size)


def name_list(var, table):
    out = ["const NameList<%d> %s = {{" % (len(table), var)]
    for i in range(0, len(table), 16):
        out.append("    " + ", ".join(str(at(n)) for n in table[i:i + 16]) + ",")
    out.append("}};")
    return "\n".join(out)


o = []
o.append("// Generated by pdf/interpret/gen/font_tables_gen.py; do not edit.")
o.append('#include "pdf/interpret/glyph_tables.h"')
o.append("")
o.append("namespace folaria::interpret::tables {")
o.append("")
o.append("const char kNameBlock[] =")
line = '    "\\0"'
for n in block[1:]:
    piece = cstr(n)[:-1] + '\\0"'
    if len(line) + 1 + len(piece) > 96:
        o.append(line)
        line = "    " + piece
    else:
        line += " " + piece
o.append(line + ";")
o.append("")
o.append("const GlyphListEntry kGlyphList[kGlyphListCount] = {")
for n in names:
    v = glyph_list[n] + [0] * (4 - len(glyph_list[n]))
    o.append("    {{0x%X, 0x%X, 0x%X, 0x%X}, %d, %d, %d}," % (*v, at(n), len(n.encode()),
                                                          len(glyph_list[n])))
o.append("};")
o.append("")
o.append("const uint16_t kGlyphListSlots[kHashSlots] = {")
gs = slots_for([n.encode() for n in names], fnv1a)
for i in range(0, HASH_SLOTS, 16):
    o.append("    " + ", ".join(str(x) for x in gs[i:i + 16]) + ",")
o.append("};")
o.append("")
o.append("const UnicodeNameEntry kGlyphListByUnicode[kGlyphListByUnicodeCount] = {")
for s in scalars:
    o.append("    {0x%X, %d}," % (s, name_index[by_unicode[s]]))
o.append("};")
o.append("")
o.append("const uint16_t kByUnicodeSlots[kHashSlots] = {")
us = slots_for(scalars, scalar_hash)
for i in range(0, HASH_SLOTS, 16):
    o.append("    " + ", ".join(str(x) for x in us[i:i + 16]) + ",")
o.append("};")
o.append("")
o.append("const AccentRow kAccentTable[kAccentCount] = {")
for r in accent_rows:
    o.append("    {%d, %d, %d, %d}," % (at(r[0]), at(r[1]), at(r[2]), r[3]))
o.append("};")
o.append("")
for var, table in encodings:
    o.append(name_list(var, table))
    o.append("")
for i, widths in enumerate(core_widths):
    o.append("static const GlyphWidth kWidths%d[] = {" % i)
    for n in sorted(widths, key=lambda n: n.encode()):
        o.append("    {%d, %r}," % (at(n), float(widths[n])))
    o.append("};")
o.append("const StandardMetrics kStandardMetrics[14] = {")
for i, (std, widths) in enumerate(zip(STANDARD_NAMES, core_widths)):
    o.append("    {%d, kWidths%d, %d}," % (at(std), i, len(widths)))
o.append("};")
o.append("")
o.append("}  // namespace folaria::interpret::tables")
o.append("")
tmp = sys.argv[3] + ".part"
with open(tmp, "w") as f:
    f.write("\n".join(o))
os.replace(tmp, sys.argv[3])
