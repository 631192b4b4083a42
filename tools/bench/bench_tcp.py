#!/usr/bin/env python3
"""Benchmark of the real server's transport, dispatch and statistics against a plain echo server:
the same client load (srTest data frames of --size body bytes, --window outstanding per
connection) against dorvik serving a fresh sample database and against tcpecho (whose frames come
back unchanged). Every answer is checked on both sides: the request's packet id and body (dorvik
answers with saOk in place of the request code). The clients come from loopback source addresses
127.0.x.y, 16 to an address, so that the server's default per-address caps hold them all; packet
ids wrap as a client's do (even, 0 skipped), so a run may go past 32,767 requests a connection.
Every wait is bounded.
  python3 tools/bench/bench_tcp.py --dorvik EXE --sampledb EXE --echo EXE [--clients 10,130]
                             [--requests 1000] [--window 1] [--size 64] [--runs 3] [--procs N]
                             [--server-cpus 2,3 --client-cpus 4,5,6,7]
--server-cpus pins both servers to the same processors, --client-cpus the clients to others.
Both servers run side by side; each run loads dorvik and the echo server one after the other
(the order alternating run by run), so a change of the machine's load falls on both. Prints one
line per run with both rates, their ratio, each server's processor time per request (the
scheduler's account, which a loaded machine disturbs far less than the rates) and the load
average, then min/median/max of the rates and of both ratios per client count. Run it on the release build; the ratio is the cost of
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "dev"))
from loopback_port import free_port  # noqa: E402


PER_ADDRESS = 16  # clients per loopback source address: well inside the server's per-address caps


def next_pid(last):
    """The client's packet id rule: even ids, 0 skipped when the counter wraps."""
    n = (last + 2) & 0xFFFF
    return n or 2


def worker(port, first, n, requests, window, size, hello, cpus, q, res):
    """Connects n clients (numbers first.. first+n-1), each from its own loopback source address
    group, sends `requests` srTest frames per client with `window` outstanding, and checks every
    answer: the same packet id and body as the request (dorvik answers with code saOk in place of
    the request code). Puts (answered, bad answers, error text) into res."""
    if cpus:
        os.sched_setaffinity(0, cpus)
    conns = []
    try:
        for k in range(first, first + n):
            src = "127.0.%d.%d" % (1 + k // PER_ADDRESS // 250, 2 + (k // PER_ADDRESS) % 250)
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(60)
            s.bind((src, 0))
            s.connect(("127.0.0.1", port))
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            node = 1
            if hello:
                h = b""
                while len(h) < 8:
                    d = s.recv(8 - len(h))
                    if not d:
                        raise OSError("the server closed client %d's connection before its hello" % k)
                    h += d
                _, node, _, _ = struct.unpack("<4H", h)
                s.sendall(struct.pack("<4H", 0x0C, node, 0xBAAB, node))
            conns.append({"s": s, "node": node, "buf": b"", "sent": 0, "done": 0, "pid": 0,
                          "wait": {}})
    except OSError as e:
        res.put((0, 0, "connect: %s" % e))
        return
    filler = bytes(size - 2)
    body = struct.pack("<H", 0x010B) + filler
    answer = struct.pack("<H", 0x8202) + filler if hello else body

    def send(c):
        c["sent"] += 1
        c["pid"] = pid = next_pid(c["pid"])
        c["wait"][pid] = c["wait"].get(pid, 0) + 1
        p = struct.pack("<IHHHHHH", 0, 0, 0, 0, 0, pid, len(body)) + body
        c["s"].sendall(struct.pack("<4H", 0x0D, c["node"], pid, len(p)) + p)

    q.get()  # start together
    bad, err = 0, ""
    try:
        for c in conns:
            for _ in range(min(window, requests)):
                send(c)
        live = {c["s"].fileno(): c for c in conns}
        while live:
            r, _, _ = select.select(list(live), [], [], 60)
            if not r:
                raise OSError("stalled: no answer within 60 s")
            for fd in r:
                c = live[fd]
                d = c["s"].recv(1 << 16)
                if not d:
                    raise OSError("the server closed a connection")
                c["buf"] += d
                while len(c["buf"]) >= 8:
                    cmd, _, _, info = struct.unpack("<4H", c["buf"][:8])
                    if cmd in (0x8B, 0x8A):
                        c["buf"] = c["buf"][8:]
                        continue
                    if len(c["buf"]) < 8 + info:
                        break
                    frame = c["buf"][8:8 + info]
                    c["buf"] = c["buf"][8 + info:]
                    pid = struct.unpack("<H", frame[12:14])[0] if len(frame) >= 16 else -1
                    if frame[16:] != answer or not c["wait"].get(pid):
                        bad += 1
                    else:
                        c["wait"][pid] -= 1
                    c["done"] += 1
                    if c["sent"] < requests:
                        send(c)
                if c["done"] >= requests:
                    del live[fd]
    except OSError as e:
        err = str(e)
    for c in conns:
        c["s"].close()
    res.put((sum(c["done"] for c in conns), bad, err))


def cpu_ns(pid):
    """Processor time of process pid so far, in nanoseconds (the scheduler's own account)."""
    try:
        return int(open("/proc/%d/schedstat" % pid).read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0


def run(port, args, hello, pid):
    """One run against the server on port (process pid): (requests per second, the server's
    processor time per request in microseconds)."""
    time.sleep(0.5)  # the previous run's connections are gone from the server's node table
    per = (args.clients + args.procs - 1) // args.procs
    start, res = multiprocessing.Queue(), multiprocessing.Queue()
    procs = []
    first = 0
    while first < args.clients:
        n = min(per, args.clients - first)
        p = multiprocessing.Process(target=worker, args=(port, first, n, args.requests, args.window,
                                                         args.size, hello, args.client_cpus, start,
                                                         res))
        p.start()
        procs.append(p)
        first += n
    time.sleep(1.0)
    c0 = cpu_ns(pid)
    t0 = time.time()
    for _ in procs:
        start.put(1)
    got = []
    for _ in procs:
        got.append(res.get(timeout=600))
    dt = time.time() - t0
    used = cpu_ns(pid) - c0
    for p in procs:
        p.join(60)
    answered = sum(g[0] for g in got)
    bad = sum(g[1] for g in got)
    errs = [g[2] for g in got if g[2]]
    want = args.clients * args.requests
    if errs or bad or answered != want:
        raise SystemExit("%s: %d of %d requests answered, %d answers wrong%s" %
                         ("dorvik" if hello else "echo", answered, want, bad,
                          ": " + errs[0] if errs else ""))
    return want / dt, used / 1000.0 / want


def pinned(cpus):
    """A preexec function that pins the child to cpus (None: as the parent)."""
    return (lambda: os.sched_setaffinity(0, cpus)) if cpus else None


def start(cmd, cpus):
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, preexec_fn=pinned(cpus))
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
    p = subprocess.Popen([exe, "-D" + db], stdin=subprocess.PIPE, env=env, preexec_fn=pinned(args.server_cpus),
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


def spread(xs, fmt="%.3f"):
    xs = sorted(xs)
    return "/".join(fmt % x for x in (xs[0], xs[len(xs) // 2], xs[-1]))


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
    ap.add_argument("--server-cpus", default="",
                    help="processors both servers are pinned to (e.g. 2,3); default: not pinned")
    ap.add_argument("--client-cpus", default="",
                    help="processors the client processes are pinned to; default: not pinned")
    args = ap.parse_args()
    cpu_set = lambda t: {int(x) for x in t.split(",") if x} or None
    args.server_cpus, args.client_cpus = cpu_set(args.server_cpus), cpu_set(args.client_cpus)
    args.size = max(16, args.size)
    args.runs = max(3, args.runs)
    counts = [int(x) for x in str(args.clients).split(",") if x]
    root = tempfile.mkdtemp(prefix="bench")
    rc = 0
    try:
        port = free_port()
        server = start_dorvik(args, root, port)
        echo, eport = start([args.echo, "0"], args.server_cpus)
        print("servers on processors %s, clients on %s, %d clients per loopback source address; "
              "every answer checked (packet id and body)" %
              (sorted(args.server_cpus) if args.server_cpus else "any",
               sorted(args.client_cpus) if args.client_cpus else "any", PER_ADDRESS))
        try:
            for clients in counts:
                args.clients = clients
                rd, re_, ratios, cd, ce, cratios = [], [], [], [], [], []
                for i in range(args.runs):
                    # Interleaved run by run, the order alternating, so that a change of the
                    # machine's load falls on both sides.
                    l0 = load_text()
                    if i % 2 == 0:
                        d, dc = run(port, args, True, server.pid)
                        e, ec = run(eport, args, False, echo.pid)
                    else:
                        e, ec = run(eport, args, False, echo.pid)
                        d, dc = run(port, args, True, server.pid)
                    rd.append(d)
                    re_.append(e)
                    ratios.append(d / e)
                    cd.append(dc)
                    ce.append(ec)
                    cratios.append(ec / dc if dc > 0 else 0.0)
                    print("clients=%d run=%d dorvik=%.0f req/s echo=%.0f req/s ratio=%.3f; "
                          "processor us/request dorvik=%.2f echo=%.2f ratio=%.3f; load=%s..%s" %
                          (clients, i + 1, d, e, d / e, dc, ec, cratios[-1], l0, load_text()))
                    sys.stdout.flush()
                print("clients=%d dorvik req/s min/median/max: %s" % (clients, spread(rd, "%.0f")))
                print("clients=%d echo req/s min/median/max: %s" % (clients, spread(re_, "%.0f")))
                print("clients=%d ratio dorvik/echo (rate) min/median/max: %s" %
                      (clients, spread(ratios)))
                print("clients=%d processor us/request dorvik %s, echo %s" %
                      (clients, spread(cd, "%.2f"), spread(ce, "%.2f")))
                print("clients=%d ratio echo/dorvik (processor time per request) min/median/max: %s"
                      % (clients, spread(cratios)))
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
