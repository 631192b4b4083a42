#!/usr/bin/env python3
"""Makes the MARC format and exchange code-page tables from marc/marcformats.txt and the own
character set (qvcore/owncharset.tsv).

    gen_marctables.py            writes marc/marc_tables.cpp
    gen_marctables.py --stdout   writes the same text to standard output (the tests compare it)

Every own-set byte of the output is derived from the own-set table: texts are written in UTF-8
in marcformats.txt and converted here; the exchange sides follow the published code pages
(Python's iso8859_2 and cp852 codecs, MARC-8 as listed in marcformats.txt).  The generator
checks what it makes (counts, sorted tags, writing and reading of every code page against the
codecs) and stops with exit code 1 on a fault.
"""
import os
import re
import sys
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SRC = os.path.join(ROOT, "marc", "marcformats.txt")
OUT = os.path.join(ROOT, "marc", "marc_tables.cpp")
sys.path.insert(0, HERE)
import gen_owncharset  # noqa: E402

COUNTS = {"hun": 146, "21": 142, "auth": 22, "udc": 10}
CODED_COUNTS = [31, 14, 9, 0, 5]


def fail(msg):
    sys.stderr.write("gen_marctables: %s\n" % msg)
    sys.exit(1)


def read_sections():
    sections = {}
    cur = None
    with open(SRC, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("#") or not line.strip():
                continue
            if line.startswith("["):
                cur = line[1:-1]
                if cur in sections:
                    fail("section [%s] twice" % cur)
                sections[cur] = []
                continue
            if cur is None:
                fail("text before the first section")
            sections[cur].append(line)
    return sections


class OwnSet:
    def __init__(self):
        rows = gen_owncharset.read_table()
        _mapping, _words, self.i2u, self.u2i, _u2a = gen_owncharset.build(rows)
        self.rows = rows
        self.rev = {}
        for c, r in enumerate(rows):
            if r and not r[1]["nohash"]:
                self.rev[r[0]] = c

    def uni(self, c):
        r = self.rows[c]
        return r[0] if r else None

    def code(self, u):
        return self.rev.get(u)

    def text(self, s, what):
        out = bytearray()
        for ch in s:
            c = self.code(ord(ch))
            if c is None:
                fail("%s: the own set has no %r" % (what, ch))
            out += bytes([c]) if c < 0x100 else bytes([3, c & 0xFF])
        return bytes(out)

    def user_to_ascii(self, c):
        return self.u2i[c] if c < len(self.u2i) else 0


def c_bytes(b):
    return '"' + "".join("\\%03o" % x for x in b) + '"'


def c_ascii(s):
    return "nullptr" if s is None else '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


# ---- tag tables ------------------------------------------------------------------------------------
def parse_tags(line, name):
    defs = []
    for item in line.split(","):
        parts = item.split()
        tag = int(parts[0], 10)
        letters = parts[1] if len(parts) > 1 else ""
        flags = 0
        for ch in letters:
            flags |= {"M": 0x02, "R": 0x04, "O": 0x08, "N": 0x10}.get(ch, 0)
            if ch not in "MRON":
                fail("table %s: tag %03d: letter %r" % (name, tag, ch))
        if not flags & 0x0E:
            flags |= 0x01 if "N" not in letters else 0
        defs.append({"tag": tag, "flags": flags, "ind1": "", "ind2": "", "codes": "", "r": "", "o": ""})
    return defs


def parse_fields(line, name):
    out = {}
    for item in line.split(";"):
        parts = item.split()
        tag = int(parts[0], 10)
        i1, i2 = parts[1].split("/")
        fix = lambda s: "" if s == "none" else s.replace("#", " ")
        codes = fix(parts[2])
        rep, obs = "", ""
        for p in parts[3:]:
            if p.startswith("r:"):
                rep = p[2:]
            elif p.startswith("o:"):
                obs = p[2:]
            else:
                fail("table %s: field %03d: %r" % (name, tag, p))
        for ch in rep + obs:
            if ch not in codes:
                fail("table %s: field %03d: %r is not a listed code" % (name, tag, ch))
        if len(set(codes)) != len(codes):
            fail("table %s: field %03d: a code listed twice" % (name, tag))
        out[tag] = (fix(i1), fix(i2), codes, rep, obs)
    return out


def build_tags(sec):
    tables = {}
    for name in ("hun", "21", "auth", "udc"):
        defs = parse_tags(" ".join(sec["tags " + name]), name)
        fields = parse_fields(" ".join(sec["fields " + name]), name)
        tags = [d["tag"] for d in defs]
        if len(defs) != COUNTS[name]:
            fail("table %s: %d tags, %d expected" % (name, len(defs), COUNTS[name]))
        if tags != sorted(set(tags)):
            fail("table %s: tags not ascending or repeated" % name)
        for d in defs:
            f = fields.pop(d["tag"], None)
            if f:
                d["ind1"], d["ind2"], d["codes"], d["r"], d["o"] = f
            elif d["tag"] >= 10 and not (name == "udc" and d["tag"] == 16):
                if name == "udc":
                    # The UDC format lists these tags without columns: nothing is constrained.
                    d["ind1"] = d["ind2"] = d["codes"] = None
                else:
                    fail("table %s: data field %03d has no columns" % (name, d["tag"]))
        if fields:
            fail("table %s: columns for tags not in the table: %s" % (name, sorted(fields)))
        tables[name] = defs
    return tables


# ---- exchange code pages ---------------------------------------------------------------------------
LETTER_WITH = re.compile(r"^LATIN (SMALL|CAPITAL) LETTER ([A-Z]) WITH ")


def base_letters(own):
    """Own code -> own code of its base letter (0: none): the first character of the canonical
    decomposition when that is a Latin letter a-z/A-Z, else the letter that the Unicode name
    names before "WITH" (o with stroke -> o, l with stroke -> l, d with stroke -> d).  A letter
    that is no accented form of a base letter (ae, eth, sharp s, Greek, Cyrillic) has none."""
    table = [0] * 0x200
    for c in range(0x200):
        u = own.uni(c)
        if u is None or u < 0x80:
            continue
        ch = chr(u)
        base = unicodedata.normalize("NFD", ch)[0]
        if base == ch or not ("a" <= base <= "z" or "A" <= base <= "Z"):
            m = LETTER_WITH.match(unicodedata.name(ch, ""))
            if not m:
                continue
            base = m.group(2) if m.group(1) == "CAPITAL" else m.group(2).lower()
        b = own.code(ord(base))
        if b is None:
            fail("base letter %r of U+%04X has no own code" % (base, u))
        table[c] = b
    return table


def build_special(own, codec):
    """Own code -> byte of the code page for the characters that the own set's ISO byte does not
    give right, and byte -> own code for reading.  The writer reads the list first; for a code not
    in it, it takes the own set's ISO byte (only ASCII for 852) and then the base-letter fallback."""
    entries = []

    def dec(b):
        try:
            return bytes([b]).decode(codec)
        except UnicodeDecodeError:
            return None

    def enc(u):
        try:
            return chr(u).encode(codec)[0]
        except (UnicodeEncodeError, ValueError):
            return None

    bases = base_letters(own)
    written = set()
    for b in range(0x80, 0x100):
        ch = dec(b)
        if ch is None:
            continue
        c = own.code(ord(ch))
        if c is None:
            continue
        entries.append([c, b, c])
        written.add(c)
    # Duplicate images (no reverse entry) whose character the code page has: write only.
    for c in range(1, 0x200):
        u = own.uni(c)
        if u is None or c in written or own.code(u) == c:
            continue
        b = enc(u)
        if b is not None and b >= 0x80:
            entries.append([c, b, own.code(u)])
            written.add(c)

    def plain(c):
        """What the writer gives for c without the fallback (None: nothing)."""
        for e in entries:
            if e[0] == c and c > 0x20:
                return e[1]
        a = own.user_to_ascii(c)
        if a and (a < 0x80 or codec == "iso8859_2"):
            return a
        return None

    # Codes whose own ISO byte would be a wrong character here: their own byte, their base letter
    # (the base-letter fallback) or nothing.
    for c in range(0x21, 0x200):
        if c in written or own.uni(c) is None:
            continue
        a = own.user_to_ascii(c)
        if a < 0x80:
            continue
        b = enc(own.uni(c))
        if b is None:
            b = (plain(bases[c]) if bases[c] else None) or 0
        rc = own.code(ord(dec(b))) if b else 0
        entries.append([c, b, rc or 0])
        written.add(c)

    # Check: every code that the code page has is written as its byte.
    for c in range(0x21, 0x200):
        u = own.uni(c)
        if u is None or (c & 0xFF) == 0 or c in (0x7F,):
            continue
        b = enc(u)
        if b is None:
            continue
        got = plain(c)
        if got != b and not (c < 0x20):
            fail("%s: own code 0x%03X (U+%04X) is written as %r, the code page has 0x%02X"
                 % (codec, c, u, got, b))
    return entries


def build_ansel(own, sec):
    singles = []
    for line in sec["ansel letters"] + sec["marc8 more"]:
        b, ch = line.split()
        c = own.code(ord(ch))
        if c is None:
            if line in sec["ansel letters"]:
                fail("ANSEL letter %s: no own code" % ch)
            continue
        singles.append((int(b, 16), c))
    marked = []
    for line in sec["ansel marks"]:
        parts = line.split()
        mark, comb = int(parts[0], 16), chr(int(parts[1], 16))
        for base in parts[2:]:
            comp = unicodedata.normalize("NFC", base + comb)
            if len(comp) != 1:
                continue
            c = own.code(ord(comp))
            if c is None:
                continue
            if c & 1 or own.uni(c + 1) != ord(comp.upper()):
                fail("ANSEL %02X %s: 0x%03X is not a lower-case code with its upper case after it"
                     % (mark, base, c))
            marked.append((mark, ord(base), c))
    return singles, marked


def build_utf8(own, sec):
    groups = []
    for lead_s in ("C2", "C3", "C4", "C5", "C7", "CE", "CF", "D0", "D1", "E2"):
        lead = int(lead_s, 16)
        chars = []
        for tok in sec["utf8 " + lead_s][0].split():
            chars.append(chr(int(tok[2:], 16)) if tok.startswith("U+") else tok)
        sec_b, third, p1, p2 = [], [], [], []
        for ch in chars:
            e = ch.encode("utf-8")
            if e[0] != lead:
                fail("UTF-8 group %s: %r does not start with it" % (lead_s, ch))
            sec_b.append(e[1])
            if len(e) == 3:
                third.append(e[2])
            c = own.code(ord(ch)) or 0
            p1.append(c if c < 0x100 else 3)
            p2.append(0 if c < 0x100 else c & 0xFF)
        if third and len(third) != len(sec_b):
            fail("UTF-8 group %s: mixed lengths" % lead_s)
        groups.append((lead, sec_b, third, p1, p2, chars))
    return groups


# ---- output ---------------------------------------------------------------------------------------
def render(sec, own):
    out = []
    w = out.append
    w("// Generated by tools/gen/gen_marctables.py from marc/marcformats.txt and qvcore/owncharset.tsv:")
    w("// do not edit by hand.  Change the source files and run the generator again; the tests compare")
    w("// this file with its output.")
    w('#include "marctables.h"')
    w("")

    tables = build_tags(sec)
    names = {"hun": "Hun", "21": "21", "auth": "Auth", "udc": "Udc"}
    for name in ("hun", "21", "auth", "udc"):
        defs = tables[name]
        w("const TMarcTagDef g_marcTags%s[%d] = {" % (names[name], len(defs)))
        for d in defs:
            codes = d["codes"]
            if codes is None:
                rep = obs = None
            else:
                rep = "".join("1" if ch in d["r"] else "0" for ch in codes)
                obs = "".join("1" if ch in d["o"] else "0" for ch in codes) if d["o"] else None
            w("  {%d, 0x%02X, %s, %s, %s, %s, %s}," % (
                d["tag"], d["flags"], c_ascii(d["ind1"]), c_ascii(d["ind2"]), c_ascii(codes),
                c_ascii(rep), c_ascii(obs)))
        w("};")
        w("const unsigned g_marcTags%sCount = %d;" % (names[name], len(defs)))
        w("")

    langs = [l.split(" ", 1) for l in sec["languages"]]
    if len(langs) != 123:
        fail("%d languages, 123 expected" % len(langs))
    for i, (_c, n) in enumerate(langs):
        for _c2, n2 in langs[i + 1:]:
            if " " not in n2 and n2.startswith(n) and n2 != n:
                fail("language %r begins %r listed after it" % (n, n2))
    w("const TMarcLanguage g_marcLanguages[%d] = {" % len(langs))
    for code, name in langs:
        if len(code) != 3 or not code.isascii():
            fail("language code %r" % code)
        w('  {"%s", %s},  // %s' % (code, c_bytes(own.text(name, "language " + code)), code))
    w("};")
    w("const unsigned g_marcLanguageCount = %d;" % len(langs))
    w("")

    for row in range(5):
        texts = sec.get("coded %d" % row, [])
        if len(texts) != CODED_COUNTS[row]:
            fail("coded row %d: %d texts, %d expected" % (row, len(texts), CODED_COUNTS[row]))
        if texts:
            w("static const TCodedValue kCodedRow%d[%d] = {" % (row, len(texts)))
            for v, t in enumerate(texts):
                w("  {%s, %d}," % (c_bytes(own.text(t, "coded value")), v))
            w("};")
    rows = ", ".join("kCodedRow%d" % r if CODED_COUNTS[r] else "nullptr" for r in range(5))
    counts = ", ".join(str(n) for n in CODED_COUNTS)
    w("const TCodedValue* const g_codedValueRows[MARC_CODED_ROWS] = {%s};" % rows)
    w("const unsigned g_codedValueCounts[MARC_CODED_ROWS] = {%s};" % counts)
    w("const TCodedValue* const g_codedValueRowsRev[MARC_CODED_ROWS] = {%s};" % rows)
    w("const unsigned g_codedValueCountsRev[MARC_CODED_ROWS] = {%s};" % counts)
    fixed = own.text(sec["fixed"][0], "fixed text")
    if len(fixed) != 10:
        fail("the fixed text is %d bytes, 10 expected" % len(fixed))
    w("const char g_codedValueFixedText[11] = %s;" % c_bytes(fixed))
    w("")

    for label, codec, var in (("ISO-8859-2", "iso8859_2", "Iso"), ("852", "cp852", "852")):
        ents = build_special(own, codec)
        w("// %s: own code -> byte (0: dropped), byte -> own code when read." % label)
        w("const TMarcSpecialChar g_marc%sSpecial[%d] = {" % (var, len(ents)))
        for i in range(0, len(ents), 6):
            w("  " + " ".join("{0x%03X, 0x%02X, 0x%03X}," % tuple(e) for e in ents[i:i + 6]))
        w("};")
        w("const unsigned g_marc%sSpecialCount = %d;" % (var, len(ents)))
        w("")

    bases = base_letters(own)
    w("// Own code -> own code of its base letter (0: none), for the fallback of the writers.")
    w("const uint16_t g_marcBaseLetter[0x200] = {")
    for i in range(0, 0x200, 12):
        w("  " + " ".join("0x%03X," % x for x in bases[i:i + 12]))
    w("};")
    w("")

    singles, marked = build_ansel(own, sec)
    w("// MARC-8 single bytes; the ten ANSEL letters first.")
    w("const TAnselSingle g_anselSingles[%d] = {" % len(singles))
    for i in range(0, len(singles), 8):
        w("  " + " ".join("{0x%02X, 0x%03X}," % s for s in singles[i:i + 8]))
    w("};")
    w("const unsigned g_anselSinglesCount = %d;" % len(singles))
    w("const unsigned g_anselLetterCount = %d;" % len(sec["ansel letters"]))
    w("")
    w("// Letters with a diacritic: mark, lower-case base letter, own code of the lower-case letter.")
    w("const TAnselMarked g_anselMarked[%d] = {" % len(marked))
    for i in range(0, len(marked), 6):
        w("  " + " ".join("{0x%02X, '%c', 0x%03X}," % (m, b, c) for m, b, c in marked[i:i + 6]))
    w("};")
    w("const unsigned g_anselMarkedCount = %d;" % len(marked))
    w("")

    groups = build_utf8(own, sec)
    for lead, sb, th, p1, p2, _chars in groups:
        for nm, lst in (("Second", sb), ("Third", th), ("Plane1", p1), ("Plane2", p2)):
            if not lst:
                continue
            w("static const uint8_t kUtf8%02X%s[%d] = {%s};" % (
                lead, nm, len(lst), ", ".join("0x%02X" % x for x in lst)))
    w("const TUtf8Group g_utf8Groups[%d] = {" % len(groups))
    for lead, sb, th, p1, p2, _chars in groups:
        w("  {0x%02X, kUtf8%02XSecond, %s, kUtf8%02XPlane1, kUtf8%02XPlane2, %d}," % (
            lead, lead, ("kUtf8%02XThird" % lead) if th else "nullptr", lead, lead, len(sb)))
    w("};")
    w("const unsigned g_utf8GroupCount = %d;" % len(groups))
    return "\n".join(out) + "\n"


def main():
    text = render(read_sections(), OwnSet())
    if "--stdout" in sys.argv[1:]:
        sys.stdout.write(text)
    else:
        with open(OUT, "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
