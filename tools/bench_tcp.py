#!/usr/bin/env python3
"""Benchmark of the real server's transport, dispatch and statistics against a plain echo server:
the same client load (srTest data frames of --size body bytes, --window outstanding per
connection) against dorvik serving a fresh sample database and against tcpecho (whose frames come
back unchanged and are matched by id). Everything runs over 127.0.0.1, every wait is bounded.
  python3 tools/bench_tcp.py --dorvik EXE --sampledb EXE --echo EXE [--clients 10,130]
                             [--requests 1000] [--window 1] [--size 64] [--runs 3] [--procs N]
Both servers run side by side; each run loads dorvik and the echo server one after the other
(the order alternating run by run), so a change of the machine's load falls on both. Prints one
line per run with both rates, their ratio and the load average, then min/median/max of the rates
and of the ratio per client count. Run it on the release build; the ratio is the cost of
dispatch, statistics and the loop over the transport."""
import argparse
import multiprocessing
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

from loopback_port import free_port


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
    time.sleep(0.5)  # the previous run's connections are gone from the server's node table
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


def start_dorvik(args, root, port):
    """Starts dorvik on a fresh sample database as the server's run instructions say: a run
    directory with a copy of the program, its description module and qvcomm.cfg, log and pid
    directories of its own. Answers the process once the log holds the ready line."""
    db, run = os.path.join(root, "db"), os.path.join(root, "run")
    for d in ("run/wqm", "log", "pid"):
        os.makedirs(os.path.join(root, d))
    pw = os.path.join(root, "pw")
    open(pw, "w").write("secret\n")
    subprocess.run([args.sampledb, "create", db, "--password-file", pw], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    shutil.copy(os.path.join(db, "wqm", "dbdescx.wqm"), os.path.join(run, "wqm"))
    exe = os.path.join(run, "dorvik")
    try:
        os.link(os.path.realpath(args.dorvik), exe)
    except OSError:
        shutil.copy(args.dorvik, exe)
    v = [0] * 41
    v[4], v[29], v[31], v[32], v[34], v[39], v[40] = 1400, 4, 100000, 20, port, 1, 1
    open(os.path.join(run, "qvcomm.cfg"), "w").write("".join("%d\n" % x for x in v))
    env = dict(os.environ)
    for k in ("LC_ALL", "LC_CTYPE", "VARKONA_DEBUG_FLAG", "QVPARAM"):
        env.pop(k, None)
    env.update(VARKONA_LOGPATH=os.path.join(root, "log"), VARKONA_PIDPATH=os.path.join(root, "pid"),
               LANG="C.UTF-8")
    p = subprocess.Popen([exe, "-D" + db], stdin=subprocess.PIPE, env=env,
                         stdout=open(os.path.join(root, "stdout"), "wb"),
                         stderr=open(os.path.join(root, "stderr"), "wb"))
    log = os.path.join(root, "log", "dorvik.log")
    end = time.time() + 60
    while time.time() < end:
        if p.poll() is not None:
            raise SystemExit("dorvik ended with %d before it was ready" % p.returncode)
        if os.path.exists(log) and "Varkona server működik" in open(log, encoding="utf-8",
                                                                     errors="replace").read():
            return p
        time.sleep(0.05)
    p.kill()
    p.wait(30)
    raise SystemExit("dorvik was not ready within 60 s")


def stop(p):
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait(30)


def load_text():
    try:
        return open("/proc/loadavg").read().split()[0]
    except OSError:
        return "?"


def spread(xs):
    xs = sorted(xs)
    return "%.3f/%.3f/%.3f" % (xs[0], xs[len(xs) // 2], xs[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dorvik", required=True)
    ap.add_argument("--sampledb", required=True)
    ap.add_argument("--echo", required=True)
    ap.add_argument("--clients", default="130",
                    help="client counts, comma separated (e.g. 10,130)")
    ap.add_argument("--requests", type=int, default=1000)
    ap.add_argument("--window", type=int, default=1)
    ap.add_argument("--size", type=int, default=64)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--procs", type=int, default=min(8, os.cpu_count() or 2))
    args = ap.parse_args()
    args.size = max(16, args.size)
    args.runs = max(3, args.runs)
    counts = [int(x) for x in str(args.clients).split(",") if x]
    root = tempfile.mkdtemp(prefix="bench")
    rc = 0
    try:
        port = free_port()
        server = start_dorvik(args, root, port)
        echo, eport = start([args.echo, "0"])
        try:
            for clients in counts:
                args.clients = clients
                rd, re_, ratios = [], [], []
                for i in range(args.runs):
                    # Interleaved run by run, the order alternating, so that a change of the
                    # machine's load falls on both sides.
                    l0 = load_text()
                    if i % 2 == 0:
                        d = run(port, args, True)
                        e = run(eport, args, False)
                    else:
                        e = run(eport, args, False)
                        d = run(port, args, True)
                    rd.append(d)
                    re_.append(e)
                    ratios.append(d / e)
                    print("clients=%d run=%d dorvik=%.0f req/s echo=%.0f req/s ratio=%.3f "
                          "load=%s..%s" % (clients, i + 1, d, e, d / e, l0, load_text()))
                    sys.stdout.flush()
                print("clients=%d dorvik req/s min/median/max: %s" %
                      (clients, "/".join("%.0f" % x for x in (sorted(rd)[0], sorted(rd)[len(rd) // 2], sorted(rd)[-1]))))
                print("clients=%d echo req/s min/median/max: %s" %
                      (clients, "/".join("%.0f" % x for x in (sorted(re_)[0], sorted(re_)[len(re_) // 2], sorted(re_)[-1]))))
                print("clients=%d ratio dorvik/echo min/median/max: %s" % (clients, spread(ratios)))
                sys.stdout.flush()
        finally:
            stop(server)
            echo.terminate()
            echo.wait(30)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return rc


if __name__ == "__main__":
    sys.exit(main())
