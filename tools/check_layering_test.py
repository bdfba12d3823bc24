#!/usr/bin/env python3
"""The layering check against small trees of planted files, held to the tree's own graph
(architecture.txt) or to a graph of the case's own: each case says whether the check must fail
and a part of the line that must name why.

  check_layering_test.py SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else
                       os.path.join(os.path.dirname(__file__), ".."))
CHECK = os.path.join(ROOT, "tools", "check_layering.py")

# The links of the targets the cases touch, as the build writes them.
LINKS = {
    "folaria_encoding": ("pdf/codec/encoding", []),
    "folaria_syntax_crypt": ("pdf/syntax/crypt", ["folaria_encoding"]),
    "folaria_syntax": ("pdf/syntax", ["folaria_encoding", "folaria_syntax_crypt"]),
    "folaria_cos": ("pdf/cos", ["folaria_encoding", "folaria_syntax_crypt"]),
    "folaria_interpret": ("pdf/interpret", ["folaria_syntax"]),
    "folaria_render": ("pdf/render", ["folaria_interpret", "folaria_syntax"]),
    "folaria_text": ("pdf/text", ["folaria_interpret", "folaria_syntax", "folaria_cos"]),
    "ov_core": ("app/core", []),
}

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
     {"pdf/render/a_test.cpp": '#include "pdf/codec/encoding/utf8.h"\n'}, {}, None, False,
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
]


class PlantedTrees(unittest.TestCase):
    def run_check(self, files, links, graph):
        tree = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tree)
        if graph is None:
            shutil.copy(os.path.join(ROOT, "architecture.txt"), tree)
        else:
            with open(os.path.join(tree, "architecture.txt"), "w") as f:
                f.write(graph)
        for path, text in files.items():
            os.makedirs(os.path.join(tree, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(tree, path), "w") as f:
                f.write(text)
        rows = dict(LINKS) if graph is None else {}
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
