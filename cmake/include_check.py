#!/usr/bin/env python3
"""The include check of the layer order: a unit or header of a folder may include the headers of
its own layer and of the layers below it, never of a layer above (the link check cannot see
header-only code). Header names are unique in the tree, so a quoted include names one folder.

  include_check.py --root DIR --layers "memory qvmswin;qvcore;...;expnew"
                   [--unit LAYER=GLOB ...] [--allow FILE=HEADER ...] [--plant PATH=TEXT ...]

--layers: the layer entries, lowest first, separated by ";" or ","; blanks separate peers, "+" joins folders into one
library. --unit: files (globs relative to the root) that belong to a named layer rather than to
their folder (the record views of "recview"). --allow: a documented exception. --plant: an extra
file with that text, as if it were in the tree (the test's planted upward include).
Exit 0 when every include stands, 1 with one line per upward include, 2 on a bad argument (a
--unit or --allow that names no file is a bad argument: an exception must match something).
"""
import argparse
import glob
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE = (".c", ".cc", ".cpp", ".h", ".hpp")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--layers", required=True)
    ap.add_argument("--unit", action="append", default=[])
    ap.add_argument("--allow", action="append", default=[])
    ap.add_argument("--plant", action="append", default=[])
    a = ap.parse_args()

    level = {}  # folder or layer name -> layer index
    entries = [x.strip() for x in re.split(r"[;,]", a.layers) if x.strip()]
    for i, entry in enumerate(entries):
        for peer in entry.split():
            for folder in peer.split("+"):
                level[folder] = i

    files = {}  # path relative to the root -> text
    for folder in level:
        top = os.path.join(a.root, folder)
        for dirpath, _, names in os.walk(top):
            for n in names:
                if n.endswith(SOURCE):
                    p = os.path.join(dirpath, n)
                    with open(p, encoding="utf-8", errors="replace") as f:
                        files[os.path.relpath(p, a.root)] = f.read()
    for spec in a.plant:
        path, _, text = spec.partition("=")
        files[path] = text.replace("\\n", "\n")

    def folder_of(rel):
        parts = rel.split(os.sep)
        for k in range(len(parts) - 1, 0, -1):
            d = "/".join(parts[:k])
            if d in level:
                return d
        return None

    owner = {}  # file -> layer index
    for rel in files:
        d = folder_of(rel)
        if d is not None:
            owner[rel] = level[d]
    for spec in a.unit:
        name, _, pattern = spec.partition("=")
        if name not in level:
            print("include_check: --unit names no layer: %s" % spec, file=sys.stderr)
            return 2
        found = [os.path.relpath(p, a.root) for p in glob.glob(os.path.join(a.root, pattern))]
        if not found:
            print("include_check: the exception %s matches no file" % spec, file=sys.stderr)
            return 2
        for rel in found:
            owner[rel] = level[name]

    allowed = set()
    for spec in a.allow:
        path, _, header = spec.partition("=")
        if path not in files or not re.search(r'#\s*include\s+"%s"' % re.escape(header), files[path]):
            print("include_check: the exception %s matches no include" % spec, file=sys.stderr)
            return 2
        allowed.add((path, header))

    header_layer = {}  # header file name -> layer of the file that holds it
    for rel in files:
        if rel.endswith((".h", ".hpp")) and rel in owner:
            header_layer[os.path.basename(rel)] = owner[rel]

    bad = 0
    for rel in sorted(files):
        if rel not in owner:
            continue
        for m in INCLUDE.finditer(files[rel]):
            header = os.path.basename(m.group(1))
            if header not in header_layer or (rel, m.group(1)) in allowed:
                continue
            if header_layer[header] > owner[rel]:
                line = files[rel].count("\n", 0, m.start(1)) + 1
                print("%s:%d: includes \"%s\" of the higher layer %s" %
                      (rel, line, m.group(1), entries[header_layer[header]]))
                bad = 1
    return bad


if __name__ == "__main__":
    sys.exit(main())
