#!/usr/bin/env python3
"""Independent checker of journal files (".qnf"), written from the format description.

Usage: check_qnf.py [--closed] [--items [--short]] FILE...

Checks every file and prints nothing when it is sound; prints one line per finding to standard
error and exits 1 otherwise. --closed: the journal must be closed (no END_MARK, no growth).
--items: prints one line per item on standard output:
    ITEM <ItemType> <RecNo>.<Dfile>.<Uniq> <sender> <hex of the data>   (a full item)
    SHORT <ItemType>      (with --short: a short item, the type alone)

Format (little-endian):
  record = term(RecType u16, RecSize u16), body (RecSize bytes), the same term again
  types: CREATE 0xBA55, OPEN 0xBA56, ITEM 0xBA57, CLOSE 0xBA58, END_MARK 0xBA59
  CREATE body (54): JournVersion u16 (2), DbId, JournId, PrevJournId, NextJournId, DbAge (8 bytes
      each: Date i32, Time i32), PrevJournNo, JournNo, NextJournNo (i32)
  OPEN body (10): DbAge (8), DBFlushMode i16
  ITEM body (17 + n): ItemType u16, Time i32, RecCount i32, SenderNo u8, Dref (6), data;
      a short item has a body of 2 bytes (ItemType only) and does not count
  CLOSE body (20): DbAge (8), CloseDate (8), RecCount i32
  END_MARK: the term {0xBA59, 0} twice, after the last record of a journal open for writing,
      followed only by zero bytes (the file's growth)
Rules: records follow each other from offset 0; the first record is CREATE and no other is;
then periods OPEN, ITEM..., CLOSE; item RecCounts run 1, 2, ... within a period and the CLOSE
carries the last; each CLOSE's age equals its OPEN's age; an OPEN's age is not older than the
age of the record before its period (CLOSE, or CREATE).
"""
import struct
import sys

CREATE, OPEN, ITEM, CLOSE, END = 0xBA55, 0xBA56, 0xBA57, 0xBA58, 0xBA59


def tid(b, off):
    return struct.unpack_from('<ii', b, off)


def check(path, closed, items):
    errs = []
    with open(path, 'rb') as f:
        b = f.read()
    pos = 0
    n = len(b)
    state = 'start'      # start, between, inperiod
    last_age = None      # age of CREATE or of the last CLOSE
    open_age = None
    count = 0
    ended_open = False
    while pos < n:
        if pos + 4 > n:
            errs.append('%d: cut term' % pos)
            break
        rtype, rsize = struct.unpack_from('<HH', b, pos)
        if rtype == END and rsize == 0:
            if pos + 8 > n or struct.unpack_from('<HH', b, pos + 4) != (END, 0):
                errs.append('%d: bad END_MARK' % pos)
                break
            if any(b[pos + 8:]):
                errs.append('%d: bytes after the END_MARK are not zero' % pos)
            if closed:
                errs.append('%d: END_MARK in a closed journal' % pos)
            ended_open = True
            break
        if rtype < CREATE or rtype > END:
            errs.append('%d: type %#x' % (pos, rtype))
            break
        end = pos + 4 + rsize
        if end + 4 > n:
            errs.append('%d: record runs past the end' % pos)
            break
        if struct.unpack_from('<HH', b, end) != (rtype, rsize):
            errs.append('%d: closing term differs' % pos)
            break
        body = b[pos + 4:end]
        if state == 'start':
            if rtype != CREATE:
                errs.append('%d: first record is not CREATE' % pos)
                break
            if rsize != 54:
                errs.append('%d: CREATE size %d' % (pos, rsize))
                break
            if struct.unpack_from('<H', body, 0)[0] != 2:
                errs.append('%d: journal version' % pos)
            last_age = tid(body, 34)
            state = 'between'
        elif rtype == CREATE:
            errs.append('%d: second CREATE' % pos)
        elif rtype == OPEN:
            if state != 'between':
                errs.append('%d: OPEN inside a period' % pos)
            if rsize != 10:
                errs.append('%d: OPEN size %d' % (pos, rsize))
            else:
                open_age = tid(body, 0)
                if last_age is not None and open_age < last_age:
                    errs.append('%d: OPEN age older than the period before' % pos)
            state = 'inperiod'
            count = 0
        elif rtype == ITEM:
            if state != 'inperiod':
                errs.append('%d: ITEM outside a period' % pos)
            if rsize == 2:
                if items == 'short':
                    print('SHORT %d' % struct.unpack_from('<H', body, 0)[0])
            elif rsize < 17:
                errs.append('%d: ITEM size %d' % (pos, rsize))
            else:
                itype, _t, rc, sender = struct.unpack_from('<HiiB', body, 0)
                recid, uniq = struct.unpack_from('<IH', body, 11)
                if rc != count + 1:
                    errs.append('%d: RecCount %d after %d' % (pos, rc, count))
                count = rc
                if items:
                    print('ITEM %d %d.%d.%d %d %s' % (itype, recid & 0xFFFFFF, recid >> 24, uniq,
                                                       sender, body[17:].hex()))
        elif rtype == CLOSE:
            if state != 'inperiod':
                errs.append('%d: CLOSE outside a period' % pos)
            if rsize != 20:
                errs.append('%d: CLOSE size %d' % (pos, rsize))
            else:
                age = tid(body, 0)
                rc = struct.unpack_from('<i', body, 16)[0]
                if open_age is not None and age != open_age:
                    errs.append('%d: CLOSE age differs from its OPEN' % pos)
                if rc != count:
                    errs.append('%d: CLOSE RecCount %d, items %d' % (pos, rc, count))
                last_age = age
            state = 'between'
        pos = end + 4
    if state == 'start' and not errs:
        errs.append('no CREATE record')
    if not ended_open and not errs and state == 'inperiod':
        errs.append('ends inside a period without END_MARK')
    return ['%s: %s' % (path, e) for e in errs]


def main(argv):
    closed = '--closed' in argv
    items = ('short' if '--short' in argv else True) if '--items' in argv else False
    files = [a for a in argv if not a.startswith('--')]
    if not files:
        print(__doc__, file=sys.stderr)
        return 2
    bad = []
    for p in files:
        bad += check(p, closed, items)
    for e in bad:
        print(e, file=sys.stderr)
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
