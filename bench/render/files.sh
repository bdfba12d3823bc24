# Sourced by the page-render benchmarks, with `docs` naming installed documents to add:
#   work   a scratch directory, removed on exit
#   files  the generated render fixtures, those of `docs` that are present, then the script's own
#          remaining arguments
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/../../testing/render/make_render_fixtures.py" "$work/fixtures"
files=("$work"/fixtures/*.pdf)
for f in "${docs[@]}"; do
  [ -f "$f" ] && files+=("$f")
done
files+=("$@")
