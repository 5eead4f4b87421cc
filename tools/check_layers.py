#!/usr/bin/python3
"""Checks that the library's folders keep to their layers.

Every quoted include of the library and its programs names a header by its
bare name; this finds the folder that holds that header and fails when it
belongs to a layer above the including file's, or to another layer of the
same height (the C++ API and the C interface stand beside each other, as do
the programs), or when two layers include each other. The programs and
their shared code (PROGRAMS) stand on the library's public headers
(include/tallow) alone: besides their own folder's headers they may include
only those and common/'s. It fails too on an include with a path in it, on
a header that no folder holds or that two hold, and on a source file in a
folder the table below does not know.

Usage: check_layers.py [ROOT]   (ROOT: the source tree, by default the one
this script is in). Exit status 0 when the layers hold, 1 when not.
"""
import os
import re
import sys

# The layers from the bottom up: (height, name, folders and single files).
# A file may include headers of its own layer and of lower heights only.
# A folder's entry covers the files directly in it, not its subfolders.
LAYERS = [
    (0, "public headers, below everything", [
        "include/tallow/records.h", "include/tallow/error.hpp",
        "include/tallow/options.hpp", "include/tallow/interrupt.hpp",
        "include/tallow/format.hpp", "include/tallow/byte_reader.hpp"]),
    (1, "base", ["fileio/base"]),
    (2, "io", ["fileio/io"]),
    (3, "formats", ["fileio/formats"]),
    (4, "training", ["trainer/training"]),
    (5, "api", ["api", "include/tallow/tallow.hpp"]),
    (5, "c_interface", ["fileio/c_interface", "include/tallow/fileio.h",
                        "include/tallow/fileio_messages.hpp"]),
    (6, "common", ["common"]),
    (7, "tallow_fit", ["trainer"]),
    (7, "tallow_convert", ["convert"]),
    (7, "tallow_apply", ["apply"]),
    (7, "python", ["python/src"]),
]

# The layers that may include, of the other layers, only the public headers
# (PUBLIC) and those of common/.
PROGRAMS = {"common", "tallow_fit", "tallow_convert", "tallow_apply", "python"}
PUBLIC = "include/tallow/"

# Where the library's and the programs' sources live; every source file
# below these must belong to a layer.
ROOTS = ["include", "fileio", "trainer", "api", "common", "convert", "apply", "python/src"]
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]*)"')


def layer_table():
    heights, owner = {}, {}
    for height, name, entries in LAYERS:
        heights[name] = height
        for entry in entries:
            owner[entry] = name
    return heights, owner


def layer_of(path, owner):
    """The layer of a file (a path relative to the root), or None."""
    return owner.get(path) or owner.get(os.path.dirname(path))


def source_files(root):
    for top in ROOTS:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root)


def find_cycles(edges):
    """The groups of two or more layers that reach each other (Tarjan)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return groups


def check(root):
    """Returns (problems, files, includes)."""
    heights, owner = layer_table()
    files = list(source_files(root))
    problems = []
    headers = {}
    for path in files:
        if layer_of(path, owner) is None:
            problems.append(f"{path}: its folder is in no layer (tools/check_layers.py, LAYERS)")
        if path.endswith((".h", ".hpp")):
            headers.setdefault(os.path.basename(path), []).append(path)

    edges = {}
    includes = 0
    for path in files:
        layer = layer_of(path, owner)
        if layer is None:
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                includes += 1
                name = m.group(1)
                where = f"{path}:{number}: #include \"{name}\""
                if "/" in name:
                    problems.append(f"{where}: a header is named without its folder")
                    continue
                found = headers.get(name, [])
                if not found:
                    problems.append(f"{where}: no folder of the library holds it")
                    continue
                if len(found) > 1:
                    problems.append(f"{where}: more than one folder holds it ({', '.join(found)})")
                    continue
                target = layer_of(found[0], owner)
                if target is None or target == layer:
                    continue
                edges.setdefault(layer, set()).add(target)
                if heights[target] > heights[layer]:
                    problems.append(f"{where}: {layer} includes a header of {target}, a layer above it")
                elif heights[target] == heights[layer]:
                    problems.append(f"{where}: {layer} includes a header of {target}, a layer beside it")
                elif layer in PROGRAMS and target != "common" and not found[0].startswith(PUBLIC):
                    problems.append(f"{where}: {layer} includes {found[0]}, which is not a public "
                                    f"header: a program stands on {PUBLIC} and common/ alone")
    for group in find_cycles(edges):
        problems.append("layers that include each other: " + ", ".join(group))
    return problems, len(files), includes


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    problems, files, includes = check(root)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"check_layers: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    print(f"check_layers: {files} files, {includes} includes, every one down or within its layer,"
          " the programs' on public headers and common/")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
