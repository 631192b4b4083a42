#!/usr/bin/env python3
"""The protocol declared once: every packet code of the code list (common/include/pckcodes.h) and
every body layout of the protocol's headers (common/include/srvpck.h, srchpck.h, filtpck.h and the
frame header tcphdr.h) has exactly one declaration in the sources outside tests/.

  declared_once.py --root DIR [--plant PATH=TEXT]...

A code's declaration is its row X(name, value) in the list, or any enumerator, constant or
#define of that name; a layout's declaration is a struct of that name with a body, a typedef or a
using of that name. --plant adds a file (PATH relative to the root, TEXT with \\n for new lines)
to the scanned tree without writing it, to show the check failing.

Exit 0 when every name has its one declaration; 1 naming every name declared more than once (each
place file:line) or not at all; 2 for a usage error.
"""
import argparse
import os
import re
import sys

HEADERS = ["common/include/srvpck.h", "common/include/srchpck.h", "common/include/filtpck.h",
           "common/include/tcphdr.h"]
CODE_LIST = "common/include/pckcodes.h"
SKIP_DIRS = {".git", "tests", "docs"}
SOURCE_EXT = (".h", ".hpp", ".c", ".cc", ".cpp", ".y", ".l")


def strip_comments(text):
    """The text with comments blanked (line structure kept), strings left as they are."""
    def blank(m):
        return re.sub(r"[^\n]", " ", m.group(0))
    return re.sub(r"//[^\n]*|/\*.*?\*/", blank, text, flags=re.S)


def sources(root, planted):
    for top, dirs, files in os.walk(root):
        rel_top = os.path.relpath(top, root)
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build")
                         and not (rel_top == "." and d.startswith(".")))
        for f in sorted(files):
            if f.endswith(SOURCE_EXT):
                rel = os.path.normpath(os.path.join(rel_top, f))
                with open(os.path.join(top, f), encoding="utf-8", errors="replace") as fh:
                    yield rel, fh.read()
    for rel, text in planted:
        yield rel, text


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", required=True)
    ap.add_argument("--plant", action="append", default=[])
    args = ap.parse_args()
    planted = []
    for p in args.plant:
        if "=" not in p:
            print("declared_once: --plant takes PATH=TEXT", file=sys.stderr)
            return 2
        path, text = p.split("=", 1)
        planted.append((os.path.normpath(path), text.replace("\\n", "\n")))

    def read(rel):
        with open(os.path.join(args.root, rel), encoding="utf-8") as fh:
            return strip_comments(fh.read())

    codes = re.findall(r"\bX\((\w+),\s*0x[0-9A-Fa-f]+\)", read(CODE_LIST))
    layouts = []
    for h in HEADERS:
        layouts += re.findall(r"\bstruct\s+(?:__attribute__\(\([^)]*\)\)\s+)?(\w+)\s*\{", read(h))
    if not codes or not layouts:
        print("declared_once: no codes or no layouts found under %s" % args.root, file=sys.stderr)
        return 2

    code_set, layout_set = set(codes), set(layouts)
    found = {n: [] for n in code_set | layout_set}
    word = re.compile(r"\b\w+\b")
    code_decl = re.compile(r"\bX\((\w+),|#\s*define\s+(\w+)\b|\b(\w+)\s*=(?!=)")
    layout_decl = re.compile(
        r"\bstruct\s+(?:__attribute__\(\([^)]*\)\)\s+)?(\w+)\s*(?:final\s*)?[{:](?!:)"
        r"|\btypedef\b[^;{}]*?\b(\w+)\s*;|\busing\s+(\w+)\s*=")
    for rel, text in sources(args.root, planted):
        text = strip_comments(text)
        names = set(word.findall(text))
        if not names & found.keys():
            continue
        for m in code_decl.finditer(text):
            n = next(g for g in m.groups() if g)
            if n in code_set:
                found[n].append("%s:%d" % (rel, text.count("\n", 0, m.start()) + 1))
        for m in layout_decl.finditer(text):
            n = next(g for g in m.groups() if g)
            if n in layout_set:
                found[n].append("%s:%d" % (rel, text.count("\n", 0, m.start()) + 1))

    bad = 0
    for n in sorted(found):
        places = found[n]
        if len(places) != 1:
            bad += 1
            what = "code" if n in code_set else "layout"
            print("%s %s declared %d times: %s" % (what, n, len(places), " ".join(places) or "-"))
    if bad:
        return 1
    print("declared once: %d codes, %d layouts" % (len(code_set), len(layout_set)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
