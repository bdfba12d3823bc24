#!/usr/bin/env python3
"""Writes a reference-card page: one landscape page, two dense columns of 6-point lines in many
fonts (command names bold, arguments oblique, code in a monospace face, symbols), made by
ghostscript from PostScript so that the fonts are embedded as a typeset card's are.
  refcard.py OUT.pdf"""
import os
import subprocess
import sys
import tempfile

FONTS = ["Times-Roman", "Times-Bold", "Times-Italic", "Helvetica", "Helvetica-Bold",
         "Helvetica-Oblique", "Courier", "Courier-Bold", "Symbol", "Palatino-Roman",
         "NewCenturySchlbk-Roman", "Bookman-Light"]
WORDS = ("plot axis grid hold figure subplot legend xlabel ylabel title zeros ones eye rand "
         "linspace reshape cumsum prod diff sort unique find any all cellfun struct fieldnames "
         "regexp strsplit strjoin num2str sprintf fprintf disp input keyboard dbstop").split()


def line(i):
    words = [WORDS[(i * 7 + k * 3) % len(WORDS)] for k in range(6)]
    return words


def postscript():
    out = ["%!PS-Adobe-3.0", "<< /PageSize [792 612] >> setpagedevice"]
    size = 6.0
    for col in range(2):
        x = 24 + col * 384
        y = 590.0
        i = 0
        while y > 20:
            words = line(i + col * 1000)
            cx = x
            for k, w in enumerate(words):
                font = FONTS[(i + k + col) % len(FONTS)]
                text = w.replace("(", "").replace(")", "")
                out.append(f"/{font} findfont {size} scalefont setfont {cx:.2f} {y:.2f} moveto "
                           f"({text}) show")
                cx += 60
            if i % 9 == 0:
                out.append(f"0.2 setlinewidth {x} {y - 1.6:.2f} moveto 360 0 rlineto stroke")
            y -= size + 0.8
            i += 1
    out.append("showpage")
    return "\n".join(out) + "\n"


def main():
    target = sys.argv[1]
    with tempfile.TemporaryDirectory() as d:
        ps = os.path.join(d, "card.ps")
        with open(ps, "w") as f:
            f.write(postscript())
        subprocess.run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
                        "-dPDFSETTINGS=/prepress", "-dEmbedAllFonts=true", "-dSubsetFonts=true",
                        f"-sOutputFile={target}", "-c",
                        "<< /NeverEmbed [ ] >> setdistillerparams", "-f", ps], check=True)


if __name__ == "__main__":
    main()
