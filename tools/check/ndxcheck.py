#!/usr/bin/env python3
"""Independent checker of index set files (".ndx" index sets, ".pos" posting files, ".qth"
hit-set files), written from the format description, standard library only.

  ndxcheck.py [--new] [--table N=FILE]... [--keres N] FILE...
  ndxcheck.py --compare --ktype T [--ctbl N] [--mode M] [--table N=FILE]... [--keres N] [FILE|-]

A FILE that does not end in .pos or .qth is checked together with its posting file (the path with
the extension after the last "." replaced by "pos"). Exit 0 when every file is consistent, 1 with
the problems on standard error, 64 on a usage error. --new also demands the exact bytes of a new
file. --compare reads lines "A<TAB>B" (keys in the tool notation) and prints -1, 0 or 1.
"""
import os
import struct
import sys

HEAD = 1024
RECL = 2048
PAGEBUF = 2040
NOREC = 0xFFFFFF
MAX_ITEMS = 204

CHAR_FLD, BYTE_FLD, INT_FLD, WORD_FLD = 0x0101, 0x0201, 0x0302, 0x0402
LONG_FLD, DWORD_FLD, DATE_FLD, DREF_FLD = 0x0504, 0x0604, 0x0904, 0x0A06
CSTR_FLD = 0x4100

EGYEDI, POSTING, KAPCS = 1, 2, 4
OWN_DREF, REC_DREF, POS_DREF, PONTOS, CSONKA = 2, 4, 8, 32, 64

NDX_KIND = b"Varkona indexfile"
QTH_KIND = "Varkona találati halmaz".encode("iso-8859-2")


def type_size(t):
    if t & 0x2000:
        if t & 0xFF00 == 0x2100:
            return 1
        if t & 0xFF00 == 0x2200:
            return 2
    return t & 0xFF


class Header:
    """NDX_FHD: 25 bytes."""
    FMT = "<hBHHHhhH3sIhB"

    def __init__(self, b):
        (self.azon, self.status, self.ktype, self.dtype, self.user, self.rtbl, self.ctbl,
         self.flista, root, self.noofrefs, self.dset, self.wr) = struct.unpack(self.FMT, b[:25])
        self.root = root[0] | root[1] << 8 | root[2] << 16
        ks, ds = type_size(self.ktype), type_size(self.dtype)
        self.keylen = ks + ds + 3 if ks and ds else 0


# ---- Collation ------------------------------------------------------------------------------

class Tables:
    def __init__(self):
        self.t = {}
        self.keres = None

    def get(self, n):
        return self.t.get(n)


def sct(a, b, t1, t2, prefix, tabs):
    """Collation comparison of two texts (bytes without the terminator)."""
    w = tabs.get(t1) if t1 != -1 else None
    if w is None:
        if t1 != -1 and t1 not in tabs.t:
            raise KeyError(t1)
        if prefix:
            bb = b[:len(a)]
            return (a > bb) - (a < bb)
        return (a > b) - (a < b)
    mark = tabs.get(7) if (t1 == tabs.keres and t2 == 7) else None
    st = {"section": False, "desc": False}

    def walker(s):
        i = 0
        nothing = True
        while True:
            if i >= len(s):
                yield None
                return
            c = s[i]
            wt = 0
            if c == 3:
                if i + 1 >= len(s):
                    yield None
                    return
                code = 0x100 + s[i + 1]
                i += 2
                tbl = mark if mark is not None else w
                wt = 0 if st["section"] else tbl[code]
            else:
                i += 1
                if c >= 30:
                    tbl = mark if (mark is not None and c <= 83) else w
                    wt = 0 if st["section"] else tbl[c]
                elif c == 14:
                    wt = 1
                elif c == 15:
                    st["section"] = True
                elif c in (16, 17):
                    st["section"] = False
                elif c == 27:
                    st["desc"] = False
                elif c == 28:
                    st["desc"] = True
                elif c == 29:
                    yield 1
                    continue
            if wt == 0:
                continue
            if wt & 0x2000:
                if nothing:
                    continue
                wt &= ~0x2000
                if wt == 0:
                    continue
            nothing = False
            yield wt

    ga, gb = walker(a), walker(b)
    while True:
        wa = next(ga)
        if wa is None and prefix:
            return 0
        wb = next(gb)
        if wb is None and prefix:
            d = wa
        else:
            d = (wa or 0) - (wb or 0)
        if d == 0 and wa is not None and wb is not None:
            continue
        return -d if st["desc"] else d


def sign(x):
    return (x > 0) - (x < 0)


def dref_cmp(a, b, n):
    x, y = struct.unpack("<I", a[:4])[0], struct.unpack("<I", b[:4])[0]
    if x != y:
        return -1 if x < y else 1
    a, b = a[:n], b[:n]
    return (a > b) - (a < b)


def text_of(k):
    z = k.find(b"\0")
    return k if z < 0 else k[:z]


def comp_keys(h, a, b, mode, tabs):
    kt = h.ktype
    if kt == CHAR_FLD:
        return sign(struct.unpack("<b", a[:1])[0] - struct.unpack("<b", b[:1])[0])
    if kt == BYTE_FLD:
        return sign(a[0] - b[0])
    if kt == INT_FLD:
        return sign(struct.unpack("<h", a[:2])[0] - struct.unpack("<h", b[:2])[0])
    if kt == WORD_FLD:
        return sign(struct.unpack("<H", a[:2])[0] - struct.unpack("<H", b[:2])[0])
    if kt == LONG_FLD:
        return sign(struct.unpack("<i", a[:4])[0] - struct.unpack("<i", b[:4])[0])
    if kt in (DWORD_FLD, DATE_FLD):
        return sign(struct.unpack("<I", a[:4])[0] - struct.unpack("<I", b[:4])[0])
    if kt == DREF_FLD:
        return dref_cmp(a, b, 6)
    if kt == CSTR_FLD:
        ta, tb = text_of(a), text_of(b)
        prefix = bool(mode & CSONKA)
        t1 = -1 if h.ctbl == -1 else tabs.keres
        if t1 is None:
            raise KeyError("keres")
        r = sct(ta, tb, t1, h.ctbl, prefix, tabs)
        if r == 0 and mode & (OWN_DREF | PONTOS):
            r = sct(ta, tb, h.ctbl, h.ctbl, prefix, tabs)
        if r == 0 and h.status & KAPCS and mode & OWN_DREF:
            r = dref_cmp(a[len(ta) + 1:len(ta) + 7], b[len(tb) + 1:len(tb) + 7], 6)
        return sign(r)
    return 0


# ---- Pages ----------------------------------------------------------------------------------

def rpt(b):
    return b[0] | b[1] << 8 | b[2] << 16


def parse_items(h, page, problems, where):
    """Items of a page as (child, key, data); None when the layout is refused."""
    items, empty = struct.unpack("<HH", page[:4])
    buf = page[7:]
    if items > MAX_ITEMS or empty > PAGEBUF:
        problems.append("%s: items %d empty %d out of range" % (where, items, empty))
        return None
    out = []
    ks, ds = type_size(h.ktype), type_size(h.dtype)
    spans = []
    if h.keylen:
        if items * h.keylen > PAGEBUF or empty != PAGEBUF - items * h.keylen:
            problems.append("%s: fixed layout: items %d empty %d" % (where, items, empty))
            return None
        spans = [(i * h.keylen, (i + 1) * h.keylen) for i in range(items)]
        unused = (items * h.keylen, PAGEBUF)
    else:
        end = PAGEBUF
        for i in range(items):
            off = struct.unpack("<h", buf[2 * i:2 * i + 2])[0]
            if off < 2 * items or off >= end or end - off > 173:
                problems.append("%s: item %d offset %d bad" % (where, i, off))
                return None
            spans.append((off, end))
            end = off
        if empty != end - 2 * items:
            problems.append("%s: empty %d, layout leaves %d" % (where, empty, end - 2 * items))
            return None
        unused = (2 * items, end)
    if any(buf[unused[0]:unused[1]]):
        problems.append("%s: unused bytes not 0" % where)
    for (s, e) in spans:
        it = buf[s:e]
        if len(it) < 4:
            problems.append("%s: item too short" % where)
            return None
        child = rpt(it)
        body = it[3:]
        if ks:
            klen = ks
        else:
            z = body.find(b"\0")
            if z < 0:
                problems.append("%s: key without terminator" % where)
                return None
            klen = z + 1 + (6 if h.status & KAPCS else 0)
        if klen > 128 or klen > len(body):
            problems.append("%s: key part too long" % where)
            return None
        if ds:
            dlen = ds
        else:
            if klen + 7 > len(body):
                problems.append("%s: data part outside the item" % where)
                return None
            dlen = 7 + body[klen + 6]
        if dlen > 40 or klen + dlen != len(body):
            problems.append("%s: item length %d, parts %d + %d" % (where, len(it), klen, dlen))
            return None
        out.append((child, body[:klen], body[klen:klen + dlen]))
    return rpt(page[4:7]), out


class SetFile:
    def __init__(self, path, data, tabs, kind, problems, posting=None):
        self.path, self.d, self.tabs, self.kind = path, data, tabs, kind
        self.p = problems
        self.posting = posting
        self.lists = {}  # per main index id: {list number: count} seen in its items

    def problem(self, s):
        self.p.append("%s: %s" % (self.path, s))

    def record(self, n):
        pos = HEAD + (n - 1) * RECL
        return self.d[pos:pos + RECL]

    def check(self):
        d = self.d
        if len(d) < HEAD:
            self.problem("shorter than its header")
            return
        if d[124] != 0 or d[125:128] != b"\x00\x1a\x00":
            self.problem("bytes 124-127 wrong")
        z = d[:125].find(b"\0")
        if z >= 0 and any(d[z:125]):
            self.problem("kind text not 0-padded")
        if any(d[160:163]) or any(d[180:263]) or any(d[288:HEAD]):
            self.problem("header bytes that must be 0 are not")
        free, nfree, numrec, recl, dbid, xwr = struct.unpack("<IIIHhB", d[163:180])
        if recl != RECL or dbid != -1 or xwr != 0:
            self.problem("FIX_HEAD recl %d dbid %d xwr_flag %d" % (recl, dbid, xwr))
            return
        if len(d) != HEAD + numrec * RECL:
            self.problem("size %d, numrec %d" % (len(d), numrec))
            if len(d) < HEAD + numrec * RECL:
                return
        self.numrec = numrec
        self.owner = [None] * (numrec + 1)
        # Free chain.
        f, count = free, 0
        while f != NOREC:
            if f < 1 or f > numrec:
                self.problem("free link %d out of range" % f)
                break
            if self.owner[f] == "free":
                self.problem("free chain cycle at %d" % f)
                break
            rec = self.record(f)
            if rec[0] != 0xFE:
                self.problem("free record %d tag 0x%02x" % (f, rec[0]))
                break
            if any(rec[5:]):
                self.problem("free record %d not 0 after its link" % f)
            self.owner[f] = "free"
            count += 1
            f = struct.unpack("<I", rec[1:5])[0]
        if count != nfree:
            self.problem("free chain %d records, numberfree %d" % (count, nfree))
        sh = Header(d[263:288])
        if not 1024 <= sh.azon <= 1151:
            self.problem("super id %d" % sh.azon)
        if sh.wr != 0:
            self.problem("super header byte 287 not 0")
        if sh.status != EGYEDI or sh.ktype != INT_FLD or sh.dtype != 0x0A28 or sh.ctbl != -1:
            self.problem("super header settings wrong")
        subs = []
        self.tree(sh, subs)
        lo, hi = {"set": (0, 511), "pos": (512, 1023), "qth": (1152, 32752)}[self.kind]
        for h in subs:
            if not lo <= h.azon <= hi:
                self.problem("index %d does not belong in a %s file" % (h.azon, self.kind))
            self.tree(h, None)
        for n in range(1, numrec + 1):
            if self.owner[n] is None:
                self.problem("record %d neither in a tree nor free" % n)
        self.subs = subs

    def order(self, h, a, b):
        """Order of two (key, data) items; None when it cannot be told (tables missing)."""
        try:
            r = comp_keys(h, a[0], b[0], PONTOS | OWN_DREF, self.tabs)
        except KeyError:
            return None
        if r != 0 or h.status & EGYEDI:
            return r
        n = min(len(a[1]), len(b[1]), 8)
        return dref_cmp(a[1], b[1], n)

    def tree(self, h, subs):
        if h.root == 0:
            if h.noofrefs != 0:
                self.problem("index %d empty with noofrefs %d" % (h.azon, h.noofrefs))
            return
        self.leaf = None
        refs = self.walk(h, h.root, 1, None, None, subs)
        if subs is None and refs != h.noofrefs:
            self.problem("index %d noofrefs %d, drefs %d" % (h.azon, h.noofrefs, refs))

    def walk(self, h, n, depth, lo, hi, subs):
        where = "index %d page %d" % (h.azon, n)
        if depth > 64:
            self.problem(where + ": too deep")
            return 0
        if n < 1 or n > self.numrec:
            self.problem(where + ": out of range")
            return 0
        if self.owner[n] is not None:
            self.problem(where + ": reached twice (also %s)" % self.owner[n])
            return 0
        self.owner[n] = h.azon
        rec = self.record(n)
        if rec[0] != 0xFF:
            self.problem(where + ": tag 0x%02x" % rec[0])
            return 0
        r = parse_items(h, rec[1:], self.p, self.path + ": " + where)
        if r is None:
            return 0
        back, items = r
        if not items and not (depth == 1 and back == 0):
            self.problem(where + ": no items")
        leaf = back == 0
        refs = 0
        for i, (child, key, data) in enumerate(items):
            if (child == 0) != leaf:
                self.problem(where + ": leaf and inner items mixed")
            if h.status & POSTING and len(data) >= 4 and data[3] == 0xFF:
                cnt = rpt(data)
                refs += cnt
                self.lists.setdefault(h.azon, {})[struct.unpack("<i", data[4:8])[0]] = cnt
            else:
                refs += 1
            if subs is not None:
                sub = Header(data)
                kid = struct.unpack("<h", key[:2])[0]
                if kid != sub.azon:
                    self.problem(where + ": item key %d, header id %d" % (kid, sub.azon))
                zero, klen = struct.unpack("<ii", data[25:33])
                if zero != 0 or klen != sub.keylen or any(data[33:40]):
                    self.problem(where + ": super item %d bytes 25-39 wrong" % sub.azon)
                subs.append(sub)
            kd = (key, data)
            if i > 0:
                o = self.order(h, items[i - 1][1:], kd)
                if o is not None and o >= 0:
                    self.problem(where + ": items %d and %d out of order" % (i - 1, i))
            if lo is not None:
                o = self.order(h, lo, kd)
                if o is not None and o >= 0:
                    self.problem(where + ": item %d below its range" % i)
            if hi is not None:
                o = self.order(h, kd, hi)
                if o is not None and o >= 0:
                    self.problem(where + ": item %d above its range" % i)
        if leaf:
            if self.leaf is None:
                self.leaf = depth
            elif self.leaf != depth:
                self.problem(where + ": leaf at depth %d, others at %d" % (depth, self.leaf))
            return refs
        kids = [back] + [c for (c, _, _) in items]
        for c, child in enumerate(kids):
            l = (items[c - 1][1], items[c - 1][2]) if c > 0 else lo
            u = (items[c][1], items[c][2]) if c < len(items) else hi
            refs += self.walk(h, child, depth + 1, l, u, subs)
        return refs

    def entries(self, h):
        """Every (key, data) of an index in tree order."""
        out = []

        def rec(n):
            r = parse_items(h, self.record(n)[1:], [], "")
            if r is None:
                return
            back, items = r
            if back:
                rec(back)
            for (c, k, d) in items:
                out.append((k, d))
                if c:
                    rec(c)
        if h.root:
            rec(h.root)
        return out


def check_new(path, d, problems):
    kind = QTH_KIND if path.endswith(".qth") else NDX_KIND
    want = bytearray(HEAD)
    want[:len(kind)] = kind
    want[125:128] = b"\x00\x1a\x00"
    want[163:180] = struct.pack("<IIIHhB", NOREC, 0, 0, RECL, -1, 0)
    if len(d) != HEAD:
        problems.append("%s: a new file is %d bytes, not 1024" % (path, len(d)))
        return
    sh = Header(d[263:288])
    want[263:288] = struct.pack("<hBHHHhhH3sIhB", sh.azon, EGYEDI, INT_FLD, 0x0A28, 0, 0, -1, 0,
                                b"\0\0\0", 0, sh.dset, 0)
    if not 1024 <= sh.azon <= 1151:
        problems.append("%s: super id %d" % (path, sh.azon))
    if bytes(want) != d:
        diff = next(i for i in range(HEAD) if want[i] != d[i])
        problems.append("%s: byte %d is 0x%02x, a new file has 0x%02x" % (path, diff, d[diff], want[diff]))


def post_name(path):
    slash, dot = path.rfind("/"), path.rfind(".")
    if dot < 0 or dot < slash:
        return None
    return path[:dot + 1] + "pos"


def kind_of(path):
    if path.endswith(".qth"):
        return "qth"
    if path.endswith(".pos"):
        return "pos"
    return "set"


def check_postings(main, pos, problems):
    """Every list of a main index against its posting index."""
    heads = {h.azon: h for h in getattr(pos, "subs", [])}
    for h in getattr(main, "subs", []):
        if not h.status & POSTING:
            continue
        ph = heads.get(h.azon + 512)
        if ph is None:
            problems.append("%s: index %d has no posting index" % (main.path, h.azon))
            continue
        want = main.lists.get(h.azon, {})
        got = {}
        prev = None
        for (k, d) in pos.entries(ph):
            num = struct.unpack("<i", k[:4])[0]
            got[num] = got.get(num, 0) + 1
            if prev is not None and prev[0] == num and dref_cmp(prev[1], d, 6) >= 0:
                problems.append("%s: list %d of index %d not in dref order" % (pos.path, num, h.azon))
            prev = (num, d)
        for num, cnt in want.items():
            if got.get(num, 0) != cnt:
                problems.append("%s: index %d list %d holds %d, its reference says %d" %
                                (pos.path, h.azon, num, got.get(num, 0), cnt))
        for num in got:
            if num not in want:
                problems.append("%s: index %d list %d has no key" % (pos.path, h.azon, num))


# ---- Notation (as the engine's tool writes keys) -------------------------------------------

def text_in(s):
    out = bytearray()
    b = s.encode("latin-1", "surrogateescape") if isinstance(s, str) else s
    i = 0
    while i < len(b):
        if b[i] == 0x5C:
            if b[i + 1:i + 2] == b"\\":
                out.append(0x5C)
                i += 2
                continue
            if b[i + 1:i + 2] == b"x":
                out.append(int(b[i + 2:i + 4], 16))
                i += 4
                continue
            raise ValueError("bad escape")
        out.append(b[i])
        i += 1
    return bytes(out)


def key_in(kt, s):
    if kt == CSTR_FLD:
        return text_in(s) + b"\0"
    if kt == DREF_FLD:
        df, rec, uniq = (int(x) for x in s.split(b":"))
        return struct.pack("<I", rec | df << 24) + struct.pack("<H", uniq)
    size = type_size(kt)
    v = int(s) & 0xFFFFFFFF
    return struct.pack("<I", v)[:size]


def compare_mode(args, tabs):
    kt = int(args.get("--ktype"), 0)
    ctbl = int(args.get("--ctbl", "-1"))
    mode = int(args.get("--mode", "32"), 0)
    h = Header(struct.pack("<hBHHHhhH3sIhB", 0, 0, kt, DREF_FLD, 0, 0, ctbl, 0, b"\0\0\0", 0, 0, 0))
    src = args["files"][0] if args["files"] and args["files"][0] != "-" else None
    data = open(src, "rb").read() if src else sys.stdin.buffer.read()
    out = []
    for line in data.split(b"\n"):
        if line.endswith(b"\r"):
            line = line[:-1]
        if not line:
            continue
        a, b = line.split(b"\t")
        out.append(str(comp_keys(h, key_in(kt, a), key_in(kt, b), mode, tabs)))
    sys.stdout.write("".join(x + "\n" for x in out))
    return 0


def main(argv):
    args = {"files": [], "tables": [], "--new": False, "--compare": False}
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in ("--new", "--compare"):
            args[a] = True
        elif a == "--table":
            i += 1
            args["tables"].append(argv[i])
        elif a in ("--keres", "--ktype", "--ctbl", "--mode"):
            i += 1
            args[a] = argv[i]
        elif a.startswith("--"):
            sys.stderr.write("ndxcheck.py: unknown option %s\n" % a)
            return 64
        else:
            args["files"].append(a)
        i += 1
    tabs = Tables()
    for spec in args["tables"]:
        n, f = spec.split("=", 1)
        raw = open(f, "rb").read()
        if len(raw) != 1024:
            sys.stderr.write("ndxcheck.py: a table file holds 1024 bytes\n")
            return 64
        tabs.t[int(n)] = struct.unpack("<512H", raw)
    if "--keres" in args:
        tabs.keres = int(args["--keres"])
    if args["--compare"]:
        return compare_mode(args, tabs)
    if not args["files"]:
        sys.stderr.write(__doc__)
        return 64
    problems = []
    for path in args["files"]:
        paths = [path]
        if kind_of(path) == "set":
            pn = post_name(path)
            if pn is None:
                problems.append("%s: no extension, no posting file" % path)
            else:
                paths.append(pn)
        sets = []
        for p in paths:
            try:
                d = open(p, "rb").read()
            except OSError as e:
                problems.append("%s: %s" % (p, e))
                continue
            if args["--new"]:
                check_new(p, d, problems)
            s = SetFile(p, d, tabs, kind_of(p), problems)
            s.check()
            sets.append(s)
        if len(sets) == 2:
            check_postings(sets[0], sets[1], problems)
    for p in problems:
        sys.stderr.write(p + "\n")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
