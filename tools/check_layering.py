#!/usr/bin/env python3
"""The layering check: fails when an #include or a target link does not follow the architecture,
the graph of targets declared in architecture.txt at the top of the tree.

  check_layering.py SOURCE_DIR [TARGETS_FILE]

TARGETS_FILE (written by the top-level CMakeLists.txt) holds one target a line: name, source
folder and direct links, tab-separated. Rules:
  - the graph itself: every use names a declared target of the same or an earlier layer, the
    engine uses nothing of the app, and the uses form no cycle;
  - a product file of app/ or pdf/ belongs to a declared target, and includes another target's
    headers only along a use that its target declares;
  - a product target is declared, links only targets it declares, and links (directly) every
    target whose headers it includes, unless the use is declared as of headers alone (TARGET~);
  - the engine's tests use what their folder may use, directly or through other targets; the app's
    tests, which drive commands through the command table, may use any product folder;
  - two targets never link each other;
  - SQL lives in app/db: no product file elsewhere names the SQLite layer (sql::) or includes it;
  - test helpers live in testing/: no product file includes testing/ or GoogleTest, no product
    target links a testing/ target, and no product folder holds a header named as a test helper.
"""
import os
import re
import sys

GRAPH_FILE = "architecture.txt"

# Known edges (folder, folder) that a clean-up removes; each is reported, not failed, until it is
# gone (then the line below is dead and goes too). New edges outside the graph always fail.
APP_PENDING = set()
# Folders whose statements are still on their way into app/db: reported, not failed, until gone.
SQL_PENDING = set()
SQL_USE = re.compile(r"\bsql::|^\s*#\s*include\s*\"app/db/sqlite\.h\"", re.M)
# Test helpers that moved to testing/ leave a forwarder for the branches begun before the move: a
# header of exactly one #include of its new place. Including one is reported, not failed; the
# forwarder goes once nothing includes it.
FORWARDERS = {}
PRODUCT_ROOTS = ("app/", "pdf/")
HELPER_NAME = re.compile(r"(^test_|_test_|_for_test|test_util|test_support)[^/]*\.(h|hpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
SOURCE = re.compile(r"\.(h|hpp|c|cc|cpp)$")


class Graph:
    """The declared targets: folder, uses (name -> headers alone?) and layer of each."""

    def __init__(self, root, failures):
        self.targets = {}
        self.layers = []
        path = os.path.join(root, GRAPH_FILE)
        last = None
        with open(path, encoding="utf-8") as f:
            for number, raw in enumerate(f, 1):
                line = raw.split("#", 1)[0].rstrip()
                if not line.strip():
                    continue
                if line.startswith("["):
                    self.layers.append(line.strip("[] "))
                    continue
                words = line.split()
                if raw[0].isspace() and last:  # a continued list of uses
                    self._add_uses(last, words)
                    continue
                if len(words) < 2 or not self.layers:
                    failures.append(f"{GRAPH_FILE}:{number}: expected TARGET FOLDER USES...")
                    continue
                last = words[0]
                self.targets[last] = {"folder": words[1], "uses": {},
                                      "layer": len(self.layers) - 1, "line": number}
                self._add_uses(last, words[2:])
        self.folders = {}
        for name, t in self.targets.items():
            self.folders.setdefault(t["folder"], []).append(name)
        self._check(failures)

    def _add_uses(self, name, words):
        for w in words:
            self.targets[name]["uses"][w.rstrip("~")] = w.endswith("~")

    def _check(self, failures):
        for name, t in self.targets.items():
            where = f"{GRAPH_FILE}:{t['line']}: {name}"
            for use in t["uses"]:
                u = self.targets.get(use)
                if u is None:
                    failures.append(f"{where} uses {use}, which is not declared")
                elif half(t["folder"]) == "pdf" and half(u["folder"]) == "app":
                    failures.append(f"{where} uses {use}: the engine never uses the app")
                elif u["layer"] > t["layer"]:
                    failures.append(f"{where} uses {use} of a later layer "
                                    f"({self.layers[u['layer']]})")
        # A cycle of uses, reported once by the names along it.
        state = {}

        def visit(name, trail):
            state[name] = 1
            for use in self.targets[name]["uses"]:
                if use not in self.targets:
                    continue
                if state.get(use) == 1:
                    cycle = trail[trail.index(use):] + [use]
                    failures.append(f"{GRAPH_FILE}: the uses form a cycle: {' -> '.join(cycle)}")
                elif use not in state:
                    visit(use, trail + [use])
            state[name] = 2

        for name in self.targets:
            if name not in state:
                visit(name, [name])

    def folder_of(self, path):
        """The declared folder a file or folder belongs to: the longest that is a prefix."""
        best = None
        for folder in self.folders:
            if path == folder or path.startswith(folder + "/"):
                if best is None or len(folder) > len(best):
                    best = folder
        return best

    def uses(self, folder):
        """Target -> headers alone, for every use of the folder's targets."""
        out = {}
        for name in self.folders.get(folder, []):
            for use, header in self.targets[name]["uses"].items():
                out[use] = out.get(use, True) and header
        return out

    def reach(self, folder):
        """Every target the folder's targets use, directly or through others."""
        seen, todo = set(), list(self.uses(folder))
        while todo:
            t = todo.pop()
            if t in seen or t not in self.targets:
                continue
            seen.add(t)
            todo.extend(self.targets[t]["uses"])
        return seen


def half(path):
    return path.split("/", 1)[0]


def is_test_source(path):
    return path.endswith("_test.cpp") or path.endswith("_test.cc")


def include_problem(graph, src, dst, test):
    """Why a file of folder src may not include a header of folder dst, or None."""
    if half(src) == "pdf" and half(dst) == "app":
        return "the engine never uses the app"
    if src == dst:
        return None
    if test and half(src) == "app":
        return None
    allowed = graph.reach(src) if test else set(graph.uses(src))
    if allowed & set(graph.folders[dst]):
        return None
    owners = ", ".join(graph.folders[src])
    return (f"{owners} declares no use of {', '.join(graph.folders[dst])} "
            f"(add the edge to {GRAPH_FILE} if the architecture allows it)")


def source_files(root):
    for top in ("app", "pdf", "tools", "bench", "testing"):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = [d for d in dirnames if d != "testdata"]
            for name in filenames:
                if SOURCE.search(name):
                    full = os.path.join(dirpath, name)
                    yield os.path.relpath(full, root).replace(os.sep, "/")


def check_includes(root, graph, failures, pending_seen, forwarded):
    """Checks every file's includes; returns the product include edges (folder -> folder: the
    first include that makes each) for the link check."""
    edges = {}
    for path in source_files(root):
        product = path.startswith(PRODUCT_ROOTS) and not is_test_source(path)
        test = is_test_source(path)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        if path in FORWARDERS:
            if INCLUDE.findall(text) != [('"', FORWARDERS[path])]:
                failures.append(f"{path}: a forwarder holds more than its one #include")
            continue
        folder = graph.folder_of(path) if path.startswith(PRODUCT_ROOTS) else None
        if path.startswith(PRODUCT_ROOTS) and folder is None:
            failures.append(f"{path}: its folder belongs to no target of {GRAPH_FILE}")
        if product and HELPER_NAME.search(path.rsplit("/", 1)[-1]):
            key = ("helper", folder)
            if key in APP_PENDING:
                pending_seen.add(key)
            else:
                failures.append(f"{path}: a test helper in a product folder (it belongs in testing/)")
        if product and half(path) == "app" and folder != "app/db" and SQL_USE.search(text):
            if folder in SQL_PENDING:
                pending_seen.add(("sql", folder))
            else:
                failures.append(f"{path}: SQL outside app/db (it belongs in a named query there)")
        for m in INCLUDE.finditer(text):
            kind, written = m.group(1), m.group(2)
            line = text.count("\n", 0, m.start()) + 1
            close = '"' if kind == '"' else ">"
            where = f"{path}:{line}: #include {kind}{written}{close}"
            inc = resolve_include(root, path, kind, written)
            if inc in FORWARDERS:
                forwarded.append(f"{where}: moved to {FORWARDERS[inc]}")
                continue
            if product and (inc.startswith(("gtest/", "gmock/")) or
                            (kind == '"' and inc.startswith("testing/"))):
                if (folder, "testing") in APP_PENDING:
                    pending_seen.add((folder, "testing"))
                else:
                    failures.append(f"{where}: product code uses test helpers")
                continue
            if not inc.startswith(PRODUCT_ROOTS) or folder is None:
                continue
            dst = graph.folder_of(inc)
            if dst is None:
                failures.append(f"{where}: the header's folder belongs to no target of {GRAPH_FILE}")
                continue
            why = include_problem(graph, folder, dst, test)
            if why:
                if (folder, dst) in APP_PENDING:
                    pending_seen.add((folder, dst))
                else:
                    failures.append(f"{where}: {why}")
            elif product and folder != dst:
                edges.setdefault((folder, dst), where)
    return edges


def resolve_include(root, path, kind, written):
    """The tree path an #include names, as the compiler finds it: a quoted name is looked up
    beside the including file first, then (as an angled one) from the top of the tree, which is
    on the include path. Either form can reach another target's headers."""
    if kind == '"':
        beside = os.path.normpath(os.path.join(os.path.dirname(path), written)).replace(os.sep, "/")
        if written.startswith(("./", "../")) or os.path.isfile(os.path.join(root, beside)):
            return beside
    return os.path.normpath(written).replace(os.sep, "/")


def check_unused_uses(graph, edges, failures):
    """A declared use that no product file of the target's folder includes is a stale edge: it
    widens what the folder may reach without anything needing it."""
    for name, t in graph.targets.items():
        for use in t["uses"]:
            u = graph.targets.get(use)
            if u is None or u["folder"] == t["folder"]:
                continue
            if (t["folder"], u["folder"]) not in edges:
                failures.append(f"{GRAPH_FILE}:{t['line']}: {name} declares a use of {use}, "
                                f"but no file of {t['folder']} includes its headers")


def read_targets(targets_file):
    targets = {}
    with open(targets_file, encoding="utf-8") as f:
        for row in f:
            parts = row.rstrip("\n").split("\t")
            if len(parts) < 2:
                continue
            links = [l for l in (parts[2].split(";") if len(parts) > 2 else []) if l]
            links = [re.sub(r"^\$<LINK_ONLY:(.*)>$", r"\1", l) for l in links]
            targets[parts[0]] = (parts[1], links)
    return targets


# Targets of the build that hold no code of their own: the precompiled headers' hosts.
BUILD_ONLY = re.compile(r"(^ov_core_pch_host$|_pch_host$)")


def check_links(targets, graph, edges, failures, pending_seen):
    for name, (folder, links) in targets.items():
        if BUILD_ONLY.search(name):
            continue
        test = name.endswith("_test")
        product = folder.startswith(PRODUCT_ROOTS) and not test
        declared = graph.targets.get(name)
        if product and declared is None:
            failures.append(f"target {name} ({folder}) is not declared in {GRAPH_FILE}")
            continue
        # A program of a subfolder may be added by its parent folder's CMakeLists.txt.
        if product and not (declared["folder"] + "/").startswith(folder + "/"):
            failures.append(f"target {name} is built from {folder}, declared in "
                            f"{declared['folder']}")
        home = graph.folder_of(folder) if folder.startswith(PRODUCT_ROOTS) else None
        for link in links:
            if link not in targets or BUILD_ONLY.search(link):
                continue  # system and imported libraries
            other = targets[link][0]
            where = f"target {name} ({folder}) links {link} ({other})"
            if name in targets[link][1]:
                failures.append(f"{where}: two targets link each other")
                continue
            if other.startswith("testing"):
                if product:
                    failures.append(f"{where}: a product target links test helpers")
                continue
            if product:
                uses = declared["uses"]
                if link not in uses:
                    failures.append(f"{where}: {name} declares no use of {link} in {GRAPH_FILE}")
                elif uses[link]:
                    failures.append(f"{where}: declared as a use of headers alone ({link}~)")
            elif test and home and not other.startswith("tools"):
                if half(home) == "pdf" and half(other) == "app":
                    failures.append(f"{where}: the engine never uses the app")
                elif (half(home) == "pdf" and link not in graph.reach(home) and
                      link not in graph.folders.get(home, [])):
                    failures.append(f"{where}: not among what {home} may use in {GRAPH_FILE}")
    # Every target links what it includes: some target of the including folder links one of the
    # included folder's targets directly, unless the use is of headers alone.
    for (src, dst), where in sorted(edges.items()):
        names = [n for n in graph.folders[src] if n in targets]
        if not names:
            continue
        wanted = set(graph.folders[dst])
        uses = graph.uses(src)
        if all(uses.get(t, False) for t in wanted if t in uses):
            continue
        linked = {l for n in names for l in targets[n][1]}
        if not linked & wanted:
            failures.append(f"{where}: {', '.join(names)} includes the headers of "
                            f"{', '.join(sorted(wanted))} without linking it")
    for name in graph.targets:
        if name not in targets:
            print(f"declared, not built (yet): {name}")


def describe(key):
    if key[0] == "helper":
        return f"test helpers in {key[1]}"
    if key[0] == "sql":
        return f"SQL in {key[1]}"
    return " -> ".join(key)


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = sys.argv[1]
    failures, pending_seen, forwarded = [], set(), []
    graph = Graph(root, failures)
    edges = check_includes(root, graph, failures, pending_seen, forwarded)
    check_unused_uses(graph, edges, failures)
    if len(sys.argv) == 3:
        check_links(read_targets(sys.argv[2]), graph, edges, failures, pending_seen)
    for key in sorted(pending_seen):
        print("pending (app clean-up): " + describe(key))
    for key in sorted(APP_PENDING - pending_seen):
        print("gone, drop from APP_PENDING: " + describe(key))
    for unit in sorted(SQL_PENDING - {k[1] for k in pending_seen if k[0] == "sql"}):
        print("gone, drop from SQL_PENDING: " + unit)
    for f in forwarded:
        print("forwarder (include the new place): " + f)
    for f in failures:
        print("layering: " + f)
    if failures:
        print(f"layering: {len(failures)} uses outside the graph of {GRAPH_FILE}")
        return 1
    print(f"layering: every include and link follows {GRAPH_FILE}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
