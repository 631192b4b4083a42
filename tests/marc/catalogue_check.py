#!/usr/bin/env python3
"""Checks the export of the whole sample catalogue against its Library of Congress source records.

Usage: catalogue_check.py SOURCE.xml[.gz] DIR

DIR holds out_utf8.mrc, out_iso2.mrc, out_852.mrc and out_cwi.mrc: the sample database (loaded
from tools/sample/catalogue.txt, which tools/sample/marcxml2cat.py made from SOURCE) exported as
HUNMARC in each code page.  Outside readers only:
- every file: no NUL byte; yaz-marcdump reads every record (from the file's code page to UTF-8,
  as MARCXML) without a complaint; Perl's MARC::Record reads the same number of records without
  a warning;
- the UTF-8 file: leader/09 "a" in every record; against each source record (in catalogue
  order, after the hand-typed first document): the title (245 $a), the material (245 $h from the
  source's leader/06), every personal name of 100/700 (family name and comma in $a, forenames in
  $j, no "#" anywhere), the dates (260 $c), the ISBNs (020 $a), the personal-name subjects
  whose person the catalogue has (600 $a and $j), the series (440 $a), the contents and
  bibliography notes (505, 504, with the prefix the catalogue gives them), 300 $b and $c;
- ISO-8859-2 and 852: the same records, fields and subfields as UTF-8, every character equal or
  the base letter of the UTF-8 one (never another accented letter, never left out when it has a
  base letter).
The source texts are cleaned as marcxml2cat.py cleans them (independently written here).  Prints
the differences and exits 1 when there are any; prints "N records" otherwise.
"""
import gzip
import os
import re
import subprocess
import sys
import unicodedata
import xml.etree.ElementTree as ET

NS = '{http://www.loc.gov/MARC21/slim}'
HERE = os.path.dirname(os.path.abspath(__file__))
OWNSET = os.path.join(HERE, '..', '..', 'qvcore', 'owncharset.tsv')

# The MARC 21 type of record (leader/06) -> the Hungarian material designation of 245 $h.
MATERIAL = {'a': 'nyomtatott szöveg', 'c': 'nyomtatott szöveg', 't': 'kézirat', 'd': 'kézirat',
            'e': 'térkép', 'f': 'térkép', 'i': 'hangfelvétel', 'j': 'hangfelvétel',
            'g': 'videofelvétel', 'm': 'elektronikus dokumentum'}
PAGES = (('utf8', 'utf-8'), ('iso2', 'iso-8859-2'), ('852', 'cp852'), ('cwi', 'CWI'))

problems = []


def fail(msg):
    problems.append(msg)


def own_chars():
    chars = set()
    with open(OWNSET, encoding='utf-8') as f:
        for line in f:
            cols = line.rstrip('\n').split('\t')
            if not line.startswith('#') and len(cols) > 1 and cols[1].startswith('U+'):
                u = int(cols[1][2:], 16)
                if u >= 0x20 and not 0xE000 <= u <= 0xF8FF:
                    chars.add(chr(u))
    return chars


OWN = own_chars()


def clean(text):
    out = []
    for ch in unicodedata.normalize('NFC', text or ''):
        if ch in OWN:
            out.append(ch)
        else:
            out.append(''.join(c for c in unicodedata.normalize('NFD', ch)
                               if not unicodedata.combining(c) and c in OWN))
    return ' '.join(''.join(out).split())


def strip_isbd(s):
    s = (s or '').strip()
    while s and s[-1] in '/:;,=.':
        s = s[:-1].rstrip()
    return s


def base_letter(ch):
    """The plain Latin letter that ch is an accented or stroked form of, or None."""
    b = unicodedata.normalize('NFD', ch)[0]
    if b != ch and b.isascii() and b.isalpha():
        return b
    m = re.match(r'LATIN (SMALL|CAPITAL) LETTER ([A-Z]) WITH ', unicodedata.name(ch, ''))
    if m:
        return m.group(2) if m.group(1) == 'CAPITAL' else m.group(2).lower()
    return None


def sub(df, code):
    for sf in df.findall(NS + 'subfield'):
        if sf.get('code') == code and sf.text:
            return sf.text
    return None


def subs(df, code):
    return [sf.text or '' for sf in df.findall(NS + 'subfield') if sf.get('code') == code]


def fields(rec, tag):
    return [df for df in rec.findall(NS + 'datafield') if df.get('tag') == tag]


def read_export(path, charset):
    """The records of one export as MARCXML elements, read by yaz-marcdump."""
    data = open(path, 'rb').read()
    if b'\0' in data:
        fail('%s: %d NUL bytes' % (os.path.basename(path), data.count(b'\0')))
    r = subprocess.run(['yaz-marcdump', '-i', 'marc', '-o', 'marcxml', '-f', charset, '-t', 'utf-8',
                        path], capture_output=True)
    if r.returncode != 0 or r.stderr:
        fail('%s: yaz-marcdump: %d %r' % (path, r.returncode, r.stderr[:300]))
    root = ET.fromstring(r.stdout)
    recs = root.findall(NS + 'record')
    perl = subprocess.run(
        ['perl', '-MMARC::Batch', '-e',
         '$b=MARC::Batch->new("USMARC",$ARGV[0]); $b->warnings_on(); $b->strict_off(); $n=0;'
         ' while(my $r=$b->next){$n++; print "W @{[$r->warnings]}\\n" if $r->warnings;}'
         ' print "N $n\\n"', path], capture_output=True, text=True, errors='replace')
    if perl.stdout != 'N %d\n' % len(recs) or perl.returncode != 0:
        fail('%s: MARC::Record: %r %r (yaz read %d)' % (path, perl.stdout[:300], perl.stderr[:300],
                                                          len(recs)))
    return recs


def layout(rec):
    """(tag, indicators, [(code, text)]) of every data field, in order."""
    out = []
    for df in rec.findall(NS + 'datafield'):
        out.append((df.get('tag'), (df.get('ind1') or ' ') + (df.get('ind2') or ' '),
                    [(sf.get('code'), sf.text or '') for sf in df.findall(NS + 'subfield')]))
    return out


def check_fallback(page, n, utf, other):
    """Each character of other equals the UTF-8 one or is its base letter."""
    lu, lo = layout(utf), layout(other)
    if [(t, i, [c for c, _ in s]) for t, i, s in lu] != [(t, i, [c for c, _ in s]) for t, i, s in lo]:
        fail('%s record %d: other fields or subfields than in UTF-8' % (page, n))
        return
    for (tag, _, su), (_, _, so) in zip(lu, lo):
        for (code, tu), (_, to) in zip(su, so):
            if tu == to:
                continue
            ok = len(tu) == len(to)
            if ok:
                for a, b in zip(tu, to):
                    if a != b and base_letter(a) != b:
                        ok = False
            if not ok:
                fail('%s record %d %s $%s: %r for %r' % (page, n, tag, code, to, tu))


def main(argv):
    src, d = argv
    opener = gzip.open if src.endswith('.gz') else open
    with opener(src, 'rb') as f:
        source = ET.parse(f).getroot().findall(NS + 'record')
    recs = {}
    for page, charset in PAGES:
        recs[page] = read_export(os.path.join(d, 'out_%s.mrc' % page), charset)
        if len(recs[page]) != len(recs['utf8']):
            fail('%s: %d records, UTF-8 has %d' % (page, len(recs[page]), len(recs['utf8'])))
    utf = recs['utf8']
    for n, r in enumerate(utf):
        if (r.findtext(NS + 'leader') or '')[9:10] != 'a':
            fail('utf8 record %d: leader/09 is not "a"' % n)
        for df in r.findall(NS + 'datafield'):
            for sf in df.findall(NS + 'subfield'):
                if '#' in (sf.text or ''):
                    fail('utf8 record %d %s $%s: %r' % (n, df.get('tag'), sf.get('code'), sf.text))
    for page in ('iso2', '852'):
        for n, (u, o) in enumerate(zip(utf, recs[page])):
            check_fallback(page, n, u, o)

    # The documents in catalogue order: the hand-typed one first, then one per source record.
    docs = [r for r in utf if fields(r, '245')]
    if len(docs) != len(source) + 1:
        fail('%d documents exported, %d source records + 1 expected' % (len(docs), len(source)))
    known = set()
    for n, (s, e) in enumerate(zip(source, docs[1:]), 1):
        where = 'source record %d (%s)' % (n, (s.findtext(NS + 'controlfield[@tag="001"]') or '').strip())

        def want(a, b, what):
            if a != b:
                fail('%s %s: exported %r, source %r' % (where, what, a, b))

        st = fields(s, '245')[0]
        et = fields(e, '245')[0]
        want(strip_isbd(sub(et, 'a')), clean(strip_isbd(sub(st, 'a'))) or '[cím nélkül]', '245 $a')
        want(sub(et, 'h'), MATERIAL.get((s.findtext(NS + 'leader') or '')[6:7]), '245 $h')
        names = []
        for df in fields(e, '100') + fields(e, '700'):
            names.append((sub(df, 'a'), sub(df, 'j')))
        for df in fields(s, '100') + fields(s, '700'):
            a = clean(strip_isbd(sub(df, 'a')))
            fam, sep, fore = a.partition(', ')
            w = (fam + ',', fore) if sep else (a, None)
            if a and w not in names:
                fail('%s: name %r not exported as %r (exported %r)' % (where, a, w, names))
        dates = [clean(strip_isbd(sub(df, 'c'))) for df in fields(s, '260')[:1] if sub(df, 'c')]
        got = [strip_isbd(c) for df in fields(e, '260') for c in subs(df, 'c')]
        want(got, [x for x in dates if x], '260 $c')
        isbns = []
        for v in (v for df in fields(s, '020') for v in subs(df, 'a')):
            m = re.match(r'\s*([0-9Xx-]{9,})', v)
            if m:
                isbns.append(m.group(1).replace('-', ''))
        got = [v.split(' ')[0].replace('-', '') for df in fields(e, '020') for v in subs(df, 'a')]
        want(got, isbns, '020 $a')
        for df in fields(s, '100') + fields(s, '700'):
            known.add(clean(strip_isbd(sub(df, 'a'))))
        subj = []  # the catalogue carries the subject persons that it has records of
        for df in fields(s, '600'):
            a = clean(strip_isbd(sub(df, 'a')))
            fam, sep, fore = a.partition(', ')
            if a in known:
                subj.append((fam + ',', fore) if sep else (a, None))
        want([(sub(df, 'a'), sub(df, 'j')) for df in fields(e, '600')], subj, '600')
        series = [clean(strip_isbd(sub(df, 'a'))) for t in ('440', '490') for df in fields(s, t)
                  if sub(df, 'a')]
        want([strip_isbd(sub(df, 'a')) for df in fields(e, '440')], series, '440 $a')
        for tag, prefix in (('504', 'Bibliográfia: '), ('505', 'Tartalma: ')):
            notes = [prefix + clean(v) for df in fields(s, tag) for v in subs(df, 'a') if clean(v)]
            want([v for df in fields(e, tag) for v in subs(df, 'a')], notes, tag + ' $a')
        for code in ('b', 'c'):
            v = [clean(strip_isbd(x)) for df in fields(s, '300')[:1] for x in subs(df, code)]
            want([strip_isbd(x) for df in fields(e, '300') for x in subs(df, code)], v, '300 $' + code)
    for p in problems:
        print(p)
    if problems:
        return 1
    print('%d records' % len(utf))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
