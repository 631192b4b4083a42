#!/usr/bin/env python3
"""Independent checker of data-set files (.dbf).

Written from the description of the file format, not from the C++ code that writes it.

  check_dbf.py FILE                 check a cleanly closed data set
  check_dbf.py --open FILE          the file may be longer than its used area (still open / flushed)
  check_dbf.py --damaged FILE       damage bits may be recorded (the engine saw and reported the
                                    damage); everything else is checked as usual
  check_dbf.py --new FILE           also require the exact bytes of a freshly created data set
  check_dbf.py --dump FILE          print every stored record: "recno dfile uniq hexdata" (hexdata
                                    is "-" for an empty record)
  check_dbf.py --each FILE...       check several files; print "OK" or "BAD" and the file's name
                                    for each

Exit status 0 when the file is consistent; 1 with the problems on standard error otherwise.
"""
import struct
import sys

HOLE_REC, HOLE_TBL, XREF_TBL, DATA_REC = 0x80, 0x81, 0x82, 0x83
FIRST_XREF = 770
NCLASS = 120


class Bad(Exception):
    pass


def size_class(room):
    a = room - 2 if room > 2 else 0
    if a < 16:
        return a
    if a <= 32767:
        m = a.bit_length() - 1
        return 8 * (m - 2) + ((a - (1 << m)) >> (m - 3))
    return 119


def tag(buf, pos):
    if pos < 0 or pos + 3 > len(buf):
        raise Bad("tag at %d lies outside the file" % pos)
    return buf[pos], struct.unpack_from("<H", buf, pos + 1)[0]


def check(buf, allow_longer=False, new=False, damaged=False):
    problems = []

    def bad(msg):
        problems.append(msg)

    if len(buf) < FIRST_XREF + 3:
        raise Bad("file of %d bytes is shorter than the fixed tables" % len(buf))

    # Fixed tables.
    if buf[256:262] != bytes([0, 0, 0, HOLE_TBL, 0xE0, 0x01]):
        bad("hole table head at 256 is %s" % buf[256:262].hex())
    if buf[742:745] != bytes([HOLE_TBL, 0xE0, 0x01]):
        bad("hole table end tag at 742 is %s" % buf[742:745].hex())
    if buf[745:748] != bytes([XREF_TBL, 0, 0]):
        bad("cross-reference head at 745 is %s" % buf[745:748].hex())
    if buf[127]:
        bad("header text has no room for its terminating zero (byte 127 is %d)" % buf[127])
    elif any(buf[buf.index(0):128]):
        bad("header text is not followed by zeros up to byte 128")
    if any(buf[152:160]):
        bad("reserved bytes of the version stamp (152-159) are not zero")
    if any(buf[160:256]):
        bad("bytes 160-255 are not zero")
    heads = list(struct.unpack_from("<120I", buf, 262))
    xref_num, file_chg, file_check, free_xref, file_len, rec_num, reserved = struct.unpack_from(
        "<IBBIIII", buf, 748)
    if file_check and not damaged:
        bad("damage bits 0x%02x are recorded" % file_check)
    if xref_num == 0 or xref_num % 100:
        bad("xref_num %d is not a positive multiple of 100" % xref_num)
    xref_end = FIRST_XREF + 9 * xref_num
    if xref_end + 3 > len(buf):
        raise Bad("cross-reference table of %d entries runs past the end of the file" % xref_num)
    if buf[xref_end:xref_end + 3] != bytes([XREF_TBL, 0, 0]):
        bad("cross-reference end tag at %d is %s" % (xref_end, buf[xref_end:xref_end + 3].hex()))
    if file_len < xref_end:
        raise Bad("file_len %d lies inside the cross-reference table" % file_len)
    if file_len + 3 > len(buf):
        raise Bad("file_len %d + 3 passes the file's size %d" % (file_len, len(buf)))
    if len(buf) != file_len + 3 and not allow_longer:
        bad("file is %d bytes, used area ends at %d" % (len(buf), file_len + 3))
    if reserved:
        bad("reserved word of the information record is %d" % reserved)

    entries = [struct.unpack_from("<BHHI", buf, FIRST_XREF + 9 * i) for i in range(xref_num)]
    if entries and entries[0][0] == 0xFF:
        bad("entry 0, the system entry, is marked free")
    elif entries and (entries[0][0], entries[0][1]) != (0, 1):
        bad("entry 0 names data file %d, unique number %d (the system record is 0, 1)"
            % entries[0][:2])

    # Forward walk.
    blocks = []  # (pos, type, room)
    pos = xref_end
    prev_tag = (XREF_TBL, 0)
    while pos < file_len:
        if tag(buf, pos) != prev_tag:
            bad("block at %d: prev tag %s does not match the block before %s" % (pos, tag(buf, pos), prev_tag))
        typ, room = tag(buf, pos + 3)
        if typ not in (HOLE_REC, DATA_REC):
            raise Bad("block at %d has type 0x%02x" % (pos, typ) + ("; " + "; ".join(problems) if problems else ""))
        if room < 2:
            bad("block at %d has room %d" % (pos, room))
        end = pos + 14 + room
        if end > file_len:
            raise Bad("block at %d (room %d) runs past file_len %d" % (pos, room, file_len))
        if tag(buf, end) != (typ, room):
            bad("block at %d: end tag %s differs from its head %s" % (pos, tag(buf, end), (typ, room)))
        blocks.append((pos, typ, room))
        prev_tag = (typ, room)
        pos = end
    if pos != file_len:
        bad("forward walk ends at %d, not at file_len %d" % (pos, file_len))

    # Backward walk.
    back = []
    pos = file_len
    while pos > xref_end:
        typ, room = tag(buf, pos)
        start = pos - 14 - room
        if start < xref_end or typ not in (HOLE_REC, DATA_REC):
            bad("backward walk: end tag %s at %d leads nowhere" % ((typ, room), pos))
            break
        if tag(buf, start + 3) != (typ, room):
            bad("backward walk: block at %d does not match its end tag" % start)
        back.append((start, typ, room))
        pos = start
    if pos != xref_end:
        bad("backward walk ends at %d, not at the table's end %d" % (pos, xref_end))
    if list(reversed(back)) != blocks:
        bad("backward walk visits other blocks than the forward walk")

    if blocks and blocks[-1][1] == HOLE_REC:
        bad("the last block (at %d) is a hole" % blocks[-1][0])

    # Holes and their chains.
    holes = {p: room for p, t, room in blocks if t == HOLE_REC}
    seen = set()
    for k, head in enumerate(heads):
        if 104 <= k <= 118 and head:
            bad("class %d should stay empty" % k)
        prev = 0
        p = head
        while p:
            if p not in holes:
                bad("chain %d: %d is not a hole" % (k, p))
                break
            if p in seen:
                bad("chain %d: hole %d met twice" % (k, p))
                break
            seen.add(p)
            room = holes[p]
            if size_class(room) != k:
                bad("hole at %d (room %d, class %d) is on chain %d" % (p, room, size_class(room), k))
            ph, nh = struct.unpack_from("<II", buf, p + 6)
            if ph != prev:
                bad("hole at %d: prev_hole %d, expected %d" % (p, ph, prev))
            prev = p
            p = nh
    for p in holes:
        if p not in seen:
            bad("hole at %d (room %d) is on no chain" % (p, holes[p]))

    # Record blocks against the entries.
    referenced = {}
    for p, t, room in blocks:
        if t != DATA_REC:
            continue
        rid = buf[p + 6:p + 12]
        cur = struct.unpack_from("<H", buf, p + 12)[0]
        recno = rid[0] | rid[1] << 8 | rid[2] << 16
        dfile = rid[3]
        uniq = struct.unpack_from("<H", rid, 4)[0]
        if cur > room:
            bad("record block at %d stores %d bytes in room %d" % (p, cur, room))
        if recno >= xref_num:
            bad("record block at %d names record %d beyond the table" % (p, recno))
            continue
        fid, u, size, fpos = entries[recno]
        if (fid, u, size, fpos) != (dfile, uniq, cur, p):
            bad("record block at %d (record %d, file %d, uniq %d, %d bytes) but entry says %s" %
                (p, recno, dfile, uniq, cur, (fid, u, size, fpos)))
        referenced[p] = recno

    # Entries, the free chain and the record count.
    used = 0
    free_entries = set()
    for i, (fid, u, size, fpos) in enumerate(entries):
        if fid == 0xFF and i != 0:
            free_entries.add(i)
            if size:
                bad("free entry %d has size %d" % (i, size))
            if not (1 <= fpos <= xref_num or fpos == 0xFFFFFFFF):
                bad("free entry %d links to %d" % (i, fpos))
            continue
        if i:
            used += 1
        if u == 0xFFFF:
            bad("entry %d has unique number 0xFFFF" % i)
        if size == 0:
            if fpos != 0:
                bad("empty entry %d points to %d" % (i, fpos))
        elif referenced.get(fpos) != i:
            bad("entry %d points to %d, which is not its record block" % (i, fpos))
    if used != rec_num:
        bad("rec_num is %d, %d records are stored" % (rec_num, used))
    chain = []
    f = free_xref
    while 1 <= f <= xref_num - 1:
        if f in chain:
            bad("free chain loops at %d" % f)
            break
        if f not in free_entries:
            bad("free chain reaches entry %d, which is in use" % f)
            break
        chain.append(f)
        f = entries[f][3]
    if set(chain) != free_entries:
        bad("free chain holds %d entries, %d entries are free" % (len(chain), len(free_entries)))
    if 0 in chain:
        bad("entry 0 is on the free chain")

    if new:
        exp = bytearray(1673)
        exp[0:13] = b"Varkona adat\0"
        exp[256:262] = bytes([0, 0, 0, HOLE_TBL, 0xE0, 0x01])
        exp[742:745] = bytes([HOLE_TBL, 0xE0, 0x01])
        exp[745:748] = bytes([XREF_TBL, 0, 0])
        struct.pack_into("<IBBIIII", exp, 748, 100, 0, 0, 1, 1670, 0, 0)
        struct.pack_into("<BHHI", exp, 770, 0, 1, 0, 0)
        for i in range(1, 100):
            struct.pack_into("<BHHI", exp, 770 + 9 * i, 0xFF, 0, 0, i + 1 if i < 99 else 0xFFFFFFFF)
        exp[1670:1673] = bytes([XREF_TBL, 0, 0])
        if bytes(buf) != bytes(exp):
            diffs = [i for i in range(max(len(buf), len(exp)))
                     if i >= len(buf) or i >= len(exp) or buf[i] != exp[i]]
            bad("new data set differs from the expected bytes at %s" % diffs[:10])

    return problems, entries, blocks


def dump(buf, entries, out):
    for i, (fid, u, size, fpos) in enumerate(entries):
        if fid == 0xFF and i != 0:
            continue
        if i == 0 and size == 0:
            continue
        data = buf[fpos + 14:fpos + 14 + size].hex() if size else "-"
        out.write("%d %d %d %s\n" % (i, fid, u, data))


def check_file(path, allow_longer, new, damaged=False):
    with open(path, "rb") as f:
        buf = f.read()
    try:
        problems, entries, blocks = check(buf, allow_longer, new, damaged)
    except Bad as e:
        return [str(e)], buf, None
    return problems, buf, entries


def main(argv):
    allow_longer = "--open" in argv
    new = "--new" in argv
    want_dump = "--dump" in argv
    damaged = "--damaged" in argv
    each = "--each" in argv
    files = [a for a in argv[1:] if not a.startswith("--")]
    if not files or (len(files) != 1 and not each):
        sys.stderr.write(__doc__)
        return 2
    status = 0
    for path in files:
        problems, buf, entries = check_file(path, allow_longer, new, damaged)
        if each:
            sys.stdout.write("%s %s\n" % ("BAD" if problems else "OK", path))
        if problems:
            status = 1
            for p in problems[:50]:
                sys.stderr.write("%s: %s\n" % (path, p))
        elif want_dump:
            dump(buf, entries, sys.stdout)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
