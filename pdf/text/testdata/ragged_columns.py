#!/usr/bin/python3
"""Ragged-right columns with narrow gutters, drawn by cairo (the text tests peer fixtures).

  ragged_columns.py OUT.pdf COLUMNS GUTTER FONT SIZE [extras]
extras (comma list): number (a page number centred in the gutter), mark (footnote marks in
the gutter), caption (a caption spanning the columns in the middle), below (a full-width
paragraph below the columns), above (a full-width heading paragraph above)."""
import random, sys
import cairo

out, ncol, gutter, face, size = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4], float(sys.argv[5])
extras = sys.argv[6].split(",") if len(sys.argv) > 6 else []
rng = random.Random(f"{ncol} {gutter} {face} {size}")
WORDS = ("time people year way day thing man world life hand part child eye woman place work week "
         "case point government company number group problem fact river mountain garden letter "
         "reading column question answer paper market window morning evening history science music "
         "island village teacher student doctor engine station harbour kitchen winter summer autumn "
         "a an of to in on at by for with from over under after before between among").split()
W, H = 612, 792
surf = cairo.PDFSurface(out, W, H)
cr = cairo.Context(surf)
cr.select_font_face(face, cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_NORMAL)
cr.set_font_size(size)
left, right = 72, W - 72
colw = (right - left - (ncol - 1) * gutter) / ncol
lead = size * 1.25
serial = [0]

def word():
    serial[0] += 1
    return rng.choice(WORDS) + (str(serial[0]) if serial[0] % 7 == 0 else "")

def wrap(width, nlines, ragged=True):
    lines, cur = [], []
    while len(lines) < nlines:
        w = word()
        t = " ".join(cur + [w])
        if cr.text_extents(t).x_advance > width * (rng.uniform(0.75, 1.0) if ragged else 1.0) and cur:
            lines.append(" ".join(cur)); cur = [w]
        else:
            cur.append(w)
    return lines

def para(x, y, width, nlines):
    for t in wrap(width, nlines):
        cr.move_to(x, y); cr.show_text(t); y += lead
    return y

y0 = 90
if "above" in extras:
    y0 = para(left, y0, right - left, 3) + lead
rows = 45 if ncol == 2 else 68
if "caption" in extras or "below" in extras:
    rows = 20
def columns(y, rows):
    texts = [wrap(colw, rows) for c in range(ncol)]
    if "rowwise" in extras:  # drawn across the page, one baseline at a time
        for r in range(rows):
            for c in range(ncol):
                cr.move_to(left + c * (colw + gutter), y + r * lead); cr.show_text(texts[c][r])
    else:
        for c in range(ncol):
            for r in range(rows):
                cr.move_to(left + c * (colw + gutter), y + r * lead); cr.show_text(texts[c][r])
    return y + rows * lead

ybottom = columns(y0, rows)
if "caption" in extras:
    y = ybottom
    cr.set_font_size(size * 0.9)
    cr.move_to(left, y); cr.show_text("Figure 1. " + " ".join(word() for _ in range(16)))
    cr.set_font_size(size)
    y += lead
    columns(y, rows)
if "below" in extras:
    para(left, ybottom, right - left, 4)  # set solid under the columns
if "mark" in extras:
    cr.set_font_size(size * 0.6)
    for k in range(3):
        cr.move_to(left + colw + gutter / 2 - 2, y0 + (5 + 12 * k) * lead - size * 0.4)
        cr.show_text(str(k + 1))
    cr.set_font_size(size)
if "number" in extras:
    cr.move_to(W / 2 - 5, H - 40); cr.show_text("17")
surf.finish()
