#!/usr/bin/env python3
"""Benchmark of the server transport against a plain echo server: the same client load (srTest
data frames of --size body bytes, --window outstanding per connection) against tcpstub and
against tcpecho (whose frames come back unchanged and are matched by id).
  python3 tools/bench_tcp.py --stub EXE --echo EXE [--clients 130] [--requests 1000]
                             [--window 1] [--size 64] [--procs N]
Prints "stub: R req/s", "echo: R req/s" and last "ratio stub/echo: X.XXX". Run it on the release
build; the ratio is the cost of the signal-driven transport over the loopback round trip."""
import argparse
import multiprocessing
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def worker(port, n, requests, window, size, hello, q):
    conns = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        node = 1
        if hello:
            h = b""
            while len(h) < 8:
                h += s.recv(8 - len(h))
            _, node, _, _ = struct.unpack("<4H", h)
            s.sendall(struct.pack("<4H", 0x0C, node, 0xBAAB, node))
        conns.append({"s": s, "node": node, "buf": b"", "sent": 0, "done": 0})
    body = struct.pack("<H", 0x010B) + bytes(size - 2)

    def send(c):
        c["sent"] += 1
        pid = (2 * c["sent"]) & 0xFFFF or 2
        p = struct.pack("<IHHHHHH", 0, 0, 0, 0, 0, pid, len(body)) + body
        c["s"].sendall(struct.pack("<4H", 0x0D, c["node"], pid, len(p)) + p)

    q.get()  # start together
    t0 = time.time()
    for c in conns:
        for _ in range(min(window, requests)):
            send(c)
    live = {c["s"].fileno(): c for c in conns}
    while live:
        r, _, _ = select.select(list(live), [], [], 60)
        if not r:
            raise SystemExit("stalled")
        for fd in r:
            c = live[fd]
            d = c["s"].recv(1 << 16)
            if not d:
                raise SystemExit("closed")
            c["buf"] += d
            while len(c["buf"]) >= 8:
                cmd, _, _, info = struct.unpack("<4H", c["buf"][:8])
                if cmd in (0x8B, 0x8A):
                    c["buf"] = c["buf"][8:]
                    continue
                if len(c["buf"]) < 8 + info:
                    break
                c["buf"] = c["buf"][8 + info:]
                c["done"] += 1
                if c["sent"] < requests:
                    send(c)
            if c["done"] >= requests:
                del live[fd]
    q.put(time.time() - t0)


def run(port, args, hello):
    per = (args.clients + args.procs - 1) // args.procs
    start, res = multiprocessing.Queue(), multiprocessing.Queue()
    procs = []
    left = args.clients
    while left > 0:
        n = min(per, left)
        left -= n
        p = multiprocessing.Process(target=worker, args=(port, n, args.requests, args.window,
                                                         args.size, hello, start))
        p.start()
        procs.append((p, n))
    time.sleep(1.0)
    t0 = time.time()
    for _ in procs:
        start.put(1)
    for p, _ in procs:
        p.join(600)
    dt = time.time() - t0
    return args.clients * args.requests / dt


def start(cmd):
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE)
    line = p.stdout.readline().decode().split()
    return p, int(line[1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--stub", required=True)
    ap.add_argument("--echo", required=True)
    ap.add_argument("--clients", type=int, default=130)
    ap.add_argument("--requests", type=int, default=1000)
    ap.add_argument("--window", type=int, default=1)
    ap.add_argument("--size", type=int, default=64)
    ap.add_argument("--procs", type=int, default=min(8, os.cpu_count() or 2))
    args = ap.parse_args()
    args.size = max(16, args.size)
    port = free_port()
    cfg = os.path.join(tempfile.mkdtemp(prefix="bench"), "bench.cfg")
    v = [0] * 41
    v[4], v[29], v[31], v[32], v[34], v[39], v[40] = 1400, 4, 100000, 20, port, 1, 1
    open(cfg, "w").write("".join("%d\n" % x for x in v))
    stub, _ = start([args.stub, "-c", cfg])
    try:
        r_stub = run(port, args, True)
    finally:
        stub.terminate()
        stub.wait(30)
    echo, eport = start([args.echo, "0"])
    try:
        r_echo = run(eport, args, False)
    finally:
        echo.terminate()
        echo.wait(30)
    print("stub: %.0f req/s" % r_stub)
    print("echo: %.0f req/s" % r_echo)
    print("ratio stub/echo: %.3f" % (r_stub / r_echo))
    return 0


if __name__ == "__main__":
    sys.exit(main())
