#!/usr/bin/env python3
"""The layering check against the tree with planted lines, held to the tree's own graph
(architecture.txt), or against a small tree with a graph of the case's own: each case says whether
the check must fail and a part of the line that must name why.

  check_layering_test.py SOURCE_DIR [TARGETS_FILE]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else
                       os.path.join(os.path.dirname(__file__), ".."))
# The build's own targets file (each target's folder and links), or the few rows below when the
# test runs outside a build.
TARGETS = sys.argv.pop(1) if len(sys.argv) > 1 else None
CHECK = os.path.join(ROOT, "tools", "check_layering.py")
SOURCE = (".h", ".hpp", ".c", ".cc", ".cpp")

LINKS = {
    "folaria_encoding": ("pdf/base/encoding", []),
    "folaria_syntax_crypt": ("pdf/syntax/crypt", ["folaria_encoding"]),
    "folaria_syntax": ("pdf/syntax", ["folaria_encoding", "folaria_syntax_crypt"]),
    "folaria_cos": ("pdf/cos", ["folaria_encoding", "folaria_syntax_crypt"]),
    "folaria_interpret": ("pdf/interpret", ["folaria_syntax"]),
    "folaria_render": ("pdf/render", ["folaria_interpret", "folaria_syntax"]),
    "folaria_text": ("pdf/text", ["folaria_interpret", "folaria_syntax", "folaria_cos"]),
    "ov_core": ("app/core", []),
}


def read_targets():
    if TARGETS is None:
        return dict(LINKS)
    rows = {}
    with open(TARGETS, encoding="utf-8") as f:
        for row in f:
            parts = row.rstrip("\n").split("\t")
            if len(parts) >= 2:
                rows[parts[0]] = (parts[1], [l for l in (parts[2] if len(parts) > 2 else "").split(";") if l])
    return rows


# name, files {path: text}, links to change {target: links}, graph (None: the tree's), fails, why
CASES = [
    ("downward includes along declared edges pass",
     {"pdf/text/a.cpp": '#include "pdf/cos/object.h"\n#include "pdf/interpret/context.h"\n'},
     {}, None, False, "follows"),
    ("text extraction including the renderer, its sibling",
     {"pdf/text/a.cpp": '#include "pdf/render/renderer.h"\n'}, {}, None, True,
     "folaria_text declares no use of folaria_render"),
    ("the object model cos including the renderer",
     {"pdf/cos/a.cpp": '#include "pdf/render/renderer.h"\n'}, {}, None, True,
     "folaria_cos declares no use of folaria_render"),
    ("the rasteriser including the interpreter",
     {"pdf/raster/core/a.h": '#include "pdf/interpret/context.h"\n'}, {}, None, True,
     "folaria_raster_core declares no use of folaria_interpret"),
    ("the loader including text extraction",
     {"pdf/loader/a.cpp": '#include "pdf/text/extract.h"\n'}, {}, None, True,
     "folaria_loader declares no use of folaria_text"),
    ("cos and the loader are siblings",
     {"pdf/cos/a.cpp": '#include "pdf/loader/object.h"\n'}, {}, None, True,
     "folaria_cos declares no use of folaria_loader"),
    ("the engine including the app",
     {"pdf/syntax/a.cpp": '#include "app/core/log.h"\n'}, {}, None, True,
     "the engine never uses the app"),
    ("a declared include whose target is not linked",
     {"pdf/text/a.cpp": '#include "pdf/interpret/context.h"\n'},
     {"folaria_text": ["folaria_syntax", "folaria_cos"]}, None, True,
     "includes the headers of folaria_interpret without linking it"),
    ("a link the graph does not declare",
     {}, {"folaria_cos": ["folaria_syntax_crypt", "folaria_render"]}, None, True,
     "folaria_cos declares no use of folaria_render"),
    ("an engine test including what its folder reaches through others",
     {"pdf/render/a_test.cpp": '#include "pdf/base/encoding/utf8.h"\n'}, {}, None, False,
     "follows"),
    ("an engine test including what its folder cannot reach",
     {"pdf/syntax/a_test.cpp": '#include "pdf/render/renderer.h"\n'}, {}, None, True,
     "folaria_syntax declares no use of folaria_render"),
    ("a product file in a folder of no target",
     {"pdf/nowhere/a.cpp": "int x;\n"}, {}, None, True, "belongs to no target"),
    ("a use of a later layer in the graph",
     {}, {}, "[low]\na pdf/a b\n[high]\nb pdf/b\n", True, "uses b of a later layer"),
    ("uses that form a cycle",
     {}, {}, "[one]\na pdf/a b\nb pdf/b a\n", True, "the uses form a cycle: a -> b -> a"),
    ("an angled include of another target's header",
     {"pdf/codec/chain.cpp": "#include <pdf/render/renderer.h>\n"}, {}, None, True,
     "folaria_codec declares no use of folaria_render"),
    ("a relative include of another target's header",
     {"pdf/codec/chain.cpp": '#include "../render/renderer.h"\n'}, {}, None, True,
     "folaria_codec declares no use of folaria_render"),
    ("a relative include of the file's own folder",
     {"pdf/codec/extra.cpp": '#include "chain.h"\n#include "./chain.h"\n'}, {}, None, False,
     "follows"),
    ("a declared use that nothing includes",
     {"pdf/a/x.cpp": "int x;\n"}, {}, "[one]\nb pdf/b\na pdf/a b\n", True,
     "a declares a use of b, but no file of pdf/a includes its headers"),
    ("a declared use that a file includes",
     {"pdf/a/x.cpp": '#include "pdf/b/y.h"\n'}, {}, "[one]\nb pdf/b\na pdf/a b\n", False,
     "follows"),
]


class PlantedTrees(unittest.TestCase):
    def run_check(self, files, links, graph):
        """The check over a copy of the tree's own sources (or, with a graph of the case's own,
        an empty tree) with the case's lines planted: added to a file the tree has, or a new
        file."""
        tree = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tree)
        if graph is None:
            shutil.copy(os.path.join(ROOT, "architecture.txt"), tree)
            for top in ("app", "pdf"):
                shutil.copytree(os.path.join(ROOT, top), os.path.join(tree, top),
                                ignore=lambda d, names: [n for n in names if n == "testdata" or (
                                    os.path.isfile(os.path.join(d, n)) and not n.endswith(SOURCE))])
        else:
            with open(os.path.join(tree, "architecture.txt"), "w") as f:
                f.write(graph)
        for path, text in files.items():
            os.makedirs(os.path.join(tree, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(tree, path), "a") as f:
                f.write("\n" + text)
        rows = read_targets() if graph is None else {}
        for name, new in links.items():
            rows[name] = (rows[name][0], new)
        targets = os.path.join(tree, "targets.txt")
        with open(targets, "w") as f:
            for name, (folder, deps) in rows.items():
                f.write(f"{name}\t{folder}\t{';'.join(deps)}\n")
        return subprocess.run([sys.executable, CHECK, tree, targets], capture_output=True,
                              text=True)

    def test_cases(self):
        for name, files, links, graph, fails, why in CASES:
            with self.subTest(name):
                r = self.run_check(files, links, graph)
                self.assertEqual(r.returncode != 0, fails, r.stdout + r.stderr)
                self.assertIn(why, r.stdout)


if __name__ == "__main__":
    unittest.main()
