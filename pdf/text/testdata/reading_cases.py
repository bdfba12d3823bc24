#!/usr/bin/python3
"""Pages whose reading order is known, drawn by cairo (the text peers test's fixtures).

  reading_cases.py OUT.pdf CASE [GUTTER]
writes the page and prints its words in reading order. CASE is one of:
  deflist   keys and their descriptions, some descriptions running on to a second line
  code      a code listing whose lines carry comments at a tab stop
  under     two ragged columns, the left one as long as the right or longer, GUTTER points apart,
            then a paragraph across the page under them
  table     a table whose cells wrap onto one to three lines of their own, drawn row by row
  numbers   a column of text with a line number every fifth line in an 18-point gutter
  footnotes two columns, each with footnotes in small type at its foot"""
import random
import sys

import cairo

out, case = sys.argv[1], sys.argv[2]
gutter = float(sys.argv[3]) if len(sys.argv) > 3 else 14.0
rng = random.Random(case + str(gutter))
WORDS = ("time people year way day thing man world life hand part child eye woman place work week "
         "case point number group problem fact river mountain garden letter reading column "
         "question answer paper market window morning evening history science music island "
         "village teacher student doctor engine station harbour kitchen winter summer autumn "
         "a an of to in on at by for with from over under after before between among").split()
W, H = 612, 792
surf = cairo.PDFSurface(out, W, H)
cr = cairo.Context(surf)
said = []  # the words in reading order


def face(name="DejaVu Serif", size=10.0):
    cr.select_font_face(name, cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_NORMAL)
    cr.set_font_size(size)


def show(x, y, text):
    cr.move_to(x, y)
    cr.show_text(text)
    said.extend(text.split())


def words(n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def wrap(width, nwords):
    lines, cur = [], []
    for _ in range(nwords):
        w = rng.choice(WORDS)
        if cur and cr.text_extents(" ".join(cur + [w])).x_advance > width * rng.uniform(0.8, 1.0):
            lines.append(" ".join(cur))
            cur = []
        cur.append(w)
    if cur:
        lines.append(" ".join(cur))
    return lines


def column(x, y, width, nlines, lead):
    """A ragged column of paragraphs, nlines in all; returns the lines' baselines."""
    ys = []
    while len(ys) < nlines:
        for t in wrap(width, rng.randint(25, 45))[: nlines - len(ys)]:
            show(x, y, t)
            ys.append(y)
            y += lead
        y += lead / 2
    return ys


if case == "deflist":
    face(size=10)
    y = 72
    for i in range(26):
        show(72, y, rng.choice(["x", "breaks", "right", ".Device", "na.rm", "labels", "digits"]) +
             ("" if i % 3 else str(i)))
        for t in wrap(300, rng.choice([4, 6, 9, 16])):
            show(190, y, t)
            y += 12.5
        y += 2
elif case == "code":
    face("DejaVu Sans Mono", 9)
    y = 72
    for i in range(40):
        code = "  " * rng.randint(0, 3) + "x%d <- call(\"%s\", A%d)" % (i, rng.choice(WORDS), i)
        code += " + y" * rng.randint(0, 3)
        show(72, y, code)
        if i % 2 == 0 or i % 5 == 0:
            show(340, y, "# " + words(rng.randint(2, 5)))
        y += 11
elif case == "under":
    face(size=10)
    lead = 12.5
    colw = (W - 144 - gutter) / 2
    left = column(72, 80, colw, 22, lead)
    column(72 + colw + gutter, 80, colw, rng.randint(14, 22), lead)
    y = left[-1] + lead * (1 + (gutter * 10) % 2)
    for t in wrap(W - 144, 60):
        show(72, y, t)
        y += lead
elif case == "table":
    face(size=9)
    xs, widths = [72, 200, 360], [110, 140, 180]
    y = 72
    for row in range(9):
        deepest = y
        for c in range(3):
            cy = y
            for t in wrap(widths[c], rng.randint(2, 14)):
                show(xs[c], cy, t)
                cy += 11
            deepest = max(deepest, cy)
        y = deepest + 8
elif case == "numbers2":  # two columns, the left one's line numbers in the 18-point gutter
    face(size=10)
    lead = 12.5
    colw = (W - 144 - 18) / 2
    for c in range(2):
        y = 72
        for i in range(1, 58):
            show(72 + c * (colw + 18), y, " ".join(wrap(colw, 9)[:1]))
            if c == 0 and i % 5 == 0:
                face(size=7)
                show(72 + colw + 9 - cr.text_extents(str(i)).x_advance / 2, y, str(i))
                face(size=10)
            y += lead
elif case == "table2":  # cells of two to five lines, rows set solid
    face(size=9)
    xs, widths = [72, 190, 330], [100, 120, 200]
    y = 72
    for row in range(10):
        deepest = y
        for c in range(3):
            cy = y
            for t in wrap(widths[c], rng.randint(6, 30)):
                show(xs[c], cy, t)
                cy += 11
            deepest = max(deepest, cy)
        y = deepest
elif case == "numbers":
    face(size=10)
    y = 72
    for i in range(1, 56):
        if i % 5 == 0:  # right-aligned, 18 points left of the text
            face(size=8)
            show(90 - 18 - cr.text_extents(str(i)).x_advance, y, str(i))
            face(size=10)
        show(90, y, words(rng.randint(9, 12)))
        y += 12.5
elif case == "footnotes":
    face(size=10)
    lead = 12.5
    colw = (W - 144 - gutter) / 2
    for c in range(2):
        x = 72 + c * (colw + gutter)
        column(x, 80, colw, 44, lead)
        face(size=7.5)
        y = 700
        for n in range(2):
            for t in wrap(colw, 25):
                show(x, y, t)
                y += 9
        face(size=10)
else:
    sys.exit("unknown case " + case)
surf.finish()
print("\n".join(said))
