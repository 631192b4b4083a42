#!/usr/bin/env python3
"""Benchmark and lost-update check of the data service in the real server, on demand (never in
CI; run it on the release build):
  python3 tools/bench/bench_dataservice.py --dorvik EXE --sampledb EXE --stub EXE [--sqlserver EXE]
      [--clients N] [--seconds S] [--runs R] [--server-cpus LIST] [--client-cpus LIST]
Makes a sample database (catalogue loaded, one account per client), starts dorvik on it and runs
N client processes, each logged in on its own connection, half of them with record versions:
  1. each increments a decimal counter in a text field of its own record and of one shared record
     (a read with the write lock, a change that releases it; 78 is retried); the final values
     must equal the acknowledged increments;
  2. each reads catalogue records by reference, one request in flight (timed from the moment every
     client is logged in), against dorvik and against
     the SQLite peer serving the same bodies by reference over the same framing (the compiled
     sqlserver given by --sqlserver, else a small Python server), R runs, the two sides one after
     the other, the order alternating run by run so that a change of the machine's load falls on
     both; then every reference is asked of the peer once and its body compared with dorvik's;
  3. the same load against tcpstub (requests of the same size, answers of the read answers'
     average size).
The servers are pinned to --server-cpus, the clients to --client-cpus (e.g. 2,3 and 4,5,6,7).
Prints "clients N seconds S runs R", "increments own=X shared=Y refused=Z errors=E", "counters ok"
(or "LOST UPDATE ..." and exit 1), per run the read rates, each side's processor time per read,
the load and how busy the server's and the clients' processors were in each side's run (when the
clients' are full, the rate is what the clients can ask, not what the server can answer),
"bodies same: K of K" (or "BODIES DIFFER ..." and exit 1), then min/median/max of "dorvik
reads/s", "<peer> reads/s", "ratio dorvik/<peer> (rate)", "ratio <peer>/dorvik (processor time
per read)", "load", then "tcpstub: R req/s" and last "ratio dorvik/tcpstub: X.XXX". Exit 0
when E is 0, no update was lost and the bodies agree. Only the standard library; the requests are
built from their byte layouts.

For kill tests, the first phase's load alone against a server that is already running:
  python3 tools/bench/bench_dataservice.py --attach PORT --ledger FILE [--clients N] [--seconds S]
The accounts bench0 .. bench(N-1) with the bench's password must exist. The counter records are
written first ("ref own K HEX" and "ref shared HEX" lines in FILE), then each acknowledged increment
is appended at once as "ack K own|shared VALUE"; a client stops when its connection ends or after
S seconds. Prints "attached clients N" and "acknowledged own=X shared=Y"; exit 0."""
import argparse
import multiprocessing
import os
import re
import selectors
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "dev"))
from loopback_port import free_port  # noqa: E402

HELLO, REPLY, DATA, SDATA = 0x8C, 0x0C, 0x0D, 0x8D
SR_WRITE, SR_READ, SR_CHANGE = 0x0201, 0x0202, 0x0203
SA_RECORD, SA_NEWREC, SA_OK, SA_LOCKMSG, SA_ERROR = 0x8200, 0x8205, 0x8202, 0x8201, 0x8FF0
NO_LOCK, WRITE_LOCK, NO_LOCK_REQ = 0, 2, 4
REC_WRITE_LOCKED = 78
DF_KERKERD = 31     # the data file of the counter records
TEXT_FIELD = 43     # a text field of it
PASSWORD = "Bench-Pw-1"


class Conn:
    """One connection of the frame protocol: the server's hello is answered; requests carry a
    packet id; answers are matched by it (notices are skipped)."""

    def __init__(self, port, hello=True):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.pid = 0
        self.node = 1
        self.last_size = 0
        if hello:
            cmd, node, magic, _ = self.header()
            if cmd != HELLO:
                raise SystemExit("no hello from the server")
            self.node = node
            self.s.sendall(struct.pack("<4H", REPLY, node, magic, node))

    def fill(self, n):
        while len(self.buf) < n:
            d = self.s.recv(1 << 16)
            if not d:
                raise EOFError("connection closed")
            self.buf += d

    def header(self):
        self.fill(8)
        h = struct.unpack("<4H", self.buf[:8])
        self.buf = self.buf[8:]
        return h

    def ask(self, body):
        self.pid = (self.pid + 2) & 0xFFFF or 2
        body = body + bytes(max(0, 16 - len(body)))
        p = struct.pack("<IHHHHHH", 0, 0, 0, 0, 0x1234, self.pid, len(body)) + body
        self.s.sendall(struct.pack("<4H", DATA, self.node, self.pid, len(p)) + p)
        while True:
            cmd, _, _, info = self.header()
            if cmd != SDATA:
                continue
            self.fill(info)
            p, self.buf = self.buf[:info], self.buf[info:]
            self.last_size = info
            a = p[16:]
            if struct.unpack("<H", a[:2])[0] == SA_LOCKMSG:
                continue
            return a


def code(a):
    return struct.unpack("<H", a[:2])[0] if len(a) >= 2 else 0


def err(a):
    return struct.unpack("<h", a[4:6])[0] if code(a) == SA_ERROR and len(a) >= 6 else 0


def reg():
    return bytes([0x02, 0x01, 201, 0]) + bytes(8) + b"\x11\x11" + bytes(8)


_OWN = {}


def own(text):
    """A text in the system's own character set (the table in qvcore/owncharset.tsv)."""
    if not _OWN:
        tsv = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "qvcore", "owncharset.tsv")
        for line in open(tsv, encoding="utf-8"):
            f = line.split("\t")
            if line.startswith("#") or len(f) < 2 or not f[1].startswith("U+"):
                continue
            c, u = int(f[0], 16), chr(int(f[1][2:], 16))
            if c < 0x100 and u not in _OWN:
                _OWN[u] = c
    return bytes(_OWN[ch] for ch in text)


def login(acct, pw):
    n = own(acct)
    return (bytes([0x04, 0x01]) + bytes(6) + n.ljust(30, b"\0") + bytes([1, len(n)]) + n +
            bytes([len(pw)]) + pw.encode())


def features_versions():
    # The setting form: one item, flag 4 on.
    item = struct.pack("<HHI", 9, 0, 4) + b"\x01"
    return bytes([0x1B, 0x01, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0]) + item + bytes(4)


def null_ref(df):
    return struct.pack("<I", 0xFFFFFF | df << 24) + b"\0\0"


def counter_body(n):
    # One string field: Tmp, FldNum 1, FixNum 0, the field number, the NUL-terminated value.
    return bytes([0, 1, 0, TEXT_FIELD]) + b"%d\0" % n


def record(req, ref, body, lock_req, version=0):
    return (struct.pack("<HHH", req, 0, len(body)) + ref + struct.pack("<HHHIHIH", 0, lock_req, 0, version,
                                                                       0xFFFF, 0, 0) + body)


def read_req(ref, lock):
    return struct.pack("<HH", SR_READ, 0) + ref + struct.pack("<H", lock) + bytes(8)


def body_of(a):
    n = struct.unpack("<H", a[4:6])[0]
    return a[30:30 + n]


def open_session(port, k, versions):
    c = Conn(port)
    a = c.ask(reg())
    if code(a) == 0x810C:
        # The server examines only so many password hashes a second: a login that many clients
        # send together may be refused unexamined (error 133, uncounted) and is sent again later.
        for attempt in range(12):
            a = c.ask(login("bench%d" % k, PASSWORD))
            if code(a) == SA_OK or err(a) != 133:
                break
            time.sleep(0.25 * (attempt + 1))
    if code(a) != SA_OK:
        raise SystemExit("client %d: no login (error %d)" % (k, err(a)))
    if versions and code(c.ask(features_versions())) != SA_OK:
        raise SystemExit("client %d: record versions refused" % k)
    return c


def increment(c, ref, versions, counts):
    """One increment; True when acknowledged. Retries while another holds the write lock."""
    while True:
        a = c.ask(read_req(ref, WRITE_LOCK))
        res = struct.unpack("<H", a[12:14])[0] if code(a) == SA_RECORD else err(a)
        if res == REC_WRITE_LOCKED:
            counts["refused"] += 1
            continue
        if code(a) != SA_RECORD or res:
            counts["errors"] += 1
            return False
        m = re.match(rb"\0\x01\0\x2b(\d+)\0", body_of(a))
        version = struct.unpack("<I", a[18:22])[0] if versions else 0
        n = int(m.group(1)) if m else -1
        a = c.ask(record(SR_CHANGE, ref, counter_body(n + 1), NO_LOCK, version))
        if code(a) != SA_OK or n < 0:
            counts["errors"] += 1
            return False
        return n + 1  # the value stored (true)


def phase_counters(port, k, own, shared, seconds, start, q):
    versions = k % 2 == 1
    c = open_session(port, k, versions)
    counts = {"own": 0, "shared": 0, "refused": 0, "errors": 0}
    start.get()
    end = time.time() + seconds
    while time.time() < end:
        if increment(c, own, versions, counts):
            counts["own"] += 1
        if increment(c, shared, versions, counts):
            counts["shared"] += 1
    q.put((k, counts))


def phase_attached(port, k, own, shared, seconds, ledger, start, q):
    """The counter load of one client until its connection ends: each acknowledged value goes
    to the ledger at once (one line, one write)."""
    counts = {"own": 0, "shared": 0, "refused": 0, "errors": 0}
    versions = k % 2 == 1
    try:
        c = open_session(port, k, versions)
    except (OSError, EOFError, SystemExit):
        start.get()
        q.put((k, counts))
        return
    start.get()
    end = time.time() + seconds
    with open(ledger, "a", buffering=1) as out:
        try:
            while time.time() < end:
                for what, ref in (("own", own), ("shared", shared)):
                    v = increment(c, ref, versions, counts)
                    if v:
                        counts[what] += 1
                        out.write("ack %d %s %d\n" % (k, what, v))
        except (OSError, EOFError, struct.error):
            pass
    q.put((k, counts))


def attach(args):
    n, secs = max(1, args.clients), max(1, args.seconds)
    c = open_session(args.attach, 0, False)
    refs = []
    for _ in range(n + 1):
        a = c.ask(record(SR_WRITE, null_ref(DF_KERKERD), counter_body(0), NO_LOCK))
        if code(a) != SA_NEWREC:
            raise SystemExit("counter record not written: error %d" % err(a))
        refs.append(a[6:12])
    with open(args.ledger, "a") as out:
        out.write("ref shared %s\n" % refs[0].hex())
        for k in range(n):
            out.write("ref own %d %s\n" % (k, refs[k + 1].hex()))
    print("attached clients %d" % n, flush=True)
    res = run_all(phase_attached, [(args.attach, k, refs[k + 1], refs[0], secs, args.ledger) for k in range(n)],
                  secs)
    print("acknowledged own=%d shared=%d" % (sum(r["own"] for _, r in res), sum(r["shared"] for _, r in res)))
    return 0


def phase_reads(port, k, refs, seconds, hello, login_it, cpus, start, q):
    if cpus:
        os.sched_setaffinity(0, cpus)
    c = open_session(port, k, False) if login_it else Conn(port, hello)
    q.put(READY)  # logged in: the timed part begins once every client is
    reads = sizes = 0
    start.get()
    end = time.time() + seconds
    i = k
    while time.time() < end:
        req = refs[i % len(refs)]
        i += 1
        a = c.ask(req)
        if code(a) in (SA_ERROR, 0):
            q.put((k, -1, 0))
            return
        reads += 1
        sizes += c.last_size
    q.put((k, reads, sizes))


READY = "ready"


def run_all(target, argsets, seconds, started=None, ready=False):
    """Runs target in one process per argument set; all start together (started, when given, is
    called then) and each puts its result in the queue. With ready, each first puts READY once
    its session is open, and the start waits for all of them: a login's password check (costly
    by design, and rationed by the server) then falls outside the timed part."""
    start, q = multiprocessing.Queue(), multiprocessing.Queue()
    procs = [multiprocessing.Process(target=target, args=a + (start, q)) for a in argsets]
    for p in procs:
        p.start()
    if ready:
        for _ in procs:
            if q.get(timeout=seconds + 120) != READY:
                raise SystemExit("a client ended before its session was open")
    time.sleep(1.0)
    if started:
        started()
    for _ in procs:
        start.put(1)
    out = [q.get(timeout=seconds + 120) for _ in procs]
    for p in procs:
        p.join(60)
    return out


def sqlite_server(port, db, ready):
    """A trivial loopback server: hello, then each read request answered with the stored body
    of its reference, in a record answer's layout."""
    con = sqlite3.connect(db)
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(64)
    sel = selectors.DefaultSelector()
    sel.register(ls, selectors.EVENT_READ)
    ready.put(1)
    bufs = {}
    node = 0
    while True:
        for key, _ in sel.select():
            s = key.fileobj
            if s is ls:
                c, _ = ls.accept()
                c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                node += 1
                c.sendall(struct.pack("<4H", HELLO, node, 0xABBA, 0))
                bufs[c] = b""
                sel.register(c, selectors.EVENT_READ)
                continue
            d = s.recv(1 << 16)
            if not d:
                sel.unregister(s)
                s.close()
                continue
            b = bufs[s] + d
            while len(b) >= 8:
                cmd, nd, pid, info = struct.unpack("<4H", b[:8])
                if cmd != DATA:
                    b = b[8:]
                    continue
                if len(b) < 8 + info:
                    break
                p, b = b[8:8 + info], b[8 + info:]
                ref = p[16 + 4:16 + 10]
                row = con.execute("SELECT body FROM rec WHERE ref = ?", (ref,)).fetchone()
                body = row[0] if row else b""
                a = struct.pack("<HHH", SA_RECORD, SR_READ, len(body)) + ref + bytes(18) + body
                out = p[:12] + struct.pack("<HH", pid, len(a)) + a
                s.sendall(struct.pack("<4H", SDATA, nd, pid, len(out)) + out)
            bufs[s] = b


def pinned(cpus):
    """A preexec function that pins the child to cpus (None: as the parent)."""
    return (lambda: os.sched_setaffinity(0, cpus)) if cpus else None


def cpu_ns(pid):
    """Processor time of process pid so far, in nanoseconds (the scheduler's own account)."""
    try:
        return int(open("/proc/%d/schedstat" % pid).read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0


def load_text():
    try:
        return open("/proc/loadavg").read().split()[0]
    except OSError:
        return "?"


def spread(xs, fmt="%.3f"):
    xs = sorted(xs)
    return "/".join(fmt % x for x in (xs[0], xs[len(xs) // 2], xs[-1]))


def cores_ticks(cpus):
    """(busy, all) clock ticks of the processors cpus (every processor when None) so far."""
    busy = total = 0
    try:
        for line in open("/proc/stat"):
            f = line.split()
            if not f[0].startswith("cpu") or f[0] == "cpu" or (cpus and int(f[0][3:]) not in cpus):
                continue
            t = [int(x) for x in f[1:8]]
            total += sum(t)
            busy += sum(t) - t[3] - t[4]  # all but idle and iowait
    except (OSError, ValueError):
        pass
    return busy, total


def busy_share(t0, t1):
    return 100.0 * (t1[0] - t0[0]) / max(1, t1[1] - t0[1])


def read_run(port, pid, reqs, args, login_it):
    """One timed read run of every client against the server on port (process pid): reads/s,
    processor microseconds per read, the bytes answered, errors, and how busy the servers' and the
    clients' processors were (percent): a rate whose clients' processors were full is their
    capacity, not the server's."""
    c0 = []

    def started():
        c0.extend((cpu_ns(pid), cores_ticks(args.server_cpus), cores_ticks(args.client_cpus)))

    res = run_all(phase_reads, [(port, k, reqs, args.seconds, True, login_it, args.client_cpus)
                                for k in range(args.clients)], args.seconds, started, ready=True)
    used = cpu_ns(pid) - c0[0]
    sbusy = busy_share(c0[1], cores_ticks(args.server_cpus))
    cbusy = busy_share(c0[2], cores_ticks(args.client_cpus))
    reads = sum(r for _, r, _ in res if r > 0)
    sizes = sum(s for _, r, s in res if r > 0)
    errors = sum(1 for _, r, _ in res if r < 0)
    # The clients' own clock: every client ran `seconds` after the common start.
    return reads / args.seconds, used / 1000.0 / max(1, reads), sizes, reads, errors, sbusy, cbusy


def start_peer(args, db):
    """The SQLite peer on db: the compiled sqlserver (--sqlserver) or the Python server; answers
    (port, pid, what to stop, name)."""
    if args.sqlserver:
        p = subprocess.Popen([args.sqlserver, db, "0"], stdout=subprocess.PIPE, preexec_fn=pinned(args.server_cpus))
        line = p.stdout.readline().decode().split()
        if len(line) < 2 or line[0] != "READY":
            raise SystemExit("sqlserver did not start")
        return int(line[1]), p.pid, p, "sqlserver"
    qport = free_port()
    ready = multiprocessing.Queue()
    sp = multiprocessing.Process(target=sqlite_server, args=(qport, db, ready), daemon=True)
    sp.start()
    if args.server_cpus:
        os.sched_setaffinity(sp.pid, args.server_cpus)
    ready.get(timeout=60)
    return qport, sp.pid, sp, "sqlite-python"


def stop_peer(p):
    if isinstance(p, subprocess.Popen):
        stop(p)
    else:
        p.terminate()
        p.join(30)


def start_dorvik(args, root, db, port, rules=""):
    """dorvik on db at port; rules: limit or address lines after the numbers of qvcomm.cfg."""
    run = os.path.join(root, "run")
    for d in ("run/wqm", "log", "pid"):
        os.makedirs(os.path.join(root, d))
    shutil.copy(os.path.join(db, "wqm", "dbdescx.wqm"), os.path.join(run, "wqm"))
    exe = os.path.join(run, "dorvik")
    shutil.copy(args.dorvik, exe)
    v = [0] * 41
    v[4], v[29], v[31], v[32], v[34], v[39], v[40] = 1400, 4, 100000, 20, port, 1, 1
    open(os.path.join(run, "qvcomm.cfg"), "w").write("".join("%d\n" % x for x in v) + rules)
    env = dict(os.environ)
    for k in ("LC_ALL", "LC_CTYPE", "VARKONA_DEBUG_FLAG", "QVPARAM"):
        env.pop(k, None)
    env.update(VARKONA_LOGPATH=os.path.join(root, "log"), VARKONA_PIDPATH=os.path.join(root, "pid"),
               LANG="C.UTF-8")
    p = subprocess.Popen([exe, "-D" + db], stdin=subprocess.PIPE, env=env, preexec_fn=pinned(args.server_cpus),
                         stdout=open(os.path.join(root, "stdout"), "wb"),
                         stderr=open(os.path.join(root, "stderr"), "wb"))
    end = time.time() + 60
    while time.time() < end:
        if p.poll() is not None:
            raise SystemExit("dorvik ended with %d before it was ready" % p.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return p
        except OSError:
            time.sleep(0.1)
    p.kill()
    p.wait(30)
    raise SystemExit("dorvik was not ready within 60 s")


def stop(p):
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(60)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait(30)


def parse_ref(t):
    """A reference in its text form: data file letters (48-73 one letter "a".."z", 74-255
    "ca".."iz", 0-47 "bv".."aa"), the record number, ".uniq" when the reuse counter is not 1."""
    m = re.fullmatch(r"([a-z]{1,2})(\d+)(?:\.(\d+))?", t)
    if not m:
        return None
    letters = m.group(1)
    if len(letters) == 1:
        df = ord(letters) - 49
    else:
        a, b = ord(letters[0]), ord(letters[1])
        df = 26 * a + b - 37 if a > ord("b") else 106 - 26 * a - b
    uniq = int(m.group(3)) if m.group(3) else 1
    return struct.pack("<IH", int(m.group(2)) | (df & 0xFF) << 24, uniq)


def catalogue_refs(args, db):
    """The references of the stored records, from the sample database's listing."""
    out = subprocess.run([args.sampledb, "list", db], check=True, capture_output=True, timeout=300).stdout
    refs = []
    for line in out.decode("utf-8", "replace").splitlines():
        if line.startswith("record "):
            r = parse_ref(line.split()[1])
            if r:
                refs.append(r)
    return refs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dorvik")
    ap.add_argument("--sampledb")
    ap.add_argument("--stub")
    ap.add_argument("--sqlserver", help="the compiled SQLite peer (default: a Python server)")
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--server-cpus", default="", help="processors the servers are pinned to (e.g. 2,3)")
    ap.add_argument("--client-cpus", default="", help="processors the clients are pinned to")
    ap.add_argument("--attach", type=int, metavar="PORT")
    ap.add_argument("--ledger", metavar="FILE")
    args = ap.parse_args()
    if args.attach is not None:
        if not args.ledger:
            ap.error("--attach needs --ledger")
        return attach(args)
    missing = ["--" + x for x in ("dorvik", "sampledb", "stub") if not getattr(args, x)]
    if missing:
        ap.error("the following arguments are required: " + ", ".join(missing))
    cpu_set = lambda t: {int(x) for x in t.split(",") if x} or None
    args.server_cpus, args.client_cpus = cpu_set(args.server_cpus), cpu_set(args.client_cpus)
    n = args.clients = max(1, args.clients)
    secs = args.seconds = max(1, args.seconds)
    args.runs = max(1, args.runs)
    root = tempfile.mkdtemp(prefix="bench_ds")
    ok = True
    lines = []
    try:
        db = os.path.join(root, "db")
        pw = os.path.join(root, "pw")
        open(pw, "w").write(PASSWORD + "\n")
        quiet = dict(check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
        subprocess.run([args.sampledb, "create", db, "--password-file", pw], **quiet)
        here = os.path.dirname(os.path.abspath(__file__))
        subprocess.run([args.sampledb, "load", db, os.path.join(here, "..", "sample", "catalogue.txt")], **quiet)
        for k in range(n):
            subprocess.run([args.sampledb, "user", db, "bench%d" % k, "--password-file", pw], **quiet)
        refs = catalogue_refs(args, db)
        if not refs:
            raise SystemExit("no records listed")
        port = free_port()
        server = start_dorvik(args, root, db, port)
        peer = None
        try:
            c = open_session(port, 0, False)
            mine = []
            for _ in range(n + 1):
                a = c.ask(record(SR_WRITE, null_ref(DF_KERKERD), counter_body(0), NO_LOCK))
                if code(a) != SA_NEWREC:
                    raise SystemExit("counter record not written: error %d" % err(a))
                mine.append(a[6:12])
            shared, own = mine[0], mine[1:]
            res = run_all(phase_counters, [(port, k, own[k], shared, secs) for k in range(n)], secs)
            tot = {"own": 0, "shared": 0, "refused": 0, "errors": 0}
            per = {}
            for k, counts in res:
                per[k] = counts
                for x in tot:
                    tot[x] += counts[x]
            lost = []
            for k in range(n):
                a = c.ask(read_req(own[k], NO_LOCK_REQ))
                m = re.match(rb"\0\x01\0\x2b(\d+)\0", body_of(a)) if code(a) == SA_RECORD else None
                got = int(m.group(1)) if m else -1
                if got != per[k]["own"]:
                    lost.append("own%d=%d/%d" % (k, got, per[k]["own"]))
            a = c.ask(read_req(shared, NO_LOCK_REQ))
            m = re.match(rb"\0\x01\0\x2b(\d+)\0", body_of(a)) if code(a) == SA_RECORD else None
            got = int(m.group(1)) if m else -1
            if got != tot["shared"]:
                lost.append("shared=%d/%d" % (got, tot["shared"]))
            # Phase 2: reads by reference, dorvik and the SQLite peer over the bodies dorvik answers.
            reqs = [read_req(r, NO_LOCK_REQ) for r in refs]
            bodies = {}
            for r in refs:
                a = c.ask(read_req(r, NO_LOCK_REQ))
                if code(a) == SA_RECORD:
                    bodies[r] = body_of(a)
            c.s.close()
            sq = os.path.join(root, "bodies.sqlite")
            con = sqlite3.connect(sq)
            con.execute("CREATE TABLE rec (ref BLOB PRIMARY KEY, body BLOB)")
            con.executemany("INSERT INTO rec VALUES (?, ?)", list(bodies.items()))
            con.commit()
            con.close()
            pport, ppid, peer, pname = start_peer(args, sq)
            rd, rp, ratios, cd, cp, cratios, loads = [], [], [], [], [], [], []
            sizes = reads = 0
            for i in range(args.runs):
                l0 = load_text()
                sides = [("d", port, server.pid, True), ("p", pport, ppid, False)]
                got = {}
                for side, sport_, spid, login_it in (sides if i % 2 == 0 else sides[::-1]):
                    got[side] = read_run(sport_, spid, reqs, args, login_it)
                    if got[side][4]:
                        tot["errors"] += got[side][4]
                d, p_ = got["d"], got["p"]
                sizes += d[2]
                reads += d[3]
                rd.append(d[0])
                rp.append(p_[0])
                ratios.append(d[0] / max(p_[0], 1e-9))
                cd.append(d[1])
                cp.append(p_[1])
                cratios.append(p_[1] / max(d[1], 1e-9))
                l1 = load_text()
                loads += [float(x) for x in (l0, l1) if x != "?"]
                lines.append("run %d: dorvik %.0f reads/s %.1f us/read, %s %.0f reads/s %.1f us/read; "
                             "ratio %.3f (rate) %.3f (processor time); load %s..%s; busy: server cores "
                             "%.0f%% and %.0f%%, client cores %.0f%% and %.0f%%" %
                             (i + 1, d[0], d[1], pname, p_[0], p_[1], ratios[-1], cratios[-1], l0, l1, d[5], p_[5],
                              d[6], p_[6]))
            # Every reference asked of the peer once: the same body as dorvik's.
            pc = Conn(pport)
            diff = [r.hex() for r in refs if r in bodies and body_of(pc.ask(read_req(r, NO_LOCK_REQ))) != bodies[r]]
            pc.s.close()
        finally:
            if peer is not None:
                stop_peer(peer)
            stop(server)
        avg = max(20, sizes // max(1, reads))
        # Phase 3: tcpstub, requests of the read request's size answered with avg bytes. Receipts
        # are left out as for dorvik (tcp_skiparrived), so each answer is one write there too.
        sport = free_port()
        v = [0] * 41
        v[4], v[29], v[31], v[32], v[34], v[39], v[40] = 1400, 4, 100000, 2, sport, 1, 1
        cfg = os.path.join(root, "stub.cfg")
        open(cfg, "w").write("".join("%d\n" % x for x in v))
        stub = subprocess.Popen([args.stub, "-c", cfg], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                preexec_fn=pinned(args.server_cpus))
        line = stub.stdout.readline().decode().split()
        if len(line) < 2 or line[0] != "READY":
            raise SystemExit("tcpstub did not start")
        try:
            sreq = [struct.pack("<HH", 0x01F2, max(2, avg - 16)) + bytes(16)]
            res = run_all(phase_reads, [(sport, k, sreq, secs, True, False, args.client_cpus) for k in range(n)],
                          secs, ready=True)
            r_stub = sum(max(0, r) for _, r, _ in res) / secs
        finally:
            stub.terminate()
            try:
                stub.wait(30)
            except subprocess.TimeoutExpired:
                stub.kill()
    finally:
        if not os.environ.get("BENCH_KEEP"):
            shutil.rmtree(root, ignore_errors=True)
    print("clients %d seconds %d runs %d" % (n, secs, args.runs))
    print("increments own=%d shared=%d refused=%d errors=%d" % (tot["own"], tot["shared"], tot["refused"],
                                                               tot["errors"]))
    if lost:
        print("LOST UPDATE " + " ".join(lost))
        ok = False
    else:
        print("counters ok")
    for t in lines:
        print(t)
    if diff:
        print("BODIES DIFFER %d of %d: %s" % (len(diff), len(bodies), " ".join(diff[:10])))
        ok = False
    else:
        print("bodies same: %d of %d" % (len(bodies), len(bodies)))
    print("dorvik reads/s min/median/max: %s" % spread(rd, "%.0f"))
    print("%s reads/s min/median/max: %s" % (pname, spread(rp, "%.0f")))
    print("ratio dorvik/%s (rate) min/median/max: %s" % (pname, spread(ratios)))
    print("ratio %s/dorvik (processor time per read) min/median/max: %s" % (pname, spread(cratios)))
    if loads:
        print("load min/max: %.1f/%.1f" % (min(loads), max(loads)))
    print("tcpstub: %.0f req/s" % r_stub)
    print("ratio dorvik/tcpstub: %.3f" % (sorted(rd)[len(rd) // 2] / max(r_stub, 1e-9)))
    return 0 if ok and tot["errors"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
