#!/usr/bin/env python3
"""Stall benchmark of the real server (run on demand, never in CI): the request latency of one
well-behaved client while other clients attack dorvik's one thread, beside the same client's
latency on the idle server in the same run. The well-behaved client is logged in and asks, one
at a time, for a small hit set (srThNew with 5 references) and kills it again; its latency is the
round trip of the srThNew. The attacks, each alone for --seconds:
  pattern   --procs clients send record filters with hostile patterns (a nested counted repetition
            that the matcher refuses, and a backtracking trap that it accepts) over a set of 2000
            references;
  login     50 connections from 127.0.0.1 send wrong passwords as fast as they are answered;
  churn     --procs processes open and close connections as fast as they can;
  slots     130 connections that answer the hello and then sit idle;
  logout    --procs clients log in, make 20 sets of 5000 references, and drop the connection.
Everything runs over 127.0.0.1 and every wait is bounded.
  python3 tools/bench_stall.py --dorvik build-release/dorvik --sampledb build-release/sampledb
                               [--seconds 5] [--runs 3] [--procs 4] [--only pattern,login,...]
Prints per attack the p50 and p99 latency in ms over --runs runs (min/median/max of each) and
the ratios of the medians to the idle server's."""
import argparse
import multiprocessing
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

PW = "Bench-Secret-1"
HELLO, REPLY, DATA, SDATA = 0x8C, 0x0C, 0x0D, 0x8D


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Client:
    def __init__(self, port, timeout=30):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.pid = 0
        cmd, node, magic, _ = self.header()
        self.node = node
        self.s.sendall(struct.pack("<4H", REPLY, node, magic, node))

    def fill(self, n):
        while len(self.buf) < n:
            d = self.s.recv(1 << 16)
            if not d:
                raise EOFError("closed")
            self.buf += d

    def header(self):
        self.fill(8)
        h = struct.unpack("<4H", self.buf[:8])
        self.buf = self.buf[8:]
        return h

    def send(self, body):
        self.pid = (self.pid + 2) & 0xFFFF or 2
        b = body + bytes(max(0, 16 - len(body)))
        p = struct.pack("<IHHHHHH", 0, 0, 0, 0x1234, 0, self.pid, len(b)) + b
        self.s.sendall(struct.pack("<4H", DATA, self.node, self.pid, len(p)) + p)

    def answer(self):
        """The next final answer's body (progress answers 0x8304 are passed over)."""
        while True:
            cmd, _, _, info = self.header()
            if cmd != SDATA:
                continue
            self.fill(info)
            a = self.buf[16:info]
            self.buf = self.buf[info:]
            if a[:2] != struct.pack("<H", 0x8304):
                return a

    def ask(self, body):
        self.send(body)
        return self.answer()

    def close(self):
        try:
            self.s.close()
        except OSError:
            pass


def reg():
    b = bytes([0x02, 0x01, 201, 0]) + bytes(8) + bytes([0x11, 0x11])
    return b + bytes(22 - len(b))


def login(acct, pw):
    a, p = acct.encode(), pw.encode()
    return (bytes([0x04, 0x01]) + bytes(6) + a.ljust(30, b"\0") + bytes([1, len(a)]) + a +
            bytes([len(p)]) + p)


def code(a):
    return struct.unpack("<H", a[:2])[0] if len(a) >= 2 else 0


def logged_in(port):
    c = Client(port)
    c.ask(reg())
    if code(c.ask(login("anna", PW))) != 0x8202:
        raise SystemExit("login failed")
    return c


def new_set(refs, base=0):
    b = struct.pack("<HHH", 5, 0x01FF, len(refs))
    for r in refs:
        b += struct.pack("<IBB", base + r + 1, 53, 1)
    return b


def kill_set(th):
    return struct.pack("<HHH", 2, 1, th)


def pattern_filter(th, pattern):
    cond = struct.pack("<h", 0) + b"\xff" * 16 + struct.pack("<HhhhH", 48, 0, 0, 1, 12)
    text_at = 14 + 36
    cond += struct.pack("<H", text_at) + bytes(4) + struct.pack("<h", 0)
    assert len(cond) == 36
    return struct.pack("<HHhhhHH", 18, th, 1, 0, 1, 1, 1) + cond + pattern.encode() + b"\0"


# ---- Attackers: each loops until `stop` is set; errors end only that attacker. -------------------

def attack_pattern(port, stop):
    c = logged_in(port)
    a = c.ask(new_set(range(2000)))
    th = struct.unpack("<H", a[2:4])[0]
    pats = ["((a{1,200}){1,200}){1,50}", "(a|aa)*(b|bb)*(a|aa)*c$"]
    i = 0
    while not stop.is_set():
        a = c.ask(pattern_filter(th, pats[i % 2]))
        if code(a) == 0x8002:
            c.ask(kill_set(struct.unpack("<H", a[2:4])[0]))
        i += 1


def attack_login(port, stop):
    conns = []
    for _ in range(50):
        try:
            c = Client(port, timeout=5)
            c.ask(reg())
            conns.append(c)
        except OSError:
            break
    while not stop.is_set() and conns:
        for c in list(conns):
            try:
                c.ask(login("anna", "wrong"))
            except (OSError, EOFError):
                conns.remove(c)
                try:
                    n = Client(port, timeout=5)
                    n.ask(reg())
                    conns.append(n)
                except (OSError, EOFError):
                    pass
            if stop.is_set():
                break


def attack_churn(port, stop):
    while not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.close()
        except OSError:
            time.sleep(0.001)


def attack_slots(port, stop):
    held = []
    for _ in range(130):
        try:
            held.append(Client(port, timeout=2))
        except OSError:
            pass
    stop.wait()
    for c in held:
        c.close()


def attack_logout(port, stop):
    k = 0
    while not stop.is_set():
        try:
            c = logged_in(port)
            for s in range(20):
                c.ask(new_set(range(5000), base=10000 * s))
                if stop.is_set():
                    break
            c.close()
        except (OSError, EOFError, SystemExit):
            time.sleep(0.05)
        k += 1


ATTACKS = {"pattern": attack_pattern, "login": attack_login, "churn": attack_churn,
           "slots": attack_slots, "logout": attack_logout}
PER_PROC = {"login": 1, "slots": 1}  # one process each: they open many connections themselves


def measure(port, seconds):
    """The well-behaved client's latencies (ms) over `seconds`; its request waits at most 60 s."""
    c = logged_in(port)
    c.s.settimeout(60)
    lat = []
    end = time.time() + seconds
    while time.time() < end:
        t0 = time.perf_counter()
        a = c.ask(new_set(range(5)))
        lat.append((time.perf_counter() - t0) * 1000)
        if code(a) == 0x8002:
            c.ask(kill_set(struct.unpack("<H", a[2:4])[0]))
    c.close()
    return lat


def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(p / 100.0 * len(v)))]


def one_run(port, name, args):
    stop = multiprocessing.Event()
    procs = []
    if name != "idle":
        n = PER_PROC.get(name, args.procs)
        for _ in range(n):
            p = multiprocessing.Process(target=ATTACKS[name], args=(port, stop), daemon=True)
            p.start()
            procs.append(p)
        time.sleep(1.0)  # the attack is under way
    try:
        lat = measure(port, args.seconds)
    finally:
        stop.set()
        for p in procs:
            p.join(30)
            if p.is_alive():
                p.kill()
    time.sleep(0.5)
    return pct(lat, 50), pct(lat, 99), len(lat)


def start_dorvik(args, root, port):
    db, run = os.path.join(root, "db"), os.path.join(root, "run")
    for d in ("run/wqm", "log", "pid"):
        os.makedirs(os.path.join(root, d))
    pw = os.path.join(root, "pw")
    open(pw, "w").write(PW + "\n")
    subprocess.run([args.sampledb, "create", db, "--password-file", pw], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    subprocess.run([args.sampledb, "user", db, "anna", "--password-file", pw], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    shutil.copy(os.path.join(db, "wqm", "dbdescx.wqm"), os.path.join(run, "wqm"))
    exe = os.path.join(run, "dorvik")
    shutil.copy(args.dorvik, exe)
    v = [0] * 41
    v[4], v[29], v[31], v[32], v[34], v[39], v[40] = 1400, 4, 100000, 20, port, 1, 1
    open(os.path.join(run, "qvcomm.cfg"), "w").write("".join("%d\n" % x for x in v))
    env = dict(os.environ)
    for k in ("LC_ALL", "LC_CTYPE", "VARKONA_DEBUG_FLAG", "QVPARAM"):
        env.pop(k, None)
    env.update(VARKONA_LOGPATH=os.path.join(root, "log"), VARKONA_PIDPATH=os.path.join(root, "pid"),
               LANG="C.UTF-8")
    p = subprocess.Popen([exe, "-D" + db, "-DisableNotice"], stdin=subprocess.PIPE, env=env,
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


def stop_dorvik(p):
    t0 = time.time()
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(60)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait(30)
        return None
    return time.time() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dorvik", required=True)
    ap.add_argument("--sampledb", required=True)
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--procs", type=int, default=4)
    ap.add_argument("--only", default=",".join(ATTACKS))
    args = ap.parse_args()
    names = ["idle"] + [n for n in args.only.split(",") if n in ATTACKS]
    results = {n: [] for n in names}
    for r in range(args.runs):
        for name in names:
            # A fresh server per attack: what one attack leaves (locked addresses, sets) is not
            # the next one's load.
            root = tempfile.mkdtemp(prefix="bench_stall")
            try:
                port = free_port()
                server = start_dorvik(args, root, port)
                try:
                    results[name].append(one_run(port, name, args))
                finally:
                    took = stop_dorvik(server)
                    if took is None or took > 10:
                        print("%s: SIGTERM took %s s" % (name, took), flush=True)
            finally:
                shutil.rmtree(root, ignore_errors=True)
            p50, p99, n = results[name][-1]
            print("run %d %-8s p50 %8.2f ms  p99 %8.2f ms  (%d requests)" % (r + 1, name, p50, p99, n),
                  flush=True)
    base50 = statistics.median(x[0] for x in results["idle"])
    base99 = statistics.median(x[1] for x in results["idle"])
    print()
    print("%-8s %28s %28s %9s %9s" % ("attack", "p50 ms min/median/max", "p99 ms min/median/max",
                                      "p50/idle", "p99/idle"))
    for name in names:
        a50 = [x[0] for x in results[name]]
        a99 = [x[1] for x in results[name]]
        m50, m99 = statistics.median(a50), statistics.median(a99)
        print("%-8s %8.2f/%8.2f/%8.2f %8.2f/%8.2f/%8.2f %9.2f %9.2f" %
              (name, min(a50), m50, max(a50), min(a99), m99, max(a99), m50 / base50, m99 / base99))
    return 0


if __name__ == "__main__":
    sys.exit(main())
