#!/usr/bin/env python3
"""Requests to a running dorvik over loopback, written from the frame format (socket and struct
only). Usage: dorvik_wire.py PORT. Prints "ok" and exits 0 when every check holds; every wait
has a time-out."""
import socket
import struct
import sys
import time

PORT = int(sys.argv[1])
HELLO, REPLY, DATA, SDATA, ARRIVED, NOMEM = 0x8C, 0x0C, 0x0D, 0x8D, 0x8B, 0x8A
fails = []


def check(cond, what):
    if not cond:
        fails.append(what)
        print("FAIL:", what, flush=True)
    return cond


def pkt(code, pid, body=b""):
    b = struct.pack("<H", code) + body
    b += bytes(max(0, 16 - len(b)))
    return struct.pack("<IHHHHHH", 0, 0, 0x0100, 0, 0, pid, len(b)) + b


class Client:
    def __init__(self):
        self.s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        self.buf = b""
        cmd, node, magic, info = self.header()
        self.node = node
        self.s.sendall(struct.pack("<4H", REPLY, node, magic, node))

    def fill(self, n):
        end = time.time() + 20
        while len(self.buf) < n:
            if time.time() > end:
                raise TimeoutError("no data")
            self.s.settimeout(max(0.01, end - time.time()))
            d = self.s.recv(1 << 16)
            if not d:
                raise EOFError("closed")
            self.buf += d

    def header(self):
        self.fill(8)
        h = struct.unpack("<4H", self.buf[:8])
        self.buf = self.buf[8:]
        return h

    def send(self, p):
        pid = struct.unpack("<H", p[12:14])[0]
        self.s.sendall(struct.pack("<4H", DATA, self.node, pid, len(p)) + p)

    def answer(self):
        while True:
            cmd, node, fid, info = self.header()
            if cmd == SDATA:
                self.fill(info)
                p = self.buf[:info]
                self.buf = self.buf[info:]
                return p
            check(cmd in (ARRIVED,), "unexpected frame %x" % cmd)


def error_of(a):
    code = struct.unpack("<H", a[16:18])[0]
    if code != 0x8FF0:
        return ("answer", code)
    return ("error", struct.unpack("<h", a[20:22])[0])


c = Client()
c.send(pkt(0x010B, 2, b"abcdef"))
a = c.answer()
check(a[16:18] == struct.pack("<H", 0x8202) and a[18:24] == b"abcdef", "srTest echo")
pid = 4
for code, want in [(0x0017, 133), (0x0500, 133), (0x01FF, 133), (0x0202, 210), (0x0002, 210),
                   (0x0104, 210), (0x0101, 210), (0x0401, 210), (0x011D, 133), (0x0118, 133),
                   (0x0119, 133), (0x0010, 133), (0x0304, 133), (0x0310, 133), (0x020B, 133),
                   (0x020E, 133)]:
    c.send(pkt(code, pid, b"\xff" * 30))
    a = c.answer()
    check(error_of(a) == ("error", want), "%04x: %r" % (code, error_of(a)))
    check(struct.unpack("<H", a[12:14])[0] == pid, "%04x answered to its packet id" % code)
    pid += 2
c.send(pkt(0x010B, pid))
check(error_of(c.answer()) == ("answer", 0x8202), "serves on")

# 50 connections x 200 pipelined srTest, 4 outstanding on each, every answer exactly once.
conns = [Client() for _ in range(50)]
sent = [0] * 50
got = [set() for _ in range(50)]
for i, cl in enumerate(conns):
    for _ in range(4):
        sent[i] += 1
        cl.send(pkt(0x010B, 2 * sent[i], struct.pack("<H", sent[i])))
left = 50
end = time.time() + 120
while left and time.time() < end:
    for i, cl in enumerate(conns):
        if len(got[i]) >= 200:
            continue
        a = cl.answer()
        p = struct.unpack("<H", a[12:14])[0]
        check(p not in got[i], "answer %d twice on %d" % (p, i))
        got[i].add(p)
        if sent[i] < 200:
            sent[i] += 1
            cl.send(pkt(0x010B, 2 * sent[i], struct.pack("<H", sent[i])))
        if len(got[i]) >= 200:
            left -= 1
check(left == 0, "all answered")
check(all(g == set(range(2, 401, 2)) for g in got), "each answer exactly once")
print("ok" if not fails else "failed", flush=True)
sys.exit(1 if fails else 0)
