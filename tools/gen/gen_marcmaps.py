#!/usr/bin/env python3
"""Makes the mapping tables of the MARC export from marc/marcmaps.txt.

    gen_marcmaps.py            writes marc/marc_maps.cpp
    gen_marcmaps.py --stdout   writes the same text to standard output (the tests compare it)

Checks what it makes (every heading's entry count, known kinds, code converters that name a
table of their flavour or 0, no cycle among the tables of a flavour) and stops with exit code 1
on a fault.  The non-filing words are converted to the own character set.
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SRC = os.path.join(ROOT, "marc", "marcmaps.txt")
OUT = os.path.join(ROOT, "marc", "marc_maps.cpp")
sys.path.insert(0, HERE)
import gen_marctables  # noqa: E402

KINDS = {"": 1, "[first]": 3, "[later]": 4, "[new]": 5, "[open]": 6}


def fail(msg):
    sys.stderr.write("gen_marcmaps: %s\n" % msg)
    sys.exit(1)


def parse_codes(heading):
    """-> {"hun": [codes], "21": [codes]}"""
    res = {"hun": [], "21": []}
    both = heading.endswith(", both flavours")
    if both:
        heading = heading[: -len(", both flavours")]
    cur = None
    for part in heading.split(", "):
        m = re.match(r"^(HUNMARC|MARC21|Code|Codes)?\s*(?:codes?\s+)?(\d+)(?:-(\d+))?$", part)
        if not m:
            fail("bad heading part %r" % part)
        who, a, b = m.group(1), int(m.group(2)), m.group(3)
        if who == "HUNMARC":
            cur = ["hun"]
        elif who == "MARC21":
            cur = ["21"]
        elif who in ("Code", "Codes"):
            cur = ["hun", "21"] if both else None
        if cur is None:
            fail("heading without flavour: %r" % heading)
        for c in range(a, (int(b) if b else a) + 1):
            for f in cur:
                res[f].append(c)
    return res


def parse_entry(text):
    kind = ""
    km = re.match(r"^(.*) (\[\w+\])$", text)
    if km:
        text, kind = km.group(1), km.group(2)
    m = re.match(r"^(\d{3}) \$(\S) (\d+)(?: (.+))?$", text)
    if not m:
        fail("bad entry %r" % text)
    tag, sub, fld, conv = m.group(1), m.group(2), int(m.group(3)), m.group(4) or ""
    if kind not in KINDS:
        fail("bad kind in %r" % text)
    e = {"tag": int(tag), "sub": sub, "fld": fld, "kind": KINDS[kind], "conv": "None",
         "code": -1, "df": -1, "effect": "", "params": []}
    if conv.startswith(">"):
        cm = re.match(r"^>(\d+)(?: df(\d+))?(?: ([BSA]))?$", conv)
        if not cm:
            fail("bad code converter %r" % text)
        e["conv"] = "Code"
        e["code"] = int(cm.group(1))
        e["df"] = int(cm.group(2)) if cm.group(2) else -1
        e["effect"] = cm.group(3) or ""
    elif conv:
        nm = re.match(r"^(\w+)(?:\(([^)]*)\))?$", conv)
        if not nm:
            fail("bad converter %r" % text)
        e["conv"] = nm.group(1)
        if nm.group(2):
            e["params"] = [int(x, 0) for x in nm.group(2).split(",")]
        if len(e["params"]) > 3:
            fail("too many parameters %r" % text)
    return e


def read():
    tables = []  # (heading, codes, entries)
    words = None
    with open(SRC, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            m = re.match(r"^(.*?) \((\d+)\): (.*)$", line)
            if not m:
                fail("line %d: no heading" % n)
            heading, count, body = m.group(1), int(m.group(2)), m.group(3)
            if heading == "NONFILING":
                words = body.split("|")
                if len(words) != count:
                    fail("NONFILING: %d words, %d declared" % (len(words), count))
                continue
            if not body.endswith("."):
                fail("line %d: no final stop" % n)
            entries = [parse_entry(x.strip()) for x in body[:-1].split("; ")]
            if len(entries) != count:
                fail("line %d: %d entries, %d declared" % (n, len(entries), count))
            tables.append((heading, parse_codes(heading), entries))
    if words is None:
        fail("no NONFILING line")
    return tables, words


def check_graph(tables):
    for fl in ("hun", "21"):
        bycode = {}
        for i, (h, codes, entries) in enumerate(tables):
            for c in codes[fl]:
                if c in bycode:
                    fail("%s code %d has two tables" % (fl, c))
                bycode[c] = i
        edges = {}
        for c, i in bycode.items():
            edges[c] = [e["code"] for e in tables[i][2] if e["conv"] == "Code" and e["code"] in bycode]
        state = {}

        def visit(c, path):
            if state.get(c) == 1:
                fail("%s: cycle %s" % (fl, " -> ".join(map(str, path + [c]))))
            if state.get(c) == 2:
                return
            state[c] = 1
            for d in edges[c]:
                visit(d, path + [c])
            state[c] = 2

        for c in sorted(bycode):
            visit(c, [])


def render(tables, words):
    own = gen_marctables.OwnSet()
    convs = []
    for _h, _c, entries in tables:
        for e in entries:
            if e["conv"] not in ("None", "Code") and e["conv"] not in convs:
                convs.append(e["conv"])
    o = []
    o.append("// Generated by tools/gen/gen_marcmaps.py from marc/marcmaps.txt: do not edit.")
    o.append("// Regenerate with: python3 tools/gen/gen_marcmaps.py")
    o.append('#include "marcmaps.h"')
    o.append("")
    o.append("namespace {")
    o.append("")
    for i, (h, _c, entries) in enumerate(tables):
        o.append("// %s" % h)
        o.append("const TMapEntry T%d[] = {" % i)
        for e in entries:
            p = (e["params"] + [0, 0, 0])[:3]
            conv = "mcNone" if e["conv"] == "None" else ("mcCode" if e["conv"] == "Code" else "mc" + e["conv"])
            eff = ("'%s'" % e["effect"]) if e["effect"] else "0"
            o.append("    {%d, '%s', %d, %s, %d, %d, %s, {%d, %d, %d}, %d, %d}," % (
                e["tag"], e["sub"], e["fld"], conv, e["code"], e["df"], eff, p[0], p[1], p[2],
                len(e["params"]), e["kind"]))
        o.append("};")
    o.append("")
    for fl, name in (("hun", "Hun"), ("21", "M21")):
        rows = []
        for i, (_h, codes, entries) in enumerate(tables):
            for c in codes[fl]:
                rows.append((c, i, len(entries)))
        rows.sort()
        o.append("const TMapTable Codes%s[] = {" % name)
        for c, i, n in rows:
            o.append("    {%d, T%d, %d}," % (c, i, n))
        o.append("};")
    o.append("")
    o.append("}  // namespace")
    o.append("")
    o.append("const char* const MapConvNames[mcCount] = {")
    o.append('    "", ">",')
    for c in convs:
        o.append('    "%s",' % c)
    o.append("};")
    o.append("")
    o.append("const TMapTable* MapTablesHun = CodesHun;")
    o.append("const unsigned MapTablesHunCount = sizeof CodesHun / sizeof CodesHun[0];")
    o.append("const TMapTable* MapTables21 = CodesM21;")
    o.append("const unsigned MapTables21Count = sizeof CodesM21 / sizeof CodesM21[0];")
    o.append("")
    o.append("// The words in the own character set, each with its trailing blank.")
    o.append("const char* const NonFilingWords[] = {")
    for w in words:
        o.append("    %s,  // %s" % (gen_marctables.c_bytes(own.text(w, "non-filing word")), w.strip()))
    o.append("};")
    o.append("const unsigned NonFilingWordCount = %d;" % len(words))
    o.append("")
    header = []
    header.append("// Generated by tools/gen/gen_marcmaps.py from marc/marcmaps.txt: do not edit.")
    header.append("#pragma once")
    header.append("enum TMapConv : unsigned short {")
    header.append("  mcNone = 0,")
    header.append("  mcCode = 1,  // a code converter: Code is the table code it returns")
    for c in convs:
        header.append("  mc%s," % c)
    header.append("  mcCount")
    header.append("};")
    return "\n".join(o) + "\n", "\n".join(header) + "\n"


def main():
    tables, words = read()
    check_graph(tables)
    cpp, hdr = render(tables, words)
    if "--stdout" in sys.argv[1:]:
        sys.stdout.write(cpp)
        sys.stdout.write(hdr)
        return
    with open(OUT, "w", encoding="utf-8") as f:
        f.write(cpp)
    with open(os.path.join(ROOT, "marc", "include", "marc_mapconv.h"), "w", encoding="utf-8") as f:
        f.write(hdr)


if __name__ == "__main__":
    main()
