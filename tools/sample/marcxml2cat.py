#!/usr/bin/env python3
"""Converts a MARCXML collection into a catalogue file of the sample-database maker.

Usage: marcxml2cat.py COLLECTION.xml[.gz] > catalogue.txt

The catalogue starts with three records typed by hand (a person, a book by that person, a copy
of the book), then, per MARCXML record: one SZEMELY record per name of 100/700 not met before,
one DOK record, one PELDANY record. Texts are composed (NFC); a character the system's own
character set lacks is replaced by its base letter, or dropped when it has none; each such
replacement is listed on standard error. Standard library only.

The DOK record carries what the sample description has fields for: title, subtitle and
statement of responsibility (245 $a $b $c), edition (250), imprint and date (260), ISBNs (020),
extent, illustrations and size (300 $a $b $c), series (440/490 $a), notes (500; 504 and 505
with the prefixes "Bibliográfia: " and "Tartalma: " by which the export tells them apart), the
authors (100/700), the personal-name subjects (600) whose person is already in the catalogue,
the document type (leader/06) and the LC control number.  Not carried: topical and other
subjects (650, 610, 651: the sample description has no subject data file), subject persons met
nowhere before (a new person record would renumber every later record), relator codes (700 $4)
and name-title entries (700 $t).
"""
import gzip
import os
import re
import sys
import unicodedata
import xml.etree.ElementTree as ET

NS = '{http://www.loc.gov/MARC21/slim}'
HERE = os.path.dirname(os.path.abspath(__file__))
OWNSET = os.path.join(HERE, '..', '..', 'qvcore', 'owncharset.tsv')

DOKTIPUS = {'a': 'nyomtatott', 'c': 'nyomtatott', 't': 'kézirat', 'd': 'kézirat',
            'e': 'térkép', 'f': 'térkép', 'i': 'hangfelvétel', 'j': 'hangfelvétel',
            'g': 'videó', 'm': 'elektronikus'}

HEADER = """\
# Sample catalogue of the sample database.
# Source: the MARCXML sample collection examples/marcxml/collection-opera-43.xml.gz of Debian's
# package idzebra-2.0-examples: 43 records of the Library of Congress catalogue, a work of the
# United States government, in the public domain.
# Made by tools/sample/marcxml2cat.py; the first three records are typed by hand.
"""

SEEDS = """\
@SZEMELY f1
NEV Petőfi#Sándor
EVEK 1823-1849

@DOK a2
CIM János vitéz
EVSZAM[new] 1845
SZERZOK[new] @f1
DOKTIPUS nyomtatott

@PELDANY p3
LELTARI LT-000001
DOKUMENTUM @a2
GYUJTEMENY általános
ALLAPOT szabad
"""


def own_set_chars():
    chars = set()
    with open(OWNSET, encoding='utf-8') as f:
        for line in f:
            if line.startswith('#'):
                continue
            cols = line.rstrip('\n').split('\t')
            if len(cols) > 1 and cols[1].startswith('U+'):
                chars.add(chr(int(cols[1][2:], 16)))
    return chars


class Cleaner:
    def __init__(self):
        self.own = own_set_chars()
        self.replaced = {}

    def __call__(self, text):
        text = unicodedata.normalize('NFC', text)
        out = []
        for ch in text:
            if ch in self.own:
                out.append(ch)
                continue
            base = ''.join(c for c in unicodedata.normalize('NFD', ch)
                           if not unicodedata.combining(c) and c in self.own)
            self.replaced[ch] = base
            out.append(base)
        return ' '.join(''.join(out).split())


def strip_isbd(s):
    """Drops the closing ISBD punctuation of a subfield."""
    s = s.strip()
    while s and s[-1] in '/:;,=.':
        s = s[:-1].rstrip()
    return s


def subfields(rec, tag, code):
    vals = []
    for df in rec.findall(NS + 'datafield'):
        if df.get('tag') == tag:
            for sf in df.findall(NS + 'subfield'):
                if sf.get('code') == code and sf.text:
                    vals.append(sf.text)
    return vals


def fields(rec, tag):
    return [df for df in rec.findall(NS + 'datafield') if df.get('tag') == tag]


def sub(df, code):
    for sf in df.findall(NS + 'subfield'):
        if sf.get('code') == code and sf.text:
            return sf.text
    return None


def person_name(a):
    a = strip_isbd(a)
    if ', ' in a:
        family, given = a.split(', ', 1)
        return family + '#' + given
    return a


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    path = argv[0]
    opener = gzip.open if path.endswith('.gz') else open
    with opener(path, 'rb') as f:
        root = ET.parse(f).getroot()
    clean = Cleaner()
    out = [HEADER, SEEDS]
    persons = {}
    copy_no = 1
    for n, rec in enumerate(root.findall(NS + 'record'), 1):
        leader = rec.findtext(NS + 'leader') or ''
        authors = []
        for tag in ('100', '700'):
            for df in fields(rec, tag):
                a = sub(df, 'a')
                if not a:
                    continue
                name = clean(person_name(a))
                if not name:
                    continue
                if name not in persons:
                    label = 'sz%d' % (len(persons) + 1)
                    persons[name] = label
                    lines = ['@SZEMELY ' + label, 'NEV ' + name]
                    d = sub(df, 'd')
                    if d and clean(strip_isbd(d)):
                        lines.append('EVEK ' + clean(strip_isbd(d)))
                    out.append('\n'.join(lines) + '\n')
                if persons[name] not in authors:
                    authors.append(persons[name])
        label = 'dok%d' % n
        lines = ['@DOK ' + label]
        title = fields(rec, '245')
        cim = clean(strip_isbd(sub(title[0], 'a') or '')) if title else ''
        lines.append('CIM ' + (cim or '[cím nélkül]'))
        if title:
            for code, name in (('b', 'ALCIM'), ('c', 'FELELOS')):
                v = sub(title[0], code)
                if v and clean(strip_isbd(v)):
                    lines.append('%s[new] %s' % (name, clean(strip_isbd(v))))
        for v in subfields(rec, '250', 'a')[:1]:
            if clean(strip_isbd(v)):
                lines.append('KIADAS ' + clean(strip_isbd(v)))
        for df in fields(rec, '260')[:1]:
            hely, kiado, ev = sub(df, 'a'), sub(df, 'b'), sub(df, 'c')
            hely = clean(strip_isbd(hely)) if hely else ''
            kiado = clean(strip_isbd(kiado)) if kiado else ''
            if hely:
                lines.append('IMPRESSZUM[new].HELY ' + hely)
                if kiado:
                    lines.append('IMPRESSZUM[last].KIADO ' + kiado)
            elif kiado:
                lines.append('IMPRESSZUM[new].KIADO ' + kiado)
            if ev and clean(strip_isbd(ev)):
                lines.append('EVSZAM[new] ' + clean(strip_isbd(ev)))
        for v in subfields(rec, '020', 'a'):
            m = re.match(r'\s*([0-9Xx-]{9,})', v)
            if m:
                lines.append('ISBN[new] ' + m.group(1))
        for v in subfields(rec, '300', 'a'):
            if clean(strip_isbd(v)):
                lines.append('TERJEDELEM[new] ' + clean(strip_isbd(v)))
        for df in fields(rec, '300')[:1]:
            for code, name in (('b', 'ILLUSZTR'), ('c', 'MERET')):
                v = sub(df, code)
                if v and clean(strip_isbd(v)):
                    lines.append('%s %s' % (name, clean(strip_isbd(v))))
        for tag in ('440', '490'):
            for v in subfields(rec, tag, 'a'):
                if clean(strip_isbd(v)):
                    lines.append('SOROZAT[new] ' + clean(strip_isbd(v)))
        for tag, prefix in (('500', ''), ('504', 'Bibliográfia: '), ('505', 'Tartalma: ')):
            for v in subfields(rec, tag, 'a'):
                if clean(v.strip()):
                    lines.append('MEGJEGYZESEK[new] ' + prefix + clean(v.strip()))
        for a in authors:
            lines.append('SZERZOK[new] @' + a)
        for df in fields(rec, '600'):
            a = sub(df, 'a')
            name = clean(person_name(a)) if a else ''
            if name in persons:
                lines.append('TARGYSZOK[new] @' + persons[name])
        typ = DOKTIPUS.get(leader[6:7])
        if typ:
            lines.append('DOKTIPUS ' + typ)
        c001 = (rec.findtext(NS + 'controlfield[@tag="001"]') or '').strip()
        if c001:
            lines.append('KULSOAZON[new] LC ' + clean(c001))
        out.append('\n'.join(lines) + '\n')
        copy_no += 1
        out.append('@PELDANY p%s\nLELTARI LT-%06d\nDOKUMENTUM @%s\nGYUJTEMENY általános\n'
                   'ALLAPOT szabad\n' % (label, copy_no, label))
    sys.stdout.write('\n'.join(out))
    for ch, base in sorted(clean.replaced.items()):
        print('replaced U+%04X %s by %r' % (ord(ch), unicodedata.name(ch, '?'), base),
              file=sys.stderr)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
