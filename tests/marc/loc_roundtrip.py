#!/usr/bin/env python3
"""Round trip of MARCXML records through marcexport's writer, read back by yaz-marcdump.

Usage: loc_roundtrip.py MARCEXPORT WORKDIR COLLECTION.xml[.gz] ...

Each record becomes a record of marcexport's text form (texts composed, a character that the own
character set lacks replaced by its base letter or dropped, runs of white space made one blank);
the file is written with --charset utf8; yaz-marcdump turns the ISO 2709 output into MARCXML,
which must hold the same leader flags, tags, indicators, subfield codes and texts.  Prints the
differences and exits 1 when there are any; prints "N records" otherwise.
"""
import gzip
import os
import subprocess
import sys
import unicodedata
import xml.etree.ElementTree as ET

NS = '{http://www.loc.gov/MARC21/slim}'
HERE = os.path.dirname(os.path.abspath(__file__))
OWNSET = os.path.join(HERE, '..', '..', 'qvcore', 'owncharset.tsv')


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


def records(path):
    opener = gzip.open if path.endswith('.gz') else open
    with opener(path, 'rb') as f:
        root = ET.parse(f).getroot()
    for rec in root.iter(NS + 'record'):
        yield rec


def model(rec, cleaned):
    """(tag, indicators or data, [(code, text)]) per field, in ascending tag order (stable)."""
    fields = []
    for el in rec:
        if el.tag == NS + 'controlfield':
            fields.append((el.get('tag'), el.text or '', []))  # control data: ASCII, as is
        elif el.tag == NS + 'datafield':
            ind = (el.get('ind1') or ' ') + (el.get('ind2') or ' ')
            subs = [(sf.get('code'), clean(sf.text) if cleaned else (sf.text or ''))
                    for sf in el.findall(NS + 'subfield')]
            fields.append((el.get('tag'), ind, subs))
    fields.sort(key=lambda f: f[0])
    return fields


def main(argv):
    tool, work, paths = argv[0], argv[1], argv[2:]
    lines, want = [], []
    for p in paths:
        for rec in records(p):
            m = model(rec, True)
            ldr = rec.findtext(NS + 'leader') or '00000nam  2200000   4500'
            ldr = ldr[:9] + 'a' + ldr[10:]
            if lines:
                lines.append('')
            lines.append('LDR ' + ldr)
            for tag, text, subs in m:
                if tag < '010':
                    lines.append('%s %s' % (tag, text))
                else:
                    lines.append('%s %s%s' % (tag, text.replace(' ', '_'), ''.join(
                        '$' + c + t.replace('$', '$$') for c, t in subs)))
            want.append(m)
    src = os.path.join(work, 'loc.txt')
    iso = os.path.join(work, 'loc.mrc')
    with open(src, 'w', encoding='utf-8') as f:
        f.write('\n'.join(lines) + '\n')
    r = subprocess.run([tool, 'write', '--charset', 'utf8', src, iso], capture_output=True, text=True)
    if r.returncode != 0:
        print('marcexport: exit %d %s' % (r.returncode, r.stderr))
        return 1
    r = subprocess.run(['yaz-marcdump', '-f', 'utf8', '-t', 'utf8', '-o', 'marcxml', iso],
                       capture_output=True)
    if r.returncode != 0 or r.stderr:
        print('yaz-marcdump: %d %r' % (r.returncode, r.stderr[:400]))
        return 1
    root = ET.fromstring(r.stdout)
    got = [model(rec, False) for rec in root.iter(NS + 'record')]
    bad = 0
    if len(got) != len(want):
        print('%d records read, %d written' % (len(got), len(want)))
        return 1
    for n, (g, w) in enumerate(zip(got, want), 1):
        if g != w:
            bad += 1
            for a, b in zip(g, w):
                if a != b:
                    print('record %d: got %r, wrote %r' % (n, a, b))
                    break
    if bad:
        return 1
    print('%d records' % len(got))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
