#!/usr/bin/env python3
"""Expected hits of a search question over the sample catalogue, computed from the catalogue file
alone (never from the database or the server): the reference test of the search end to end.

    cateval.py CATALOGUE [--par VALUE]... QUESTION

prints the references of the hits, sorted, one per line. A record's reference is the letter of its
data file (DOK a, SZEMELY f, PELDANY p) and its place in the catalogue, counted from 1, as loading
the catalogue into a fresh database gives them.

The questions: one or more statements separated by ";"; the last one is the answer.
    [Sn =] KERESS clause {(ES | VAGY | DE NEM) clause}        (left to right)
    clause: INDEX=term {(es | vagy | de nem) term}            (left to right)
    term:   word | word? | %n | %n? | ?%n? | lo--hi | @ref | "text" | "text"? | 'lo;;hi'
    Sn = VALOGASS Sm dokumentum ahol FIELD (ures | nemures)
    Sn = VALOGASS Sm dokumentum ahol DOKTIPUS = name     (the name as the catalogue writes it)
Indexes, as the sample description defines what they hold:
    SZAVAK  words of CIM and ALCIM: separators blank - / , . ; : and the apostrophes ' and U+2019;
            the characters " ? ! ( ) [ ] dropped; a word cut to 40 characters; the stop words a az
            egy es the der die das left out; compared with case folded, accents significant; "?"
            stands for any characters (at the end: truncation). A term is cut the same way: a term
            of several words finds the records that have every one of them.
    ISBN    each ISBN with its hyphens and blanks dropped, at most 20 characters; a term likewise.
    VONALKOD the inventory number (LELTARI) of a copy, whole.
    EV      every run of digits in EVSZAM; an interval lo--hi takes the keys between the two texts.
    SZERZO  by reference: the documents whose SZERZOK hold the person.
    PLDDOK  by reference: the copies of the document.
"""
import re
import sys
import unicodedata

LETTERS = {"DOK": "a", "SZEMELY": "f", "PELDANY": "p"}
STOP = {"a", "az", "egy", "es", "the", "der", "die", "das"}


def load(path):
    recs, labels, cur = {}, {}, None
    n = 0
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            if line.startswith("@"):
                df, label = line[1:].split(" ", 1)
                n += 1
                ref = LETTERS[df] + str(n)
                labels[label] = ref
                cur = {"df": df, "fields": []}
                recs[ref] = cur
                continue
            path_, value = line.split(" ", 1)
            name = re.sub(r"\[[^\]]*\]", "", path_).split(".")[0]
            cur["fields"].append((name, value))
    for r in recs.values():
        r["fields"] = [(k, labels[v[1:]] if v.startswith("@") and v[1:] in labels else v)
                       for k, v in r["fields"]]
    return recs


def values(rec, name):
    return [v for k, v in rec["fields"] if k == name]


KEYLEN = 40


def title_words(text, keep="?"):
    # keep: characters a term keeps (its truncation mark), dropped from a record's words.
    out = []
    for w in re.split("[ \\-/,.;:'\u2019]+", text):
        w = "".join(c for c in w if c in keep or c not in "\"?!()[]")
        if not w or w.lower() in STOP:
            continue
        out.append(w.lower()[:KEYLEN])
    return out


def isbn_key(text):
    return re.sub(r"[- ]", "", text).lower()[:20]


def weight(word):
    # The collation's order character by character: symbols and digits before letters, an
    # accented letter right after its base letter.
    key = []
    for c in word:
        base = unicodedata.normalize("NFD", c)
        b = base[0]
        if b.isalpha():
            key.append((1, b, 0 if len(base) == 1 else 1 + ord(base[1])))
        else:
            key.append((0, c, 0))
    return key


def keys(rec, index):
    if index == "SZAVAK":
        if rec["df"] != "DOK":
            return set()
        return {w for t in values(rec, "CIM") + values(rec, "ALCIM") for w in title_words(t, keep="")}
    if index == "ISBN":
        return {isbn_key(t) for t in values(rec, "ISBN")} if rec["df"] == "DOK" else set()
    if index == "VONALKOD":
        return {t.strip().lower() for t in values(rec, "LELTARI")} if rec["df"] == "PELDANY" else set()
    if index == "EV":
        if rec["df"] != "DOK":
            return set()
        return {d for t in values(rec, "EVSZAM") for d in re.findall(r"[0-9]+", t)}
    raise SystemExit("cateval: no such index " + index)


def term_hits(recs, index, term):
    if index in ("SZERZO", "PLDDOK"):
        ref = term[1:]
        field, df = ("SZERZOK", "DOK") if index == "SZERZO" else ("DOKUMENTUM", "PELDANY")
        return {r for r, rec in recs.items() if rec["df"] == df and ref in values(rec, field)}
    hits = set()
    # The quotes around a quoted text (or a quoted interval end) go; an apostrophe inside a
    # double-quoted text is the text's own.
    term = re.sub(r'"([^"]*)"', r"\1", term)
    term = re.sub(r"^'([^']*)'(\??)$", r"\1\2", term).replace(";;", "--")
    if "--" in term:
        lo, hi = (t.lower() for t in term.split("--", 1))
        for r, rec in recs.items():
            if any(weight(lo) <= weight(k) and (not hi or weight(k) <= weight(hi)) for k in keys(rec, index)):
                hits.add(r)
        return hits
    # The term cut as the index cuts its keys; a "?" stands for any characters (at the end: a
    # prefix search); every word of the term must be found.
    t = term.lower()
    if index == "SZAVAK" and "?" not in t.rstrip("?"):
        words = title_words(t)
    elif index == "ISBN":
        words = [isbn_key(t)]
    else:
        words = [t]
    result = None
    for w in words:
        pattern = re.compile("".join(".*" if ch == "?" else re.escape(ch) for ch in w))
        hits = {r for r, rec in recs.items() if any(pattern.fullmatch(k) for k in keys(rec, index))}
        result = hits if result is None else result & hits
    return result if result is not None else set()


def combine(a, op, b):
    return a & b if op == "es" else a | b if op == "vagy" else a - b


OPS = r"\s+(es|vagy|de nem)\s+"


def keress(recs, text, pars):
    text = re.sub(r"%(\d)", lambda m: pars[int(m.group(1)) - 1], text)
    parts = re.split(r"\s+(ES|VAGY|DE NEM)\s+(?=[A-Z]+=)", text)
    result, op = None, None
    for i, part in enumerate(parts):
        if i % 2:
            op = {"ES": "es", "VAGY": "vagy", "DE NEM": "de nem"}[part]
            continue
        index, terms = part.split("=", 1)
        bits = re.split(OPS, terms.strip(), flags=re.I)
        clause, top = None, None
        for j, bit in enumerate(bits):
            if j % 2:
                top = bit.lower()
                continue
            h = term_hits(recs, index.strip(), bit.strip())
            clause = h if clause is None else combine(clause, top, h)
        result = clause if result is None else combine(result, op, clause)
    return result


def main(argv):
    cat, pars, i = argv[1], [], 2
    while argv[i] == "--par":
        pars.append(argv[i + 1])
        i += 2
    recs = load(cat)
    sets, last = {}, set()
    # Statements end at ";" outside quoted texts (inside, ";;" is an interval).
    stmts = [s.strip() for s in re.findall(r"""(?:[^;"']|"[^"]*"|'[^']*')+""", argv[i])]
    for stmt in stmts:
        if not stmt:
            continue
        name, body = None, stmt
        m = re.match(r"(S\d+)\s*=\s*(.*)", stmt)
        if m:
            name, body = m.group(1), m.group(2)
        if body.startswith("KERESS "):
            last = keress(recs, body[len("KERESS "):], pars)
        else:
            m = re.match(r"VALOGASS (S\d+) dokumentum ahol (\w+) (ures|nemures)$", body)
            c = re.match(r"VALOGASS (S\d+) dokumentum ahol DOKTIPUS = (\w+)$", body)
            if m:
                src, field, want = sets[m.group(1)], m.group(2).upper(), m.group(3) == "nemures"
                last = {r for r in src if recs[r]["df"] == "DOK" and bool(values(recs[r], field)) == want}
            elif c:
                src, name = sets[c.group(1)], c.group(2).lower()
                last = {r for r in src if recs[r]["df"] == "DOK" and
                        [v.lower() for v in values(recs[r], "DOKTIPUS")] == [name]}
            else:
                raise SystemExit("cateval: cannot read " + body)
        if name:
            sets[name] = last
    for r in sorted(last):
        print(r)


if __name__ == "__main__":
    main(sys.argv)
