#!/usr/bin/env python3
"""The layering check: fails when an #include or a target link runs against the direction of
DESIGN.md.

  check_layering.py SOURCE_DIR [TARGETS_FILE]

TARGETS_FILE (written by the top-level CMakeLists.txt) holds one target a line: name, source
folder and direct links, tab-separated. Rules:
  - pdf/ never includes or links anything of app/;
  - inside each half a folder includes and links only its own layer and the layers below it (the
    orders below); in pdf/ the codecs lie below the syntax layer; the app's tests, which drive
    commands through the command table, are held to the app's order only as far as product code;
  - two targets never link each other;
  - SQL lives in app/db: no product file elsewhere names the SQLite layer (sql::) or includes it;
  - test helpers live in testing/: no product file includes testing/ or GoogleTest, no product
    target links a testing/ target, and no product folder holds a header named as a test helper.
"""
import os
import re
import sys

# Lowest first. A folder belongs to the longest entry its path starts with.
ENGINE_ORDER = [
    "pdf/codec/encoding", "pdf/codec/ccitt", "pdf/codec/jbig2",
    "pdf/syntax/crypt", "pdf/syntax/cmap", "pdf/syntax",
    "pdf/interpret", "pdf/raster/core", "pdf/raster/cpu", "pdf/raster/scene", "pdf/render",
    "pdf/cos", "pdf/text", "pdf/jobs", "pdf/loader", "pdf/inspect",
]
# shell and core lowest, then the subsystems in their order; the command table and the process
# entry bind every command, so they come last.
APP_ORDER = [
    "app/core", "app/shell", "app/context", "app/api", "app/db", "app/library", "app/courses",
    "app/materials", "app/study", "app/generation", "app/exams", "app/learner", "app/planner",
    "app/profile", "app/chat", "app/circles", "app/calls", "app/notifications", "app/auto_import",
    "app/imports", "app/viewer", "app/commands", "app/desktop", "app",
]
# Known app edges that the app's own clean-up removes; each is reported, not failed, until it is
# gone (then the line below is dead and goes too). New edges against the order always fail.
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


def unit_of(path, order):
    best = None
    for u in order:
        if path == u or path.startswith(u + "/"):
            if best is None or len(u) > len(best):
                best = u
    return best


def half(path):
    return path.split("/", 1)[0]


def is_test_source(path):
    return path.endswith("_test.cpp") or path.endswith("_test.cc")


def layer_problem(src, dst, test=False):
    """Why a file or target in folder src may not use folder dst, or None. The app's tests drive
    commands through the real command table, which sits above every folder, so the app's order
    binds its product code only; the engine's binds its tests too."""
    if half(src) == "pdf" and half(dst) == "app":
        return "the engine never uses the app"
    for order in (ENGINE_ORDER, APP_ORDER) if not test else (ENGINE_ORDER,):
        a, b = unit_of(src, order), unit_of(dst, order)
        if a and b and order.index(b) > order.index(a):
            return f"{a} lies below {b}"
    return None


def source_files(root):
    for top in ("app", "pdf", "tools", "bench", "testing"):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = [d for d in dirnames if d not in ("testdata", "gen")]
            for name in filenames:
                if SOURCE.search(name):
                    full = os.path.join(dirpath, name)
                    yield os.path.relpath(full, root).replace(os.sep, "/")


def check_includes(root, failures, pending_seen, forwarded):
    for path in source_files(root):
        product = path.startswith(PRODUCT_ROOTS) and not is_test_source(path)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        if path in FORWARDERS:
            if INCLUDE.findall(text) != [('"', FORWARDERS[path])]:
                failures.append(f"{path}: a forwarder holds more than its one #include")
            continue
        if product and HELPER_NAME.search(path.rsplit("/", 1)[-1]):
            key = ("helper", unit_of(path, APP_ORDER))
            if key in APP_PENDING:
                pending_seen.add(key)
            else:
                failures.append(f"{path}: a test helper in a product folder (it belongs in testing/)")
        unit = unit_of(path, APP_ORDER)
        if product and unit and unit != "app/db" and SQL_USE.search(text):
            if unit in SQL_PENDING:
                pending_seen.add(("sql", unit))
            else:
                failures.append(f"{path}: SQL outside app/db (it belongs in a named query there)")
        for m in INCLUDE.finditer(text):
            kind, inc = m.group(1), m.group(2)
            line = text.count("\n", 0, m.start()) + 1
            close = '"' if kind == '"' else ">"
            where = f"{path}:{line}: #include {kind}{inc}{close}"
            if inc in FORWARDERS:
                forwarded.append(f"{where}: moved to {FORWARDERS[inc]}")
                continue
            if product and (inc.startswith(("gtest/", "gmock/")) or
                            (kind == '"' and inc.startswith("testing/"))):
                src_unit = unit_of(path, APP_ORDER) or path
                if (src_unit, "testing") in APP_PENDING:
                    pending_seen.add((src_unit, "testing"))
                else:
                    failures.append(f"{where}: product code uses test helpers")
                continue
            if kind != '"' or "/" not in inc:
                continue
            why = layer_problem(path, inc, is_test_source(path))
            if why:
                key = (unit_of(path, APP_ORDER), unit_of(inc, APP_ORDER))
                if key in APP_PENDING:
                    pending_seen.add(key)
                else:
                    failures.append(f"{where}: {why}")


def check_links(targets_file, failures, pending_seen):
    targets = {}
    with open(targets_file, encoding="utf-8") as f:
        for row in f:
            parts = row.rstrip("\n").split("\t")
            if len(parts) < 2:
                continue
            links = [l for l in (parts[2].split(";") if len(parts) > 2 else []) if l]
            links = [re.sub(r"^\$<LINK_ONLY:(.*)>$", r"\1", l) for l in links]
            targets[parts[0]] = (parts[1], links)
    for name, (folder, links) in targets.items():
        test = name.endswith("_test")
        product = folder.startswith(PRODUCT_ROOTS) and not test
        for link in links:
            if link not in targets:
                continue  # system and imported libraries
            other = targets[link][0]
            where = f"target {name} ({folder}) links {link} ({other})"
            if product and other.startswith("testing"):
                failures.append(f"{where}: a product target links test helpers")
                continue
            why = layer_problem(folder, other, test)
            if name in targets[link][1]:
                why = why or "two targets link each other"
            if why:
                key = (unit_of(folder, APP_ORDER), unit_of(other, APP_ORDER))
                if key in APP_PENDING:
                    pending_seen.add(key)
                else:
                    failures.append(f"{where}: {why}")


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
    check_includes(root, failures, pending_seen, forwarded)
    if len(sys.argv) == 3:
        check_links(sys.argv[2], failures, pending_seen)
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
        print(f"layering: {len(failures)} uses against the direction of DESIGN.md")
        return 1
    print("layering: every include and link runs downwards")
    return 0


if __name__ == "__main__":
    sys.exit(main())
