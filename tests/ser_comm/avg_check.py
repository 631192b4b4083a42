#!/usr/bin/env python3
"""Checks `nettool avg` against a model of the queue-length averages written from their
description: periods of 10 ticks, decay factors 1853, 2014, 2041 (of 2048) with weights 195, 34
and 7, fixed point with 11 fraction bits, truncating; averages printed as integer part and two
decimals. Usage: avg_check.py NETTOOL. Exit 1 on any failure."""
import random
import re
import subprocess
import sys

NT = sys.argv[1]
M32 = 0xFFFFFFFF
fails = []


class Chan:
    def __init__(self):
        self.max = 0
        self.avg = [0, 0, 0]
        self.period = 0
        self.last = -1

    def feed(self, n, now):
        if self.last < 0:
            self.period, self.last, self.max = now, n, n
            return
        self.max = max(self.max, n)
        passed = False
        while (now - self.period) & M32 >= 10:
            v = self.last
            for i, (f, w) in enumerate(((1853, 195), (2014, 34), (2041, 7))):
                self.avg[i] = ((self.avg[i] * f + v * w * 2048) >> 11) & M32
            self.period = (self.period + 10) & M32
            passed = True
        if passed or n > self.last:
            self.last = n

    def line(self, title):
        parts = ["%d.%02d" % (a >> 11, ((a & 0x7FF) * 100) >> 11) for a in self.avg]
        return "%s: %d (max)  %s (avg)" % (title, self.max, ", ".join(parts))


def run(script):
    p = subprocess.run([NT, "avg"], input=script.encode(), capture_output=True, timeout=120)
    return p.returncode, p.stdout.decode("latin-1")


def check(name, events, want_send=None):
    send, recv = Chan(), Chan()
    lines = []
    for kind, t, n in events:
        (send if kind == "send" else recv).feed(n, t)
        lines.append("%s %d %d" % (kind, t, n))
    rc, out = run("\n".join(lines) + "\n")
    if rc != 0:
        fails.append("%s: rc %d" % (name, rc))
        return
    got = {}
    for l in out.splitlines():
        m = re.match(r"(Send queue length|Recv queue length|Service time \(1/100sec\)): ", l)
        if m:
            got[m.group(1)] = l
    exp = {"Send queue length": send.line("Send queue length"),
           "Recv queue length": recv.line("Recv queue length"),
           "Service time (1/100sec)": "Service time (1/100sec): 0 (max)  0.00, 0.00, 0.00 (avg)"}
    for k, v in exp.items():
        if got.get(k) != v:
            fails.append("%s: %r != %r" % (name, got.get(k), v))
    if want_send and want_send not in got.get("Send queue length", ""):
        fails.append("%s: expected %r in %r" % (name, want_send, got.get("Send queue length")))
    if ">> No connection (available:0)" not in out:
        fails.append("%s: no node line" % name)


steady = lambda v, periods: [("send", 10 * i, v) for i in range(periods)]
check("steady 1", steady(1, 3000), "0.99, 0.97, 0.85")
check("steady 5", steady(5, 3000), "4.99, 4.97, 4.85")
check("steady 5000", steady(5000, 12000), "4999.99, 4999.97, 4999.85")
# Ten idle periods after a steady 1: the 10-period average falls by e^-1.
ev = steady(1, 300) + [("send", 3000 + 10 * i, 0) for i in range(11)]
check("idle after 1", ev, "(max)  0.36, ")
# A burst inside one period counts with its largest value.
check("burst", [("recv", 0, 0), ("recv", 3, 5), ("recv", 6, 0), ("recv", 10, 0), ("recv", 20, 0)],
      None)
r = random.Random(3)
for k in range(6):
    t, v, ev = r.randrange(0, 1 << 32), 0, []
    for _ in range(2000):
        t = (t + r.choice([0, 1, 3, 9, 10, 11, 25, 200])) & M32
        v = max(0, v + r.randint(-3, 3)) if r.random() < 0.9 else r.randint(0, 3000)
        ev.append((r.choice(["send", "recv"]), t, v))
    check("random walk %d" % k, ev)
# The tick counter wrapping.
check("wrap", [("send", (M32 - 25 + 7 * i) & M32, i % 4) for i in range(40)])
rc, _ = run("send x 1\n")
if rc != 2:
    fails.append("malformed script rc %d" % rc)
for f in fails:
    print("FAIL:", f)
print("avg checks: %d failures" % len(fails))
sys.exit(1 if fails else 0)
