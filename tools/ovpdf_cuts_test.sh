#!/usr/bin/env bash
# Every cut and every limit is said: a page cut short, a stream that ends early, forms left out at
# a budget, a cut font program, an image claiming more pixels than the budget and a raster over
# the renderer's pixel budget each come with the line that names what stopped and why, on the
# files of the hostile set (testing/hostile/make_hostile.py) that show each one. A tile of a huge
# page still renders: a tile is a raster of its own size.
#   ovpdf_cuts_test.sh OVPDF
set -u
ovpdf=$1
source "$(dirname "$0")/script_checks.sh"
python3 - "$dir" "$script_checks_src/testing/hostile" <<'PY' || exit 1
import os, sys
sys.path.insert(0, sys.argv[2])
import make_hostile as h
from pdf_file import write_objects
wanted = {"cut_flate", "cut_lzw", "cut_image_60", "cut_font", "forms_dag", "page_box_huge",
          "page_box_huge_far", "image_huge_flate"}
# Only the groups that hold these files: the bombs take seconds to make.
for group in (h.cut_streams, h.deep_nesting, h.huge_pages, h.huge_images):
    for name, objs in group():
        if name in wanted:
            write_objects(os.path.join(sys.argv[1], name + ".pdf"), objs)
PY

# One row a case: name | status | where the text is (out or err) | the text, as a fixed string |
# the subcommand, the fixture (a name of the hostile set) and the other arguments.
while IFS='|' read -r name status where text args; do
  name=$(echo $name) status=$(echo $status) where=$(echo $where) text=${text# } text=${text% }
  [ -n "$name" ] || continue
  # shellcheck disable=SC2086
  set -- $args
  sub=$1 file=$dir/$2.pdf
  shift 2
  "$ovpdf" "$sub" "$file" "$@" >"$dir/out" 2>"$dir/err"
  got=$?
  if [ "$got" != "$status" ]; then
    fail_check "$name" "status $got, wanted $status: $(head -c 400 "$dir/err")"
  elif ! grep -qF -- "$text" "$dir/$where"; then
    fail_check "$name" "no \"$text\" in $where: $(head -c 400 "$dir/$where")"
  fi
done <<EOF
cut image render      | 0 | out | warning 2 (image 5 (FlateDecode): its data is damaged or ends early, 59 of 100 rows drawn) | render cut_image_60 --page 1 --dpi 72 -o $dir/p.png
cut image alone       | 0 | err | object 5: incomplete (image 5 (FlateDecode): its data is damaged or ends early, 59 of 100 rows drawn) | images cut_image_60 --object 5 -o $dir/i.png
cut image pool        | 0 | out | image 5 (FlateDecode): its data is damaged or ends early | render cut_image_60 --all --scale 1 -o $dir/pages
cut content render    | 0 | out | warning 2 (FlateDecode: the data is damaged or ends early) | render cut_flate --page 1 --dpi 72 -o $dir/p.png
cut lzw content       | 0 | out | warning 2 (LZWDecode: the data is damaged or ends early) | render cut_lzw --page 1 --dpi 72 -o $dir/p.png
cut lzw stream        | 1 | err | stream 4 (LZWDecode): the data is damaged or ends early; the 10 bytes written are what came before | stream cut_lzw 4
cut stream            | 1 | err | stream 4 (FlateDecode): the data is damaged or ends early; the 7 bytes written are what came before | stream cut_flate 4
cut stream loaded     | 1 | err | stream 4 (FlateDecode: the data is damaged or ends early): the 7 bytes written are what came before | load cut_flate --stream 4 0
forms budget render   | 0 | out | warning 2 (the budget of 50,000 forms, patterns and glyph procedures drawn on a page was used up: the rest were left out) | render forms_dag --page 1 --dpi 72 -o $dir/p.png
forms budget text     | 0 | err | page 1: incomplete (the budget of 50,000 nested forms drawn on a page was used up: the rest were left out) | text forms_dag
forms budget runs     | 0 | err | page 1: incomplete (the budget of 50,000 nested forms | text forms_dag --runs
forms budget images   | 0 | err | page 1: incomplete (the budget of 50,000 forms, patterns and glyph procedures | images forms_dag --page 1 --list
cut font render       | 0 | err | ovpdf: warning: font Cut (object 6): its embedded program is damaged or ends early | render cut_font --page 1 --dpi 72 -o $dir/p.png
cut font text         | 0 | err | ovpdf: warning: font Cut (object 6): its embedded program is damaged or ends early | text cut_font
image claim           | 1 | err | ovpdf: object 5: the image's dictionary claims 2147483647 x 2147483647 pixels, over the budget of 268435456 pixels | images image_huge_flate --object 5 -o $dir/i.png
image claim render    | 0 | err | ovpdf: warning: the image's dictionary claims 2147483647 x 2147483647 pixels | render image_huge_flate --page 1 --dpi 72 -o $dir/p.png
huge page             | 1 | err | ovpdf: a raster of 45511x45511 pixels (2071251121) is over the renderer's budget of 268435456 pixels | render page_box_huge --page 1 --dpi 50 -o $dir/p.png
huge far page         | 1 | err | is over the renderer's budget of 268435456 pixels | render page_box_huge_far --page 1 --dpi 50 -o $dir/p.png
huge dpi              | 1 | err | ovpdf: a raster of 65535x65535 pixels | render cut_flate --page 1 --dpi 100000 -o $dir/p.png
huge page pool        | 0 | out | page 1: 8000x8000 px | render page_box_huge --all --scale 1 -o $dir/pool
huge page region      | 0 | out | size 256x256 | render page_box_huge --page 1 --dpi 72 --size 256x256 --offset 30000,30000 -o $dir/r.png
huge page tile        | 0 | out | page 1: 256x256 px | render page_box_huge --all --scale 2 --tile 60000,60000,256,256 -o $dir/tiles
EOF

# The page-job pool fits a huge page to its own pixel limit (above); --all at a given dpi refuses
# it with its page: nothing is written, and the run fails.
"$ovpdf" render "$dir/page_box_huge.pdf" --all --dpi 72 -o "$dir/all2" >"$dir/out" 2>"$dir/err"
[ $? = 1 ] || fail_check "huge page all status" "status 0 for a refused page"
grep -qF "ovpdf: page 1: a raster of 65535x65535 pixels" "$dir/err" ||
  fail_check "huge page all line" "$(cat "$dir/err")"
[ ! -e "$dir/all2/page-1.png" ] || fail_check "huge page all file" "a page was written"
# The stream's bytes before the cut are still written.
"$ovpdf" stream "$dir/cut_flate.pdf" 4 >"$dir/out" 2>/dev/null
[ "$(cat "$dir/out")" = "0 0 1 r" ] || fail_check "cut stream bytes" "$(cat "$dir/out")"
# A cut font is named once however many pages and threads meet it.
"$ovpdf" text "$dir/cut_font.pdf" --threads 3 >/dev/null 2>"$dir/err"
[ "$(grep -c "font Cut" "$dir/err")" = 1 ] || fail_check "cut font once" "$(cat "$dir/err")"
finish "ovpdf cuts and limits: all checks passed"
