#!/usr/bin/env python3
"""Converts the sample catalogue into an exchange file of the importer and its descriptor.

Usage: cat2qcs.py catalogue.txt OUT.qcs OUT.cfg [--limit N] [--sender ID]

The exchange file is a CWI text (the character set the importer reads; characters outside it
are escapes of their own-set code, "\\ddd"): the signature line, the header (AbAzon, Rekord counts, Kuldi), then one record
per catalogue record. Each record's reference in the sending database is made from its data file
and its place in the file (DOK 48 -> "a1", SZEMELY 53 -> "f1", PELDANY 63 -> "p1"; the sub-records
of IMPRESSZUM, data file 78, are "ce1"...). A sub-record comes right before the record that names
it; a reference names the record by that text ("SZERZOK $f1"). Repeated fields are one line per
value; a value longer than a line continues on lines that begin with a blank. --limit keeps the first N main records (DOK and PELDANY records count; the persons they
name come along).

The descriptor takes every field of the four data files ("Atvesz: /MIND").
Standard library only.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OWN_TSV = os.path.join(HERE, "..", "..", "qvcore", "owncharset.tsv")

SIGNATURE = "Varkona Csere file - Pelmaro 1995"
DESC_SIGNATURE = "Varkona Import leiro file - Pelmaro 1995"
DATA_FILES = {"DOK": 48, "SZEMELY": 53, "PELDANY": 63}
SUB_FILES = {"IMPRESSZUM": 78}


def df_letters(df):
    """The letters of a data file in a reference text (the system's reference form)."""
    if 48 <= df <= 73:
        return chr(df + 49)
    if df >= 74:
        return chr(ord("c") + (df - 74) // 26) + chr(ord("a") + (df - 74) % 26)
    return chr(ord("a") + (47 - df) // 26) + chr(ord("a") + (47 - df) % 26)


def own_codes():
    """Unicode character -> own-set code, from the table of the own character set."""
    codes = {}
    with open(OWN_TSV, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#"):
                continue
            cols = line.rstrip("\n").split("\t")
            if len(cols) > 1 and cols[1].startswith("U+"):
                codes.setdefault(chr(int(cols[1][2:], 16)), int(cols[0], 16))
    return codes


# The characters of CWI that the system reads (outside ASCII): byte -> Unicode, as the system's
# own CWI table has them (tools/gen/gen_owncharset.py). Every other character is escaped.
CWI_BYTES = {
    0x0151: 0x93, 0x0150: 0xA7, 0x00FA: 0xA3, 0x00DA: 0x97, 0x0171: 0x96, 0x0170: 0x98,
    0x00F3: 0xA2, 0x00D3: 0x95, 0x00FC: 0x81, 0x00DC: 0x9A, 0x00F6: 0x94, 0x00D6: 0x99,
    0x00ED: 0xA1, 0x00CD: 0x8D, 0x00E1: 0xA0, 0x00C1: 0x8F, 0x00E9: 0x82, 0x00C9: 0x90,
    0x2015: 0xAB, 0x00A0: 0xFE, 0x00E4: 0x84,
}


def to_cwi(text):
    """CWI bytes; a character outside ASCII and the table above is written as the escape of its
    own-set code ("\\ddd")."""
    codes, out = None, bytearray()
    for ch in text:
        u = ord(ch)
        if u < 128 and ch != "\\":
            out.append(u)
        elif u in CWI_BYTES:
            out.append(CWI_BYTES[u])
        else:
            codes = codes or own_codes()
            if ch not in codes:
                raise SystemExit("cat2qcs: no own-set code for %r" % ch)
            out += ("\\%03d" % codes[ch]).encode("ascii")
    return bytes(out)


def field_lines(name, value, width=180):
    """One field line, long values continued on lines that begin with a blank (the reader drops
    the blanks and appends the rest; the space between words stays at the end of a line)."""
    lines, first = [], "%s %s" % (name, value)
    while len(first) > width:
        cut = first.rfind(" ", 0, width)
        if cut <= len(name):
            cut = width - 1
        lines.append(first[:cut + 1])
        first = " " + first[cut + 1:]
    lines.append(first)
    return lines


def parse(path):
    records, cur = [], None
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            if line.startswith("@"):
                dfname, ident = line[1:].split(None, 1)
                cur = {"df": dfname, "id": ident.strip(), "fields": []}
                records.append(cur)
                continue
            name, _, value = line.partition(" ")
            cur["fields"].append((name, value))
    return records


def convert(records, limit, sender):
    counters, refs = {}, {}

    def ref_of(df):
        counters[df] = counters.get(df, 0) + 1
        return df_letters(df) + str(counters[df])

    # Keep the first `limit` main records and the persons they name.
    if limit is not None:
        kept, names, main = [], set(), 0
        by_id = {r["id"]: r for r in records}
        for r in records:
            if r["df"] == "SZEMELY":
                continue
            if main >= limit:
                break
            main += 1
            for _, v in r["fields"]:
                if v.startswith("@") and by_id.get(v[1:], {}).get("df") == "SZEMELY":
                    names.add(v[1:])
            kept.append(r["id"])
        keep = set(kept) | names
        records = [r for r in records if r["id"] in keep]
        # A copy whose document was left out goes too.
        present = {r["id"] for r in records}
        records = [r for r in records
                   if all(not v.startswith("@") or v[1:] in present for _, v in r["fields"])]

    for r in records:
        refs[r["id"]] = ref_of(DATA_FILES[r["df"]])
    out = []
    for r in records:
        subs, lines = [], []
        sub = None
        for name, value in r["fields"]:
            base = name.split("[", 1)[0]
            if "." in name:
                subname = name.split(".", 1)[1]
                if name.split("[", 1)[1].startswith("new") or sub is None:
                    sub = {"ref": ref_of(SUB_FILES[base]), "fields": []}
                    subs.append(sub)
                    lines.append("%s $%s" % (base, sub["ref"]))
                sub["fields"].append((subname, value))
                continue
            if value.startswith("@"):
                value = "$" + refs[value[1:]]
            lines.extend(field_lines(base, value))
        for s in subs:
            out.append("$" + s["ref"])
            for f in s["fields"]:
                out.extend(field_lines(*f))
        out.append("$" + refs[r["id"]])
        out.extend(lines)
    main = sum(1 for r in records)
    head = [SIGNATURE, "AbAzon:" + sender, "Kuldi:Minta katalogus", "Rekord:%d+0+0" % main]
    return "\n".join(head + out) + "\n"


def main():
    args = sys.argv[1:]
    limit, sender = None, "MINTA"
    if "--limit" in args:
        i = args.index("--limit")
        limit = int(args[i + 1])
        del args[i:i + 2]
    if "--sender" in args:
        i = args.index("--sender")
        sender = args[i + 1]
        del args[i:i + 2]
    if len(args) != 3:
        sys.stderr.write(__doc__)
        return 2
    text = convert(parse(args[0]), limit, sender)
    cwi = to_cwi(text)
    with open(args[1], "wb") as f:
        f.write(cwi)
    with open(args[2], "w", encoding="ascii") as f:
        f.write(DESC_SIGNATURE + "\n")
        for name in list(DATA_FILES) + ["S_IMPR"]:
            f.write("&d %s\nAtvesz: /MIND\n" % name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
