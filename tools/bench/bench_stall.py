#!/usr/bin/env python3
"""Stall benchmark of the real server (run on demand, never in CI; run it on the release build):
the request latency of one well-behaved client while other clients attack dorvik's one thread,
beside the same client's latency on the idle server in the same run, the log's growth and the
time SIGTERM takes under each attack.

  python3 tools/bench/bench_stall.py --dorvik build-release/dorvik --sampledb build-release/sampledb
                               [--seconds 5] [--runs 3] [--procs 4] [--only pattern,login,...]

A sample database (catalogue loaded, the account anna) is made once; every measurement starts
dorvik afresh on a copy of it, on a free loopback port, with the default connection limits. The
well-behaved client connects from 127.0.0.2; the attackers from 127.0.0.1, or, for the attacks
marked (many), from 4,096 addresses of 127.64.0.0/16 picked at random for each connection (all
loopback), so the per-address limits tell them apart as they would tell a library's desk from a
hostile host, and the many-address attacks meet what the per-address limits cannot see.
Before an attack starts the client logs in once and leaves (a user who logged in before); during
the attack it logs in again and then repeats, one request at a time, a fixed mix: a question that
makes a hit set (srQCompile "S0 = KERESS ..."), three record reads by reference, a listing of ten
title keys from the index, and the kill of the set (not answered); the latency of each answered
request is recorded. The attacks, each alone while the client measures:
  pattern  --procs logged-in clients run filter questions with hostile patterns (a nested counted
           repetition past the matcher's bounds, and nested stars that trap a backtracking matcher)
           over a hit set of the catalogue;
  login    the back-off flood: 50 connections of one address send logins with a wrong password as
           fast as they are answered (a dropped connection is opened again);
  churn    --procs processes open and close connections as fast as they can;
  slots    130 connections that answer the hello and then sit idle;
  logout   --procs clients log in, make 20 sets of 5000 references each and drop the connection;
  mchurn   (many) --procs processes open and close connections as fast as the machine allows;
           the rate reached is printed;
  mslots   (many) 140 connections that answer the hello and sit idle, each closed one opened
           again at once;
  slowloris (many) 130 connections that send a frame header a byte every 2 s;
  guess    (many) password guessing at anna: 50 connections, each from a new address, send one
           wrong password each and are replaced;
  walk     (many) --procs read-only-style users each make a set of 5000, try to put a null
           reference into it, keep it past the logout, start a projection through field 70 and
           leave at once, again and again;
  noread   10 logged-in clients send 60 KB echo requests (srTest) and never read.
At the end of each attack's measurement SIGTERM is sent while the attack still runs, and the time
to the server's exit is printed ("stop" column; "HUNG" when it did not end within 30 s). The log
growth is that of the log file, standard output and standard error together while the attack
ran, in MB a minute.

Prints a line per run and attack, then per attack: p50 and p99 (ms) as min/median/max over the
runs, the idle server's medians, the ratios of the medians, the largest log growth and stop
time, and the load average. Before the runs every request kind is checked once on an idle server
(exit 1 with the reason when one does not answer as expected). Only the standard library; every
wait is bounded."""
import argparse
import multiprocessing
import os
import random
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "dev"))
from loopback_port import free_port  # noqa: E402
import bench_dataservice as ds  # noqa: E402  (the frame reader and the request builders)
from bench_dataservice import DATA, HELLO, REPLY, SDATA, code, err, login, own, reg  # noqa: E402,F401

PW = "Bench-Secret-1"
SA_THNEW, SA_RECORD, SA_OK, SA_ERROR, SA_WORK, SA_REGISTERED = 0x8002, 0x8200, 0x8202, 0x8FF0, 0x8304, 0x810C
SR_READ, SR_GET_EXP_PERC, IF_CIM = 0x0202, 783, 48
GOOD_ADDR, BAD_ADDR = "127.0.0.2", "127.0.0.1"
GOOD_QUESTION = "S0 = KERESS SZAVAK=opera"
HOSTILE = ["((a{1,200}){1,200}){1,50}", "(a*)*(b*)*(a*)*c$", "(.*a){12}x", "(x+x+)+y"]


class Conn(ds.Conn):
    """One connection of the frame protocol from a given loopback address: the server's hello is
    answered; each request carries its packet id; progress answers and notices are skipped."""

    def __init__(self, port, src=BAD_ADDR, timeout=30):
        self.s = socket.socket()
        self.s.settimeout(timeout)
        self.s.bind((src, 0))
        self.s.connect(("127.0.0.1", port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.pid = 0
        cmd, node, magic, _ = self.header()
        if cmd != HELLO:
            raise EOFError("no hello")
        self.node = node
        self.s.sendall(struct.pack("<4H", REPLY, node, magic, node))

    def send(self, body):
        self.pid = (self.pid + 2) & 0xFFFF or 2
        body = body + bytes(max(0, 16 - len(body)))
        # The packet header as the server's clients write it: the packet id at 12, the length at 14.
        p = struct.pack("<IHHHHHH", 0, 0, 0, 0, 0x1234, self.pid, len(body)) + body
        self.s.sendall(struct.pack("<4H", DATA, self.node, self.pid, len(p)) + p)

    def answer(self):
        while True:
            cmd, _, _, info = self.header()
            if cmd != SDATA:
                continue
            self.fill(info)
            p, self.buf = self.buf[:info], self.buf[info:]
            a = p[16:]
            if code(a) in (SA_WORK, 0x8201) or struct.unpack("<H", p[12:14])[0] != self.pid:
                continue
            return a

    def ask(self, body):
        self.send(body)
        return self.answer()

    def close(self):
        try:
            self.s.close()
        except OSError:
            pass


def question(text):
    t = own(text)
    return struct.pack("<HHH", 0x0116, 1, len(t) + 1) + t + b"\0"


def read_req(ref):
    return struct.pack("<HH", SR_READ, 0) + ref + struct.pack("<H", 4) + bytes(8)


def listing():
    return struct.pack("<HhhhbhH", SR_GET_EXP_PERC, IF_CIM, 0, 10, 0, 0, 511)


def new_set(n, base):
    b = struct.pack("<HHH", 5, 0x01FF, n)
    for r in range(n):
        b += struct.pack("<IBB", base + r + 1, 53, 1)
    return b


def kill_set(th):
    return struct.pack("<HHH", 2, 1, th)


def logged_in(port, src, timeout=30):
    c = Conn(port, src, timeout)
    a = c.ask(reg())
    if code(a) != SA_REGISTERED:
        raise EOFError("registration answered %x" % code(a))
    a = c.ask(login("anna", PW))
    if code(a) != SA_OK:
        raise EOFError("login answered %x error %d" % (code(a), err(a)))
    return c


# ---- The well-behaved client --------------------------------------------------------------------

def good_round(c, refs, k, lat=None):
    """One round of the mix; each request's latency (ms) appended to lat. Answers are checked."""
    def timed(body):
        t0 = time.perf_counter()
        a = c.ask(body)
        if lat is not None:
            lat.append((time.perf_counter() - t0) * 1000)
        return a

    a = timed(question(GOOD_QUESTION))
    if code(a) != SA_THNEW or struct.unpack("<i", a[4:8])[0] <= 0:
        raise RuntimeError("question answered %x error %d" % (code(a), err(a)))
    th = struct.unpack("<H", a[2:4])[0]
    for i in range(3):
        a = timed(read_req(refs[(3 * k + i) % len(refs)]))
        if code(a) != SA_RECORD:
            raise RuntimeError("read answered %x error %d" % (code(a), err(a)))
    a = timed(listing())
    if code(a) == SA_ERROR:
        raise RuntimeError("listing answered error %d" % err(a))
    c.send(kill_set(th))  # not answered


def measure(port, refs, seconds):
    """The latencies (ms) and the number of requests that were not answered within 60 s (each
    counted as 60 s; the client connects again)."""
    c = logged_in(port, GOOD_ADDR, timeout=60)
    lat = []
    lost = 0
    end = time.time() + seconds
    k = 0
    while time.time() < end:
        try:
            good_round(c, refs, k, lat)
        except (OSError, EOFError):
            lost += 1
            lat.append(60000.0)
            c.close()
            c = logged_in(port, GOOD_ADDR, timeout=60)
        k += 1
    c.close()
    return lat, lost


# ---- Attackers: each loops until `stop` is set; its own errors end only its current step. --------

def attack_pattern(port, stop):
    while not stop.is_set():
        try:
            c = logged_in(port, BAD_ADDR)
            i = 0
            while not stop.is_set():
                pat = HOSTILE[i % len(HOSTILE)]
                c.ask(question("S1 = KERESS SZAVAK=opera\nS0 = VALOGASS S1 dokumentum ahol cim ~= \"%s\"" % pat))
                i += 1
        except (OSError, EOFError):
            time.sleep(0.05)


def attack_login(port, stop):
    conns = []
    while not stop.is_set():
        while len(conns) < 50 and not stop.is_set():
            try:
                c = Conn(port, BAD_ADDR, timeout=5)
                c.ask(reg())
                c.send(login("anna", "wrong"))
                conns.append(c)
            except (OSError, EOFError):
                time.sleep(0.01)
                break
        for c in list(conns):
            if stop.is_set():
                break
            try:
                c.answer()
                c.send(login("anna", "wrong"))
            except (OSError, EOFError):
                c.close()
                conns.remove(c)
    for c in conns:
        c.close()


def attack_churn(port, stop):
    while not stop.is_set():
        try:
            s = socket.socket()
            s.settimeout(5)
            s.bind((BAD_ADDR, 0))
            s.connect(("127.0.0.1", port))
            s.close()
        except OSError:
            time.sleep(0.001)


def attack_slots(port, stop):
    held = []
    for _ in range(130):
        if stop.is_set():
            break
        try:
            held.append(Conn(port, BAD_ADDR, timeout=2))
        except (OSError, EOFError):
            pass
    stop.wait(600)
    for c in held:
        c.close()


def attack_logout(port, stop):
    k = 0
    while not stop.is_set():
        try:
            c = logged_in(port, BAD_ADDR)
            for s in range(20):
                c.ask(new_set(5000, 10000 * s))
                if stop.is_set():
                    break
            c.close()
        except (OSError, EOFError):
            time.sleep(0.05)
        k += 1


# ---- Attacks from many addresses ----------------------------------------------------------------

def many_addr():
    """A loopback address of 127.64.0.0/16 other than the good client's (4,096 of them)."""
    k = random.randrange(4096)
    return "127.%d.%d.%d" % (64 + (k >> 12), (k >> 6) & 63, 1 + (k & 63))


def attack_mchurn(port, stop, counter=None):
    n = 0
    while not stop.is_set():
        try:
            s = socket.socket()
            s.settimeout(5)
            s.bind((many_addr(), 0))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.connect(("127.0.0.1", port))
            s.close()
            n += 1
        except OSError:
            time.sleep(0.001)
    if counter is not None:
        with counter.get_lock():
            counter.value += n


def attack_mslots(port, stop):
    held = []
    while not stop.is_set():
        while len(held) < 140 and not stop.is_set():
            try:
                held.append(Conn(port, many_addr(), timeout=2))
            except (OSError, EOFError):
                time.sleep(0.01)
                break
        # A connection that gave way is seen closed; it is opened again.
        for c in list(held):
            try:
                c.s.settimeout(0.0)
                if c.s.recv(1) == b"":
                    c.close()
                    held.remove(c)
            except BlockingIOError:
                pass
            except OSError:
                c.close()
                held.remove(c)
        stop.wait(0.2)
    for c in held:
        c.close()


def attack_slowloris(port, stop):
    held = []
    while not stop.is_set():
        while len(held) < 130 and not stop.is_set():
            try:
                held.append([Conn(port, many_addr(), timeout=2), 0])
            except (OSError, EOFError):
                time.sleep(0.01)
                break
        hdr = struct.pack("<4H", DATA, 0, 2, 400)
        for h in list(held):
            c, k = h
            try:
                if k < len(hdr):
                    c.s.send(hdr[k:k + 1])
                else:
                    c.s.send(b"\0")
                h[1] = k + 1
            except OSError:
                c.close()
                held.remove(h)
        stop.wait(2.0)
    for c, _ in held:
        c.close()


def attack_guess(port, stop):
    conns = []
    k = 0
    while not stop.is_set():
        while len(conns) < 50 and not stop.is_set():
            try:
                c = Conn(port, many_addr(), timeout=5)
                c.ask(reg())
                c.send(login("anna", "guess-%d" % k))
                k += 1
                conns.append(c)
            except (OSError, EOFError):
                time.sleep(0.01)
                break
        for c in list(conns):
            if stop.is_set():
                break
            try:
                c.answer()
            except (OSError, EOFError):
                pass
            c.close()
            conns.remove(c)
    for c in conns:
        c.close()


def projection(th):
    """srThProj of set th through field 70 of record type 53, four levels (rpThProj, 338 bytes)."""
    b = struct.pack("<HH", 13, th) + struct.pack("<IH", 0xFFFFFFFF, 0xFFFF)
    b += struct.pack("<40h", *([-1] * 40)) + struct.pack("<4h", *([-1] * 4))
    b += struct.pack("<hhHH", 0, 0, 4, 1)
    b += struct.pack("<hhh", -1, 53, 0) + bytes([70]) + bytes(7)
    for _ in range(15):
        b += struct.pack("<hhh", -1, -1, 0) + bytes(8)
    b += struct.pack("<HHHH", 0x11FF, 0xFFFF, 0xFFFF, 4)
    return b + b"\0"


def attack_walk(port, stop):
    k = 0
    while not stop.is_set():
        try:
            c = logged_in(port, many_addr())
            a = c.ask(new_set(5000, 10000 * (k % 50)))
            th = struct.unpack("<H", a[2:4])[0]
            c.ask(struct.pack("<HHHH", 3, th, 0, 1) + bytes([0xFF] * 4 + [1, 0]))
            c.send(struct.pack("<HHB", 12, th, 1))
            c.send(projection(th))
            c.close()
        except (OSError, EOFError, struct.error):
            time.sleep(0.05)
        k += 1


def attack_noread(port, stop):
    conns = []
    for _ in range(10):
        try:
            c = logged_in(port, BAD_ADDR)
            c.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            conns.append(c)
        except (OSError, EOFError):
            pass
    echo = struct.pack("<H", 0x010B) + bytes(60000)
    while not stop.is_set():
        for c in conns:
            try:
                c.s.settimeout(0.05)
                c.send(echo)
            except OSError:
                pass
        stop.wait(0.01)
    for c in conns:
        c.close()


ATTACKS = {"pattern": attack_pattern, "login": attack_login, "churn": attack_churn,
           "slots": attack_slots, "logout": attack_logout, "mchurn": attack_mchurn,
           "mslots": attack_mslots, "slowloris": attack_slowloris, "guess": attack_guess,
           "walk": attack_walk, "noread": attack_noread}
# One process each: they open their many connections themselves.
ONE_PROC = {"login", "slots", "mslots", "slowloris", "guess", "noread"}


def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(p / 100.0 * len(v)))]


# ---- The server ---------------------------------------------------------------------------------

def make_db(args, root):
    db = os.path.join(root, "db")
    pw = os.path.join(root, "pw")
    open(pw, "w").write(PW + "\n")
    quiet = dict(check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
    subprocess.run([args.sampledb, "create", db, "--password-file", pw], **quiet)
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.run([args.sampledb, "load", db, os.path.join(here, "..", "sample", "catalogue.txt")], **quiet)
    subprocess.run([args.sampledb, "user", db, "anna", "--password-file", pw], **quiet)
    out = subprocess.run([args.sampledb, "list", db], check=True, capture_output=True, timeout=300).stdout
    refs = []
    for line in out.decode("utf-8", "replace").splitlines():
        f = line.split()
        if line.startswith("record ") and len(f) > 2 and f[2] == "DOK":
            refs.append(f[1])
    return db, refs


def parse_ref(t):
    """A reference in its text form (one or two data-file letters, the record number)."""
    letters = t.rstrip("0123456789.")
    num = t[len(letters):].split(".")
    uniq = int(num[1]) if len(num) > 1 else 1
    if len(letters) == 1:
        df = ord(letters) - 49
    else:
        a, b = ord(letters[0]), ord(letters[1])
        df = 26 * a + b - 37 if a > ord("b") else 106 - 26 * a - b
    return struct.pack("<IH", int(num[0]) | (df & 0xFF) << 24, uniq)


def start_dorvik(args, root, template):
    """dorvik on a copy of the database; a start that fails (a port taken between its choice and
    the listen: the churn attack leaves many loopback ports in TIME_WAIT) is tried again on
    another port."""
    for attempt in range(5):
        shutil.rmtree(root, ignore_errors=True)
        started = try_start(args, root, template)
        if started:
            return started
    raise SystemExit("dorvik did not start (5 ports tried); see %s" % root)


def try_start(args, root, template):
    db, run = os.path.join(root, "db"), os.path.join(root, "run")
    shutil.copytree(template, db)
    for d in ("run/wqm", "log", "pid"):
        os.makedirs(os.path.join(root, d))
    shutil.copy(os.path.join(db, "wqm", "dbdescx.wqm"), os.path.join(run, "wqm"))
    exe = os.path.join(run, "dorvik")
    shutil.copy(args.dorvik, exe)
    port = free_port()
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
    end = time.time() + 60
    while time.time() < end:
        if p.poll() is not None:
            return None
        try:
            Conn(port, GOOD_ADDR, timeout=2).close()
            return p, port
        except (OSError, EOFError):
            time.sleep(0.1)
    p.kill()
    p.wait(30)
    raise SystemExit("dorvik was not ready within 60 s")


def stop_dorvik(p, limit=30):
    """SIGTERM; the seconds to the exit, None when it had to be killed."""
    t0 = time.time()
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(limit)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait(30)
        return None
    return time.time() - t0


def check_requests(port, refs):
    """Every request kind of the mix answers as expected on the idle server."""
    c = logged_in(port, GOOD_ADDR)
    good_round(c, refs, 0)
    a = c.ask(question("S1 = KERESS SZAVAK=opera\nS0 = VALOGASS S1 dokumentum ahol cim ~= \".\""))
    if code(a) != SA_THNEW:
        raise RuntimeError("pattern filter answered %x error %d" % (code(a), err(a)))
    a = c.ask(question("S1 = KERESS SZAVAK=opera\nS0 = VALOGASS S1 dokumentum ahol cim ~= \"%s\"" % HOSTILE[0]))
    if code(a) != SA_ERROR:
        raise RuntimeError("a pattern past the bounds answered %x" % code(a))
    a = c.ask(new_set(5000, 0))
    if code(a) != SA_THNEW:
        raise RuntimeError("new set answered %x error %d" % (code(a), err(a)))
    c.close()


def log_bytes(root):
    n = 0
    for f in (os.path.join(root, "log", "dorvik.log"), os.path.join(root, "stdout"),
              os.path.join(root, "stderr")):
        try:
            n += os.path.getsize(f)
        except OSError:
            pass
    return n


def one_run(args, root, template, refs, name):
    p, port = start_dorvik(args, root, template)
    stop = multiprocessing.Event()
    counter = multiprocessing.Value("l", 0)
    procs = []
    took = None
    rate = None
    try:
        logged_in(port, GOOD_ADDR).close()  # a user who logged in before the attack
        log0, t0 = log_bytes(root), time.time()
        if name != "idle":
            for _ in range(1 if name in ONE_PROC else args.procs):
                extra = (counter,) if name == "mchurn" else ()
                pr = multiprocessing.Process(target=ATTACKS[name], args=(port, stop) + extra,
                                             daemon=True)
                pr.start()
                procs.append(pr)
            time.sleep(1.0)  # the attack is under way
        lat, lost = measure(port, refs, args.seconds)
        growth = (log_bytes(root) - log0) / 1e6 / ((time.time() - t0) / 60.0)
    finally:
        t_stop = time.time()
        took = stop_dorvik(p)
        stop.set()
        for pr in procs:
            pr.join(30)
            if pr.is_alive():
                pr.kill()
                pr.join(10)
        if name == "mchurn":
            rate = counter.value / max(0.001, t_stop - t0)
    return pct(lat, 50), pct(lat, 99), len(lat), took, lost, growth, rate


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dorvik", required=True)
    ap.add_argument("--sampledb", required=True)
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--procs", type=int, default=4)
    ap.add_argument("--only", default=",".join(ATTACKS))
    args = ap.parse_args()
    try:
        socket.socket().bind((GOOD_ADDR, 0))
    except OSError:
        raise SystemExit("cannot bind %s (the benchmark needs 127.0.0.0/8 on loopback)" % GOOD_ADDR)
    names = ["idle"] + [n for n in args.only.split(",") if n in ATTACKS]
    top = tempfile.mkdtemp(prefix="bench_stall")
    load0 = os.getloadavg()
    try:
        template, texts = make_db(args, top)
        refs = [parse_ref(t) for t in texts]
        if not refs:
            raise SystemExit("no catalogue records listed")
        root = os.path.join(top, "check")
        p, port = start_dorvik(args, root, template)
        try:
            check_requests(port, refs)
        except (RuntimeError, OSError, EOFError) as e:
            print("request check failed: %s" % e)
            return 1
        finally:
            stop_dorvik(p)
        results = {n: [] for n in names}
        for r in range(args.runs):
            for name in names:
                root = os.path.join(top, "%s%d" % (name, r))
                res = one_run(args, root, template, refs, name)
                shutil.rmtree(root, ignore_errors=True)
                results[name].append(res)
                p50, p99, n, took, lost, growth, rate = res
                print("run %d %-9s p50 %8.2f ms  p99 %8.2f ms  %6d requests  %d unanswered  "
                      "log %.3f MB/min  stop %s%s" %
                      (r + 1, name, p50, p99, n, lost, growth, "HUNG" if took is None else "%.2f s" % took,
                       "" if rate is None else "  %.0f connections/s" % rate), flush=True)
    finally:
        shutil.rmtree(top, ignore_errors=True)
    load1 = os.getloadavg()
    base50 = statistics.median(x[0] for x in results["idle"])
    base99 = statistics.median(x[1] for x in results["idle"])
    print()
    print("%-9s %26s %26s %9s %9s %9s %9s %10s %8s" % ("attack", "p50 ms min/median/max", "p99 ms min/median/max",
                                                        "idle p50", "idle p99", "p50 x", "p99 x", "log MB/min",
                                                        "stop max"))
    for name in names:
        a50 = [x[0] for x in results[name]]
        a99 = [x[1] for x in results[name]]
        stops = [x[3] for x in results[name]]
        m50, m99 = statistics.median(a50), statistics.median(a99)
        print("%-9s %8.2f/%8.2f/%8.2f %8.2f/%8.2f/%8.2f %9.2f %9.2f %9.2f %9.2f %10.3f %8s" %
              (name, min(a50), m50, max(a50), min(a99), m99, max(a99), base50, base99, m50 / base50,
               m99 / base99, max(x[5] for x in results[name]),
               "HUNG" if None in stops else "%.2fs" % max(stops)))
    print("load average before %.2f %.2f %.2f, after %.2f %.2f %.2f" % (load0 + load1))
    return 1 if any(x[3] is None for v in results.values() for x in v) else 0


if __name__ == "__main__":
    sys.exit(main())
