#!/usr/bin/env python3
"""Expected hits of a search question over the sample catalogue, computed from the catalogue file
alone (never from the database or the server): the reference test of the search end to end.

    cateval.py CATALOGUE [--par VALUE]... QUESTION
    cateval.py CATALOGUE --batch < QUESTIONS

prints the references of the hits, sorted, one per line; with --batch, for each line of standard
input (a question, each parameter after a tab) its hits and a line "--". A record's reference is
the letter of its data file (DOK a, SZEMELY f, PELDANY p) and its place in the catalogue, counted
from 1, as loading the catalogue into a fresh database gives them.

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
    EV, EVSZAM  the years a cataloguer reads in EVSZAM: each four-digit year; after "i.e." only
            the corrected one; "19x-" a decade (its ten years); two years joined by "-", or by
            "and" after "between", every year between them (at most 20); nothing else is a year.
            A term is a year, "197?" the years it begins, or a text read the same way (several
            years: the interval of them); lo--hi compares years as numbers (an empty end is open).
    SZERZO  by reference: the documents whose SZERZOK hold the person; by name: the person's
            NEV, written "Family#Forenames", in the heading form "Family, Forenames" or turned
            "Forenames Family", case folded, "?" at the end truncates.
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


def years(text):
    """The years of a date text, as a cataloguer reads them."""
    t = text.lower()
    if "i.e." in t:
        t = t[t.rindex("i.e.") + 4:]
    found = []  # (first, last, start, end)
    for m in re.finditer(r"\d+", t):
        d = m.group()
        if len(d) == 4:
            found.append((int(d), int(d), m.start(), m.end()))
        elif len(d) == 3 and re.match(r"-(?![-\d])", t[m.end():]):
            found.append((int(d) * 10, int(d) * 10 + 9, m.start(), m.end()))
    out, k = set(), 0
    while k < len(found):
        a = found[k]
        if k + 1 < len(found) and a[0] == a[1] and found[k + 1][0] == found[k + 1][1]:
            b = found[k + 1]
            link = t[a[3]:b[2]]
            joined = not re.search(r"\d", link) and ("-" in link or ("between" in t and link.strip() == "and"))
            lo, hi = min(a[0], b[0]), max(a[0], b[0])
            if joined and hi - lo < 20:
                out.update(range(lo, hi + 1))
                k += 2
                continue
        out.update(range(a[0], a[1] + 1))
        k += 1
    return out


def term_years(term):
    """The years a year term names (first, last), or None."""
    body = term.rstrip("?")
    if re.fullmatch(r"\d{1,4}", body):
        scale = 10 ** (4 - len(body)) if body != term else 1
        return int(body) * scale, int(body) * scale + scale - 1
    if re.fullmatch(r"\d+", body):
        return None
    ys = years(term)
    return (min(ys), max(ys)) if ys else None


def keys(rec, index):
    if index == "SZAVAK":
        if rec["df"] != "DOK":
            return set()
        return {w for t in values(rec, "CIM") + values(rec, "ALCIM") for w in title_words(t, keep="")}
    if index == "ISBN":
        return {isbn_key(t) for t in values(rec, "ISBN")} if rec["df"] == "DOK" else set()
    if index == "VONALKOD":
        return {t.strip().lower() for t in values(rec, "LELTARI")} if rec["df"] == "PELDANY" else set()
    if index in ("EV", "EVSZAM"):
        if rec["df"] != "DOK":
            return set()
        return {y for t in values(rec, "EVSZAM") for y in years(t)}
    raise SystemExit("cateval: no such index " + index)


def term_hits(recs, index, term):
    if index == "SZERZO" and not term.startswith("@"):
        # A name: the persons whose name matches, then the documents that name them.
        t = re.sub(r'"([^"]*)"', r"\1", term).lower()
        trunc = t.endswith("?")
        t = t.rstrip("?")
        if "," in t:
            family, fore = t.split(",", 1)
            t = family.strip() + "#" + fore.strip()
        people = set()
        for r, rec in recs.items():
            if rec["df"] != "SZEMELY":
                continue
            for name in values(rec, "NEV"):
                n = name.lower()
                forms = {n}
                if "#" in n:
                    family, fore = n.split("#", 1)
                    forms.add(fore.strip() + " " + family)
                if any(f.startswith(t) if trunc else f == t for f in forms):
                    people.add(r)
        return {r for r, rec in recs.items() if rec["df"] == "DOK" and people & set(values(rec, "SZERZOK"))}
    if index in ("SZERZO", "PLDDOK"):
        ref = term[1:]
        field, df = ("SZERZOK", "DOK") if index == "SZERZO" else ("DOKUMENTUM", "PELDANY")
        return {r for r, rec in recs.items() if rec["df"] == df and ref in values(rec, field)}
    hits = set()
    quoted = term.startswith(('"', "'")) and ";;" not in term
    # The quotes around a quoted text (or a quoted interval end) go; an apostrophe inside a
    # double-quoted text is the text's own.
    term = re.sub(r'"([^"]*)"', r"\1", term)
    term = re.sub(r"^'([^']*)'(\??)$", r"\1\2", term).replace(";;", "--")
    if index in ("EV", "EVSZAM"):
        # A quoted text is one term ("[19--]"); unquoted, "--" is the interval mark.
        ends = [term] if quoted or "--" not in term else term.split("--", 1)
        named = [term_years(e) if e else () for e in ends]
        if None in named:
            return set()  # names no year: the question is refused
        if len(ends) == 1:
            lo, hi = named[0]
        else:
            lo = named[0][0] if named[0] else -1
            hi = named[1][1] if named[1] else 10 ** 9
        return {r for r, rec in recs.items() if any(lo <= y <= hi for y in keys(rec, index))}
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
    if argv[2:3] == ["--batch"]:
        # One question a line (its parameters after it, each after a tab), the answers in turn,
        # each ended by a line "--".
        recs = load(argv[1])
        for line in sys.stdin.buffer.read().decode("utf-8").splitlines():
            question, *pars = line.split("\t")
            for r in answer(recs, pars, question):
                print(r)
            print("--")
        return
    cat, pars, i = argv[1], [], 2
    while argv[i] == "--par":
        pars.append(argv[i + 1])
        i += 2
    for r in answer(load(cat), pars, argv[i]):
        print(r)


def answer(recs, pars, question):
    sets, last = {}, set()
    # Statements end at ";" outside quoted texts (inside, ";;" is an interval).
    stmts = [s.strip() for s in re.findall(r"""(?:[^;"']|"[^"]*"|'[^']*')+""", question)]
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
    return sorted(last)


if __name__ == "__main__":
    main(sys.argv)
