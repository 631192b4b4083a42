#!/usr/bin/env python3
"""Checks nettool from outside: error answers, envelopes and the parameter file, against
expectations computed here from the formats (struct, zlib, gzip, iconv), not from the C++ code.
Usage: nettool_check.py NETTOOL. Prints FAIL lines; exit 1 on any failure."""
import gzip
import ipaddress
import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib

NT = sys.argv[1]
TMP = tempfile.mkdtemp(prefix="nettool")
fails = []


def check(cond, what):
    if not cond:
        fails.append(what)
        print("FAIL:", what)


def path(name):
    return os.path.join(TMP, name)


def run(*args, stdin=None):
    p = subprocess.run([NT] + [a if isinstance(a, bytes) else str(a) for a in args], input=stdin, capture_output=True, timeout=60)
    return p.returncode, p.stdout


def packet(link, returnid, error, client, sender, pid, body):
    return struct.pack("<IHHHHHH", link, returnid, error, client, sender, pid, len(body)) + body


def iso_to_cwi(b):
    return subprocess.run(["iconv", "-f", "ISO-8859-2", "-t", "CWI"], input=b,
                          capture_output=True, check=True).stdout


# ---- error answers ----------------------------------------------------------------------------
for n, (blen, code, err, text) in enumerate([
        (14, 0x0207, 133, None), (16, 0x0102, -1, None), (20, 0x0301, 201, None),
        (200, 0x0410, 7, None), (14, 0x0207, 133, b""), (30, 0x0102, 5, b"Hiba t\xf6rt\xe9nt"),
        (20, 0x0102, -32768, bytes.fromhex("e1e9edf3f6f5fafcfbc1c9cdd3d6d5dadcdb"))]):
    body = struct.pack("<H", code) + bytes((i * 37 + 11) % 255 + 1 for i in range(blen - 2))
    req = packet(0x11223344, 0x5566, 0x7713, 9, 0x1234, 0x0abc, body)
    open(path("req"), "wb").write(req)
    args = ["error", path("req"), path("ans"), err] + ([text] if text is not None else [])
    rc, _ = run(*args)
    check(rc == 0, "error %d rc %d" % (n, rc))
    if rc:
        continue
    got = open(path("ans"), "rb").read()
    fixed = struct.pack("<HHh", 0x8FF0, code, err) + bytes(6)
    if text is None:
        length = max(blen, 16)
        # No text given: the text is empty (its terminator first), the length the request's.
        want_body = fixed + b"\0" + (body + bytes(16))[13:length]
    else:
        s = iso_to_cwi(text) + b"\0"
        want_body = fixed + s
        want_body += bytes(max(0, 16 - len(want_body)))
        length = len(want_body)
    want = packet(0, 0x0abc, 0x7700, 9, 0x1234, 0x0abc, want_body)
    check(got == want, "error answer %d: %s != %s" % (n, got.hex(), want.hex()))

# A request with packet id 0 is refused by the answer path; a malformed file is bad input.
open(path("req"), "wb").write(packet(0, 0, 0, 9, 0, 0, b"\x07\x02" + bytes(18)))
check(run("error", path("req"), path("ans"), 133)[0] == 1, "packet id 0 not refused")
open(path("req"), "wb").write(packet(0, 0, 0, 9, 0, 5, bytes(20))[:-1])
check(run("error", path("req"), path("ans"), 133)[0] == 2, "short file not malformed")
check(run("error", path("req"))[0] == 2, "bad usage")

# ---- envelopes --------------------------------------------------------------------------------
rnd = random.Random(5)
for n, blen in enumerate([16, 17, 500, 4000, 65000]):
    body = struct.pack("<H", 0x8202) + bytes(rnd.choice(b"abcab ") for _ in range(blen - 2))
    open(path("plain"), "wb").write(packet(0, 7, 0x1200, 3, 0xFFFF, 7, body))
    rc, _ = run("deflate", "0x0125", path("plain"), path("env"))
    check(rc == 0, "deflate %d rc %d" % (n, rc))
    if rc:
        continue
    env = open(path("env"), "rb").read()
    code, flags, crc, size, bs, res = struct.unpack("<HIIHHI", env[16:34])
    hdr = struct.unpack("<IHHHHHH", env[:16])
    check((code, flags, crc, size, res) == (0x0125, 1, 0, blen, 0), "envelope fields %d" % n)
    check(hdr[6] == bs + 19 and len(env) == 16 + bs + 19, "envelope length %d" % n)
    blob = env[34:34 + bs]
    check(zlib.decompress(blob, 31) == body, "zlib opens %d" % n)
    gz = subprocess.run(["gzip", "-dc"], input=blob, capture_output=True).stdout
    check(gz == body, "gzip -dc opens %d" % n)
open(path("plain"), "wb").write(packet(0, 7, 0, 3, 0, 7, b"\x02\x82" + bytes(14)))
check(run("deflate", "0x0126", path("plain"), path("env2"))[0] == 1, "deflate other code")
check(not os.path.exists(path("env2")), "refused deflate wrote OUT")
check(run("deflate", "33050", path("plain"), path("env2"))[0] == 0, "deflate 0x811A")


def envelope(body_size, blob, code=0x0125, flags=1, crc=0, blobsize=None, extra=1):
    bs = len(blob) if blobsize is None else blobsize
    b = struct.pack("<HIIHHI", code, flags, crc, body_size, bs, 0) + blob
    return packet(0, 0, 0x0002, 4, 0xFFFF, 21, b + bytes(extra))


body = struct.pack("<H", 0x0104) + b"login data " * 20
blob = gzip.compress(body, compresslevel=9, mtime=987654)  # header fields set by Python
for n, (env, want) in enumerate([
        (envelope(len(body), blob), body),
        (envelope(len(body), blob, crc=0xDEADBEEF), body),
        (envelope(len(body), blob, code=0x811A), body),
        (envelope(len(body) + 50, blob), body + bytes(50)),
        (envelope(len(body), blob, extra=0), body)]):
    open(path("env"), "wb").write(env)
    rc, out = run("inflate", path("env"), path("back"))
    check(rc == 0 and out == b"origin=connection\n", "inflate %d rc %d out %r" % (n, rc, out))
    if rc == 0:
        got = open(path("back"), "rb").read()
        check(got[16:] == want, "inflate %d body" % n)
        check(got[:14] == env[:14] and struct.unpack("<H", got[14:16])[0] == len(want),
              "inflate %d header" % n)

bad = [
    envelope(len(body), blob, flags=0),
    envelope(len(body), blob, flags=2),
    envelope(len(body), blob, code=0x0126),
    envelope(0, blob), envelope(1, blob), envelope(15, blob), envelope(65001, blob),
    envelope(len(body) - 1, blob),
    envelope(len(body), blob[:-9], blobsize=len(blob)),  # truncated
    envelope(len(body), blob[:-9]),
    envelope(len(body), blob, blobsize=len(blob) + 2),   # too long for its packet
    envelope(len(body), blob, blobsize=len(blob) - 20),  # too short
    packet(0, 0, 0, 4, 0, 21, struct.pack("<HIH", 0x0125, 1, 0) + bytes(8)),
]
for n, env in enumerate(bad):
    open(path("env"), "wb").write(env)
    rc, out = run("inflate", path("env"), path("back%d" % n))
    check(rc == 1 and out == b"", "malformed envelope %d rc %d" % (n, rc))
    check(not os.path.exists(path("back%d" % n)), "malformed envelope %d wrote OUT" % n)

# ---- parameter file ---------------------------------------------------------------------------
NAMES = ("stat_ServicePck stat_InfoPck udp_ssocket udp_asocketno udp_MTU udp_msleep "
         "udp_retransmit_tick udp_recvcont1_tick udp_recvcont2_tick udp_recvack_tick "
         "udp_recvack_win udp_sendretryno udp_send_p1 udp_send_p2 udp_send_p3 udp_send_p4 "
         "udp_send_t1 udp_send_t2 udp_send_t3 udp_send_t4 udp_send_t5 ipx_ssocket ipx_asocketno "
         "ipx_MTU ipx_msleep ipx_retransmit_tick ipx_chunks_tick ipx_sendwait_tick membin_big "
         "membin_small connectno max_pending ticks deadtick tcp_socket tcp_asocketno tcp_maxconn "
         "tcp_retransmit_tick tcp_deadtick tcp_skiparrived tcp_nodelay").split()
assert len(NAMES) == 41


def spell(v, r):
    """A number written in one of the forms the file allows."""
    s = ("0x%x" % v if r.random() < 0.5 else "0X%X" % v) if r.random() < 0.3 else str(v)
    out = ""
    for ch in s:
        out += ch
        if r.random() < 0.2:
            out += r.choice([" ", "\t", "\r"])
    return out + r.choice(["", " ", "\t# note", "#x"])


def expected(values, rules, n_opt):
    vals = list(values[:34 + n_opt]) + [0] * (7 - n_opt)
    vals[33] = 1800
    vals[37] = 10
    vals[38] = 1800
    lines = ["%s=%d" % (NAMES[i], vals[i]) for i in range(41)]
    for allow, ip, mask in rules:
        lines.append("%s %s/%s" % ("allow" if allow else "deny", ip, mask))
    return lines


def judge(rules, addr):
    a = int(ipaddress.IPv4Address(addr))
    for allow, ip, mask in rules:
        if a & int(ipaddress.IPv4Address(mask)) == int(ipaddress.IPv4Address(ip)):
            return "allow" if allow else "deny"
    return "allow"


r = random.Random(99)
for n in range(60):
    values = [r.randrange(0, 5000) for _ in range(41)]
    values[32] = r.randrange(1, 400)      # ticks
    values[34] = r.randrange(0, 65536)    # tcp_socket
    if r.random() < 0.1:
        values[r.randrange(0, 32)] = 2147483647
    n_opt = r.randrange(0, 8)
    text = "# generated\n"
    for v in values[:34 + n_opt]:
        if r.random() < 0.2:
            text += r.choice(["\n", "# comment\n", "   \n"])
        text += spell(v, r) + "\n"
    rules = []
    for _ in range(r.randrange(0, 11)):
        allow = r.random() < 0.5
        kw = r.choice(["allow", "ALLOW", "Allow"] if allow else ["deny", "DENY"])
        form = r.randrange(3)
        if form == 0:
            rules.append((allow, "0.0.0.0", "0.0.0.0"))
            text += "%s %s\n" % (kw, r.choice(["all", "ALL"]))
        else:
            ip = str(ipaddress.IPv4Address(r.getrandbits(32)))
            if form == 1:
                rules.append((allow, ip, "255.255.255.255"))
                text += "%s\t%s\n" % (kw, ip)
            else:
                bits = r.randrange(0, 33)
                mask = str(ipaddress.IPv4Address((0xFFFFFFFF << (32 - bits)) & 0xFFFFFFFF))
                net = str(ipaddress.IPv4Address(int(ipaddress.IPv4Address(ip)) &
                                                int(ipaddress.IPv4Address(mask))))
                ipw = net if r.random() < 0.8 else ip
                rules.append((allow, ipw, mask))
                text += "  %s  %s/%s\n" % (kw, ipw, mask)
        if r.random() < 0.2:
            text += "# between\n"
    open(path("gen.cfg"), "wb").write(text.encode())
    addrs = [str(ipaddress.IPv4Address(r.getrandbits(32))) for _ in range(3)]
    addrs += [ip for (_, ip, _) in rules[:2]]
    rc, out = run("cfg", path("gen.cfg"), *addrs)
    want = expected(values, rules, n_opt) + ["%s %s" % (a, judge(rules, a)) for a in addrs]
    check(rc == 0, "cfg %d rc %d" % (n, rc))
    check(out.decode().splitlines() == want, "cfg %d output\n%s" % (n, text))

MAND = "".join("%d\n" % (i + 1) for i in range(34))
for n, text in enumerate([
        MAND[:-1],                      # last number without a line end
        MAND.replace("33\n", "0\n"),    # ticks 0
        MAND + "65536\n",               # tcp_socket too large
        MAND.replace("5\n", "2147483648\n", 1),
        MAND.replace("5\n", "2 147 483 648\n", 1),
        MAND.replace("5\n", "0x\n", 1),
        MAND + "allow ::1\n",
        MAND + "allow 10.0.0.1/255.0.0\n" + "x",
        MAND + "".join("allow 10.0.0.%d\n" % i for i in range(11)),
        MAND + "deny all" + " " * 491 + "x\n",   # 'x' is character 500: skipped
        "".join("%d\n" % (i + 1) for i in range(33)),
]):
    open(path("bad.cfg"), "wb").write(text.encode())
    rc, out = run("cfg", path("bad.cfg"))
    if n == 9:
        check(rc == 0, "cut line rc %d" % rc)
        continue
    check(rc == 1 and out == b"", "bad cfg %d rc %d" % (n, rc))
check(run("cfg", path("missing.cfg"))[0] == 1, "missing file")
check(run("cfg", path("gen.cfg"), "1.2.3")[0] == 2, "bad address argument")
open(path("s.cfg"), "wb").write((MAND + "allow 10.0.0.0/255.0.0.0\ndeny all\n").encode())
rc, out = run("cfg", path("s.cfg"), "10.0.0.0", "10.255.255.255", "11.0.0.1", "9.0.0.1")
check(out.decode().splitlines()[-4:] == ["10.0.0.0 allow", "10.255.255.255 allow",
                                         "11.0.0.1 deny", "9.0.0.1 deny"], "filter table")
check(run("nothing")[0] == 2, "unknown command")

print("nettool checks: %d failures" % len(fails))
sys.exit(1 if fails else 0)
