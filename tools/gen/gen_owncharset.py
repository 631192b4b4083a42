#!/usr/bin/env python3
"""Makes the character tables of the own character set from qvcore/owncharset.tsv.

    gen_owncharset.py            writes qvcore/owncharset_tables.cpp
    gen_owncharset.py --stdout   writes the same text to standard output (the tests compare it)

The table file is checked while it is read: every code once and in order, Unicode names as the
Unicode database has them, case pairs from low byte 0x50 up, no image claimed twice for the
reverse table.  Any fault stops the generator with a message and exit code 1.
"""
import os
import sys
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TSV = os.path.join(ROOT, "qvcore", "owncharset.tsv")
OUT = os.path.join(ROOT, "qvcore", "owncharset_tables.cpp")

# ISO-8859-2 as this system reads it: byte 0xA0 is the middle dot, not the no-break space.
ISO_TO_UCS = [b for b in range(0xA0)] + [
    0x00B7 if b == 0xA0 else ord(bytes([b]).decode("iso8859_2")) for b in range(0xA0, 0x100)]

# The CWI characters outside ASCII, in the system's order.
CWITABLE = [
    (0x93, 0x0151), (0xA7, 0x0150), (0xA3, 0x00FA), (0x97, 0x00DA), (0x96, 0x0171), (0x98, 0x0170),
    (0xA2, 0x00F3), (0x95, 0x00D3), (0x81, 0x00FC), (0x9A, 0x00DC), (0x94, 0x00F6), (0x99, 0x00D6),
    (0xA1, 0x00ED), (0x8D, 0x00CD), (0xA0, 0x00E1), (0x8F, 0x00C1), (0x82, 0x00E9), (0x90, 0x00C9),
    (0xAB, 0x2015), (0xFE, 0x00A0), (0x84, 0x00E4),
]

HASH_BUCKETS = 4096


def fail(msg):
    sys.stderr.write("gen_owncharset: %s\n" % msg)
    sys.exit(1)


def unicode_to_iso(u):
    """The ISO byte of a character: U+0000-U+009F as is, others by the first matching byte."""
    if u <= 0x9F:
        return u
    for b in range(0xA0, 0x100):
        if ISO_TO_UCS[b] == u:
            return b
    return 0


def unicode_to_cwi(u):
    if u < 0x80:
        return u
    for b, cu in CWITABLE:
        if cu == u:
            return b
    return 0


def read_table():
    rows = []
    with open(TSV, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            cols = line.split("\t")
            if len(cols) != 6:
                fail("line %d: %d columns, 6 expected" % (lineno, len(cols)))
            code_s, uni_s, glyph, name, opts_s, _note = cols
            code = int(code_s, 16)
            if code != len(rows):
                fail("line %d: code %s out of order" % (lineno, code_s))
            if uni_s == "-":
                if glyph != "-" or name != "-" or opts_s != "-":
                    fail("line %d: a code without character has other columns" % lineno)
                rows.append(None)
                continue
            if not uni_s.startswith("U+"):
                fail("line %d: bad Unicode value %r" % (lineno, uni_s))
            u = int(uni_s[2:], 16)
            if u == 0 or u > 0xFFFF:
                fail("line %d: image %s out of range" % (lineno, uni_s))
            cat = unicodedata.category(chr(u))
            if cat == "Co":
                if name != "PRIVATE USE" or glyph != "(pua)":
                    fail("line %d: private-use image needs name PRIVATE USE and glyph (pua)" % lineno)
            elif cat == "Cc":
                if not name.startswith("<control>") or glyph != "(ctl)":
                    fail("line %d: control image needs a <control> name and glyph (ctl)" % lineno)
            else:
                if unicodedata.name(chr(u), "") != name:
                    fail("line %d: name %r, Unicode says %r" % (lineno, name, unicodedata.name(chr(u), "")))
                special = {0x00AD: "(shy)", 0x00A0: "(nbsp)", 0x0020: "(space)"}
                if glyph != special.get(u, chr(u)):
                    fail("line %d: glyph %r does not show %s" % (lineno, glyph, uni_s))
            opts = {"iso": None, "cwi": None, "nohash": False}
            if opts_s != "-":
                for o in opts_s.split():
                    if o == "nohash":
                        opts["nohash"] = True
                    elif o[:4] in ("iso=", "cwi="):
                        opts[o[:3]] = int(o[4:], 16)
                    else:
                        fail("line %d: unknown option %r" % (lineno, o))
            rows.append((u, opts))
    if len(rows) != 512:
        fail("%d codes, 512 expected" % len(rows))
    return rows


def check_case_pairs(rows):
    for c in range(0x50, 0x200):
        if (c & 0xFF) < 0x50 or c in (0xFE, 0xFF) or c & 1:
            continue
        lo, hi = rows[c], rows[c + 1]
        if lo is None and hi is None:
            continue
        if lo is None or hi is None:
            fail("code 0x%03X/0x%03X: half a case pair" % (c, c + 1))
        l, u = chr(lo[0]), chr(hi[0])
        if l.upper() != u and not (l == "\u00df" and u == "\u1e9e"):
            fail("code 0x%03X: upper case of %s is not %s" % (c, l, u))
        if u.lower() != l:
            fail("code 0x%03X: lower case of %s is not %s" % (c + 1, u, l))


def build(rows):
    mapping = [r[0] if r else 0 for r in rows]
    reverse = {}
    for c, r in enumerate(rows):
        if r is None or r[1]["nohash"]:
            continue
        if r[0] in reverse:
            fail("U+%04X is the image of 0x%03X and 0x%03X; mark one nohash" % (r[0], reverse[r[0]], c))
        reverse[r[0]] = c
    for c, r in enumerate(rows):
        if r and r[1]["nohash"] and r[0] not in reverse:
            fail("0x%03X is nohash but no other code has U+%04X" % (c, r[0]))

    buckets = [[] for _ in range(HASH_BUCKETS)]
    for u in sorted(reverse):
        buckets[(u >> 4) & 0xFFF].append((u, reverse[u]))
    words = [0] * HASH_BUCKETS
    for i, b in enumerate(buckets):
        if b:
            words[i] = len(words)
            words.extend(u | (c << 16) for u, c in b)
            words.append(0)

    i2u = [0] + [reverse.get(ISO_TO_UCS[b], 0) for b in range(1, 256)]

    def to_iso(c):
        r = rows[c]
        if r is None:
            return 0
        return r[1]["iso"] if r[1]["iso"] is not None else unicode_to_iso(r[0])

    def to_cwi(c):
        r = rows[c]
        if r is None:
            return 0
        return r[1]["cwi"] if r[1]["cwi"] is not None else unicode_to_cwi(r[0])

    u2i = [to_iso(c) for c in range(0x1E2)]
    u2a = [to_cwi(c) for c in range(0x1E2)]
    for c in range(0x1E2, 0x200):
        if to_iso(c) or to_cwi(c):
            fail("0x%03X has an ISO or CWI byte, but codes from 0x1E2 have none" % c)
    return mapping, words, i2u, u2i, u2a


def fmt_array(values, width, per_line):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append("  " + " ".join("0x%0*X," % (width, v) for v in values[i:i + per_line]))
    return "\n".join(lines)


def render(mapping, words, i2u, u2i, u2a):
    out = []
    w = out.append
    w("// Generated by tools/gen/gen_owncharset.py from qvcore/owncharset.tsv: do not edit by hand.")
    w("// Change the table file and run the generator again; the tests compare this file with its output.")
    w('#include "qvunicode.h"')
    w("")
    w("// Own code -> Unicode character (0: no character).")
    w("const uint16_t g_qvmapping[512] = {")
    w(fmt_array(mapping, 4, 8))
    w("};")
    w("")
    w("// Unicode -> own code: %d bucket offsets (by bits 4-15 of the character), then the buckets:"
      % HASH_BUCKETS)
    w("// runs of {u16 character, u16 own code} words, each run ended by a zero word.")
    w("const uint32_t g_unicodehash[%d] = {" % len(words))
    w(fmt_array(words, 8, 6))
    w("};")
    w("const unsigned g_unicodehash_words = %d;" % len(words))
    w("")
    w("// ISO-8859-2 byte -> own code (0: none).")
    w("const uint16_t __i2u[256] = {")
    w(fmt_array(i2u, 4, 8))
    w("};")
    w("")
    w("// Own code -> ISO-8859-2 byte (0: none): codes 0x00-0xFF, then 0x100-0x1E1.")
    w("const uint8_t __u2i1[256] = {")
    w(fmt_array(u2i[:256], 2, 16))
    w("};")
    w("const uint8_t __u2i2[226] = {")
    w(fmt_array(u2i[256:], 2, 16))
    w("};")
    w("")
    w("// Own code -> CWI byte (0: none): codes 0x00-0xFF, then 0x100-0x1E1.")
    w("const uint8_t __u2a1[256] = {")
    w(fmt_array(u2a[:256], 2, 16))
    w("};")
    w("const uint8_t __u2a2[226] = {")
    w(fmt_array(u2a[256:], 2, 16))
    w("};")
    w("")
    w("// ISO-8859-2 bytes 0xA0-0xFF as this system reads them (0xA0 is U+00B7).")
    w("const TIsoUcs2 Iso2Ucs2Mapping[96] = {")
    for i in range(0, 96, 6):
        w("  " + " ".join("{0x%02X, 0x%04X}," % (b, ISO_TO_UCS[b]) for b in range(0xA0 + i, 0xA0 + i + 6)))
    w("};")
    w("")
    w("// CWI bytes above 0x7F and their characters.")
    w("const TCwiUcs2 cwitable[21] = {")
    for i in range(0, 21, 6):
        w("  " + " ".join("{0x%02X, 0x%04X}," % p for p in CWITABLE[i:i + 6]))
    w("};")
    return "\n".join(out) + "\n"


def main():
    rows = read_table()
    check_case_pairs(rows)
    text = render(*build(rows))
    if "--stdout" in sys.argv[1:]:
        sys.stdout.write(text)
    else:
        with open(OUT, "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
