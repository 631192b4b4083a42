#!/usr/bin/env python3
"""End-to-end scenarios of the server transport: a client written from the frame format
(socket, struct, zlib only) against the tcpstub harness over loopback.
Usage: tcp_scenarios.py TCPSTUB [--load] [name ...]. Exit 1 on any failure.
Every blocking wait has a time-out; every harness run must end with exit 0, "EXIT live=0" and
an opened/closed event pair per connection."""
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "dev"))
from loopback_port import free_port  # noqa: E402

STUB = sys.argv[1]
ARGS = sys.argv[2:]
TMP = tempfile.mkdtemp(prefix="tcpstub")
fails = []

HELLO, REPLY, DATA, SDATA, ARRIVED, NOMEM, CLOSE = 0x8C, 0x0C, 0x0D, 0x8D, 0x8B, 0x8A, 0x0F
MAGIC, NOARR = 0xABBA, 0xBAAB


def check(cond, what):
    if not cond:
        fails.append(what)
        print("FAIL:", what, flush=True)
    return cond


def config(port, ticks=2, max_pending=1000, asock=0, maxconn=0, skip=0, nodelay=1, rules=""):
    v = [0] * 41
    v[4] = 1400          # udp_MTU
    v[29] = 4            # membin_small
    v[31] = max_pending
    v[32] = ticks
    v[34], v[35], v[36], v[39], v[40] = port, asock, maxconn, skip, nodelay
    return "".join("%d\n" % x for x in v) + rules


class Stub:
    def __init__(self, z=None, deadtick=None, masked=False, sigpending=None, env=None, **kw):
        self.port = free_port()
        path = os.path.join(TMP, "c%d.cfg" % self.port)
        open(path, "w").write(config(self.port, **kw))
        args = [STUB, "-c", path]
        if z is not None:
            args += ["-z", str(z)]
        if deadtick is not None:
            args += ["-deadtick", str(deadtick)]
        def pre():
            if masked:  # the level signals blocked by the parent, inherited across exec
                signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGALRM, signal.SIGIO,
                                                          signal.SIGRTMIN, signal.SIGRTMIN + 1,
                                                          signal.SIGTERM, signal.SIGHUP])
            if sigpending is not None:
                import resource
                resource.setrlimit(resource.RLIMIT_SIGPENDING, (sigpending, sigpending))
        e = dict(os.environ)
        e.pop("VARKONA_DEBUG_FLAG", None)
        e.update(env or {})
        self.p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  preexec_fn=pre, env=e)
        self.lines = []
        self.obuf = b""
        line = self._line(60)
        check(line == "READY %d" % self.port, "READY line: %r" % line)

    def _line(self, timeout):
        fd = self.p.stdout.fileno()
        end = time.time() + timeout
        while b"\n" not in self.obuf:
            left = end - time.time()
            if left <= 0:
                return None
            r, _, _ = select.select([fd], [], [], left)
            if not r:
                return None
            d = os.read(fd, 65536)
            if not d:
                return None
            self.obuf += d
        l, self.obuf = self.obuf.split(b"\n", 1)
        l = l.decode("latin-1")
        self.lines.append(l)
        return l

    def stop(self, name, connections=None):
        self.p.send_signal(signal.SIGTERM)
        try:
            out, err = self.p.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            self.p.kill()
            out, err = self.p.communicate()
            check(False, "%s: harness did not stop" % name)
        lines = self.lines + (self.obuf + out).decode("latin-1").splitlines()
        check(self.p.returncode == 0, "%s: exit %s\n%s" % (name, self.p.returncode,
                                                            err.decode("latin-1")[-2000:]))
        check(lines and lines[-1] == "EXIT live=0", "%s: last line %r" % (name, lines[-1:]))
        opened = sorted(l.split()[1] for l in lines if l.startswith("EVENT") and
                        l.endswith("opened"))
        closed = sorted(l.split()[1] for l in lines if l.startswith("EVENT") and
                        l.endswith("closed"))
        check(opened == closed, "%s: opened %s closed %s" % (name, opened, closed))
        if connections is not None:
            check(len(opened) == connections, "%s: %d connections, want %d" %
                  (name, len(opened), connections))
        return lines, err.decode("latin-1")


def pkt(code, pid, body=b"", error=0, client=0, link=0, sender=0x1234, length=None):
    b = struct.pack("<H", code) + body
    b += bytes(max(0, 16 - len(b)))
    n = len(b) if length is None else length
    return struct.pack("<IHHHHHH", link, 0, error, client, sender, pid, n) + b


class Client:
    def __init__(self, stub, reply=True, magic=None, bind=None, rcvbuf=None):
        self.s = socket.socket()
        if rcvbuf:
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if bind:
            self.s.bind((bind, 0))
        self.s.settimeout(10)
        self.s.connect(("127.0.0.1", stub.port))
        self.buf = b""
        self.node = None
        self.magic = None
        if reply:
            self.hello(magic)

    def hello(self, magic=None):
        cmd, node, m, info = self.header(10)
        check(cmd == HELLO and node == info, "hello %x %x %x %x" % (cmd, node, m, info))
        self.node, self.magic = node, m
        self.send_hdr(REPLY, node, m if magic is None else magic, node)

    def send_hdr(self, cmd, node, pid, info):
        self.s.sendall(struct.pack("<4H", cmd, node, pid, info))

    def send(self, packet, frame_id=None, info=None, node=None):
        pid = struct.unpack("<H", packet[12:14])[0] if frame_id is None else frame_id
        self.send_hdr(DATA, self.node if node is None else node, pid,
                      len(packet) if info is None else info)
        self.s.sendall(packet)

    def fill(self, n, timeout):
        end = time.time() + timeout
        while len(self.buf) < n:
            left = end - time.time()
            if left <= 0:
                return False
            self.s.settimeout(left)
            try:
                d = self.s.recv(1 << 20)
            except (socket.timeout, ConnectionResetError):
                return False
            if not d:
                return False
            self.buf += d
        return True

    def header(self, timeout=30):
        if not self.fill(8, timeout):
            return None
        h = struct.unpack("<4H", self.buf[:8])
        self.buf = self.buf[8:]
        return h

    def frame(self, timeout=30):
        """The next frame: (cmd, node, frame id, info, packet bytes or None)."""
        h = self.header(timeout)
        if h is None:
            return None
        if h[0] == SDATA:
            if not self.fill(h[3], timeout):
                return None
            p = self.buf[:h[3]]
            self.buf = self.buf[h[3]:]
            return h + (p,)
        return h + (None,)

    def answer(self, timeout=30):
        """The next data frame's packet, skipping receipts."""
        while True:
            f = self.frame(timeout)
            if f is None or f[0] == SDATA:
                return f and f[4]
            if f[0] not in (ARRIVED, NOMEM):
                check(False, "unexpected frame %r" % (f[:4],))
                return None

    def closed(self, timeout=30):
        """True when the server ends the stream (after any frames it still sends)."""
        end = time.time() + timeout
        while time.time() < end:
            self.s.settimeout(max(0.01, end - time.time()))
            try:
                d = self.s.recv(65536)
            except socket.timeout:
                return False
            except ConnectionResetError:
                return True
            if not d:
                return True
            self.buf += d
        return False

    def quiet(self, t=0.3):
        """No frame arrives within t seconds."""
        self.s.settimeout(t)
        try:
            d = self.s.recv(65536)
        except socket.timeout:
            return True
        self.buf += d
        return False

    def close(self):
        self.s.close()


def hdr(p):
    return struct.unpack("<IHHHHHH", p[:16])


def test_echo(name, stub, cl, pid=2, size=40, error=0x3400):
    body = bytes((i * 7 + 3) % 256 for i in range(size - 2))
    cl.send(pkt(0x010B, pid, body, error=error))
    a = cl.answer()
    if not check(a is not None, "%s: no answer" % name):
        return
    link, ret, err, client, sender, apid, length = hdr(a)
    check((link, ret, err & 0xFF00, client, apid, length) ==
          (0, pid, error & 0xFF00, cl.node, pid, size) and err & 0xFF == 0,
          "%s: answer header %r" % (name, hdr(a)))
    check(a[16:18] == struct.pack("<H", 0x8202) and a[18:] == body, "%s: answer body" % name)


SCEN = {}


def scenario(f):
    SCEN[f.__name__] = f
    return f


@scenario
def hello_magic():
    for skip, reply, want_hello, receipts in [(0, None, MAGIC, True), (1, NOARR, NOARR, False),
                                              (1, MAGIC, NOARR, True), (0, NOARR, MAGIC, True)]:
        st = Stub(skip=skip)
        cl = Client(st, magic=reply)
        check(cl.magic == want_hello, "hello magic %x want %x" % (cl.magic, want_hello))
        cl.send(pkt(0x010B, 2))
        f = cl.frame()
        check(f is not None and (f[0] == ARRIVED) == receipts and
              (not receipts or (f[2], f[3]) == (2, cl.node)),
              "receipts skip=%d reply=%r: %r" % (skip, reply, f and f[:4]))
        if receipts:
            f = cl.frame()
        check(f is not None and f[0] == SDATA and f[2] & 1 == 1, "data frame odd id %r" %
              (f and f[:4],))
        cl.close()
        st.stop("hello_magic", 1)


@scenario
def answers_and_refusals():
    st = Stub()
    cl = Client(st)
    test_echo("srTest", st, cl)
    test_echo("srTest 65000", st, cl, pid=4, size=65000)
    # A big answer.
    cl.send(pkt(0x01F2, 6, struct.pack("<H", 65000)))
    a = cl.answer()
    check(a is not None and len(a) == 65016 and a[16:20] == struct.pack("<HH", 0x81F2, 65000) and
          all(a[16 + i] == i % 251 for i in range(4, 65000, 997)), "big answer")
    # Unknown codes and server-only codes from a client: error 133, no connection event.
    for pid, code in enumerate([0x0777, 0x011D, 0x0118, 0x0119, 0x0010, 0x0304, 0x0310], 10):
        cl.send(pkt(code, pid * 2, bytes(range(1, 30))))
        a = cl.answer()
        check(a is not None and a[16:22] == struct.pack("<HHh", 0x8FF0, code, 133) and
              hdr(a)[5] == pid * 2, "133 for %x: %r" % (code, a and a[:24]))
    # Forged client and link; priority 3 is queued as 0.
    for prio, queue in [(0, 0), (1, 1), (2, 2), (3, 0)]:
        cl.send(pkt(0x01F0, 100 + prio * 2, error=0x5500 | prio, client=77, link=0xDEADBEEF))
        a = cl.answer()
        if check(a is not None, "probe answer"):
            code, client, pid, err, length, link, origin, q = struct.unpack("<HHHHHIBB", a[16:32])
            check((code, client, pid, err, length, link, origin, q) ==
                  (0x81F0, cl.node, 100 + prio * 2, 0x5500 | prio, 16, 0, 1, queue),
                  "probe %r" % ((code, client, pid, err, length, link, origin, q),))
            check(hdr(a)[3] == cl.node, "answer goes to the sender's node")
    cl.close()
    lines, _ = st.stop("answers_and_refusals", 1)
    check(len([l for l in lines if l.startswith("EVENT")]) == 2, "no extra connection events")


def closes(name, st, action, hello=True):
    cl = Client(st, reply=hello)
    action(cl)
    check(cl.closed(), "%s: connection not closed" % name)
    cl.close()
    other = Client(st)
    test_echo(name + " (server goes on)", st, other)
    other.close()


@scenario
def violations():
    st = Stub()
    good = pkt(0x010B, 2, bytes(30))
    cases = {
        "frame id 0": lambda c: c.send(pkt(0x010B, 0, bytes(30)), frame_id=0),
        "frame id != packet id": lambda c: c.send(good, frame_id=4),
        "packet id 0": lambda c: c.send(pkt(0x010B, 0, bytes(30)), frame_id=2),
        "both cancel bits": lambda c: c.send(pkt(0x010B, 2, bytes(30), error=0x0C)),
        "info 0": lambda c: c.send_hdr(DATA, c.node, 2, 0),
        "info 31": lambda c: c.send_hdr(DATA, c.node, 2, 31),
        "info 65017": lambda c: c.send_hdr(DATA, c.node, 2, 65017),
        "info 65280": lambda c: c.send_hdr(DATA, c.node, 2, 65280),
        "info 65281": lambda c: c.send_hdr(DATA, c.node, 2, 65281),
        "14-byte body": lambda c: c.send(pkt(0x010B, 2, length=14)[:30]),
        "info 4 more": lambda c: c.send(good + bytes(4), info=len(good) + 4),
        "info 2 less": lambda c: c.send(good[:-2], info=len(good) - 2),
        "other node": lambda c: c.send(good, node=c.node + 1),
        "unknown command": lambda c: c.send_hdr(0x33, c.node, 2, c.node),
        "server command": lambda c: c.send_hdr(SDATA, c.node, 2, 32),
        "close frame": lambda c: c.send_hdr(CLOSE, c.node, MAGIC, c.node),
    }
    for name, action in cases.items():
        closes(name, st, action)

    def before_reply(c):
        c.hello_hdr = c.header()
        c.send_hdr(DATA, c.hello_hdr[1], 2, len(good))
        c.s.sendall(good)
    closes("data before hello reply", st, before_reply, hello=False)
    for name, f in {"reply wrong magic": lambda n, m: (REPLY, n, 0x1234, n),
                    "reply wrong node": lambda n, m: (REPLY, n + 1, m, n + 1),
                    "reply wrong info": lambda n, m: (REPLY, n, m, n + 1),
                    "second reply": None}.items():
        def act(c, f=f):
            h = c.header()
            if f is None:
                c.send_hdr(REPLY, h[1], h[2], h[1])
                c.send_hdr(REPLY, h[1], h[2], h[1])
            else:
                c.send_hdr(*f(h[1], h[2]))
        closes(name, st, act, hello=False)
    # Truncated header and body at end of stream: discarded, the server goes on.
    for cut in (3, 8 + 20):
        c = Client(st)
        c.s.sendall((struct.pack("<4H", DATA, c.node, 2, len(good)) + good)[:cut])
        c.s.shutdown(socket.SHUT_WR)
        check(c.closed(), "truncated %d: closed" % cut)
        c.close()
    other = Client(st)
    test_echo("after truncation", st, other)
    other.close()
    st.stop("violations")


@scenario
def duplicates():
    st = Stub()
    cl = Client(st)
    for pid in range(2, 20, 2):
        test_echo("dup fill %d" % pid, st, cl, pid=pid)
    # ids 4..18 are the last 8: a repeat gets ARRIVED and no answer.
    cl.send(pkt(0x010B, 10, bytes(20)))
    f = cl.frame()
    check(f is not None and f[0] == ARRIVED and f[2] == 10, "duplicate receipt %r" %
          (f and f[:4],))
    check(cl.quiet(0.4), "duplicate answered")
    # id 2 is the 9th back: served.
    test_echo("9th back", st, cl, pid=2)
    cl.close()
    st.stop("duplicates", 1)


@scenario
def pipelined_behind_big_answers():
    st = Stub()
    cl = Client(st, rcvbuf=4096)
    for i in range(8):
        cl.send(pkt(0x01F2, 2 + 2 * i, struct.pack("<H", 65000)))
    for i in range(8):
        cl.send(pkt(0x010B, 100 + 2 * i, bytes(40)))
    got = {}
    for _ in range(16):
        a = cl.answer(30)
        if not check(a is not None, "pipelined: missing answer"):
            break
        got[hdr(a)[5]] = a
    check(sorted(got) == sorted([2 + 2 * i for i in range(8)] + [100 + 2 * i for i in range(8)]),
          "pipelined answers %r" % sorted(got))
    cl.close()
    st.stop("pipelined", 1)


@scenario
def nomem_and_resend():
    st = Stub(max_pending=2)
    cl = Client(st)
    other = Client(st)
    cl.send(pkt(0x01F1, 2, struct.pack("<I", 1500)))
    check(cl.answer() is not None, "hold answered")
    for pid in (4, 6, 8, 10):
        cl.send(pkt(0x010B, pid, bytes(20)))
    frames = []
    end = time.time() + 1
    while time.time() < end:
        f = cl.frame(0.2)
        if f:
            frames.append(f[:4])
    nomem = [f[2] for f in frames if f[0] == NOMEM]
    check(nomem, "NOMEM receipts %r" % frames)
    time.sleep(0.5)
    for pid in nomem:
        cl.send(pkt(0x010B, pid, bytes(20)))
    answers = []
    end = time.time() + 10
    while len(answers) < 4 and time.time() < end:
        f = cl.frame(1)
        if f and f[0] == SDATA:
            answers.append(hdr(f[4])[5])
        elif f and f[0] == NOMEM:
            time.sleep(0.5)
            cl.send(pkt(0x010B, f[2], bytes(20)))
    check(sorted(answers) == [4, 6, 8, 10], "served once each: %r" % answers)
    check(cl.quiet(0.5), "an extra answer")
    cl.close()
    other.close()
    st.stop("nomem", 2)


@scenario
def cancel_orders():
    st = Stub()
    a, b = Client(st), Client(st)
    a.send(pkt(0x01F1, 2, struct.pack("<I", 800)))
    check(a.answer() is not None, "hold")
    a.send(pkt(0x010B, 4, bytes(20)))
    a.send(pkt(0x0304, 6, bytes(20)))
    b.send(pkt(0x010B, 4, bytes(20)))
    time.sleep(0.1)
    a.send(pkt(0x0001, 8, struct.pack("<H", 4) + bytes(10), error=0x08))
    a.send(pkt(0x0001, 10, struct.pack("<H", 6) + bytes(10), error=0x04))
    got = []
    end = time.time() + 3
    while time.time() < end:
        f = a.frame(0.3)
        if f and f[0] == SDATA:
            got.append(hdr(f[4])[5])
    check(got == [], "a's cancelled requests answered: %r" % got)
    ab = b.answer(5)
    check(ab is not None and hdr(ab)[5] == 4, "b's request served")
    a.close()
    b.close()
    st.stop("cancel", 2)


@scenario
def limits_and_filter():
    st = Stub(maxconn=3)
    cls = [Client(st) for _ in range(3)]
    extra = Client(st, reply=False)
    check(extra.closed(30) and not extra.buf, "connection 4 refused at once")
    extra.close()
    for c in cls:
        test_echo("maxconn member", st, c)
        c.close()
    st.stop("maxconn", 3)
    st = Stub(rules="deny 127.0.0.2\n")
    c = Client(st, reply=False, bind="127.0.0.2")
    check(c.closed(30) and not c.buf, "127.0.0.2 refused")
    c.close()
    ok = Client(st, bind="127.0.0.3")
    test_echo("127.0.0.3 allowed", st, ok)
    ok.close()
    st.stop("deny one", 1)
    st = Stub(rules="deny all\n")
    c = Client(st, reply=False)
    check(c.closed(30) and not c.buf, "deny all")
    c.close()
    st.stop("deny all", 0)



def admitted(c, timeout=10):
    """True when the server greets the connection, False when it closes it without a word."""
    f = c.frame(timeout)
    if f is None:
        return False
    check(f[0] == HELLO, "first frame %r" % (f[:4],))
    c.node, c.magic = f[1], f[2]
    c.send_hdr(REPLY, c.node, c.magic, c.node)
    return True


def count_lines(err, what):
    """The transport's count lines ("=TcpAccept: ..." on standard error) that mention `what`."""
    return [l[1:] for l in err.splitlines() if l.startswith("=TcpAccept:") and what in l]


@scenario
def per_address_caps():
    # Connection rate: a burst from one address beyond the bucket is closed at once; another
    # address is served at the same moment, and the first is admitted again after a second. The
    # burst stays within the listen backlog (10), so that the kernel does not spread it out.
    st = Stub(rules="limit connrate 3\nlimit connslots 0\n")
    burst = [Client(st, reply=False) for _ in range(9)]
    other = Client(st, reply=False, bind="127.0.0.2")
    got = [admitted(c) for c in burst]
    check(3 <= sum(got) <= 5, "rate 3: %d of a burst of 9 admitted" % sum(got))
    check(admitted(other), "another address is admitted during the burst")
    test_echo("rate: other address", st, other)
    for c, ok in zip(burst, got):
        if ok:
            test_echo("rate: admitted", st, c)
    time.sleep(1.2)
    again = Client(st, reply=False)
    check(admitted(again), "admitted again after the bucket refilled")
    for c in burst + [other, again]:
        c.close()
    _, err = st.stop("connrate")
    refused = count_lines(err, "refused")
    check(1 <= len(refused) <= 3 and sum(int(l.split()[1]) for l in refused) == 9 - sum(got),
          "refusals as count lines: %r" % refused)

    # Connection slots: the fourth connection of an address is refused while another address is
    # admitted; a slot given back is taken again.
    st = Stub(rules="limit connslots 3\nlimit connrate 0\n")
    held = [Client(st) for _ in range(3)]
    extra = Client(st, reply=False)
    check(not admitted(extra) and not extra.buf, "fourth connection of one address refused")
    extra.close()
    other = Client(st, reply=False, bind="127.0.0.2")
    check(admitted(other), "another address admitted beside three held slots")
    test_echo("slots: other address", st, other)
    held.pop(0).close()
    ok = False
    end = time.time() + 10
    while not ok and time.time() < end:  # the close reaches the listener's table
        c = Client(st, reply=False)
        ok = admitted(c, 2)
        if ok:
            test_echo("slots: freed slot reused", st, c)
            held.append(c)
        else:
            c.close()
            time.sleep(0.1)
    check(ok, "a freed slot is taken again")
    for c in held + [other]:
        c.close()
    st.stop("connslots")


@scenario
def node_queue_bound():
    # A client that floods requests while the loop is busy: past its node-queue bound its requests
    # wait in the kernel, not in the server's queues; another client is served meanwhile, and the
    # flooding client gets every answer, none dropped.
    st = Stub(rules="limit nodequeue 4\n")
    flood, other = Client(st), Client(st, bind="127.0.0.2")
    flood.send(pkt(0x01F1, 2, struct.pack("<I", 1500)))
    check(flood.answer() is not None, "hold answered")
    total = 200
    for i in range(total):
        flood.send(pkt(0x010B, 4 + 2 * i, b"x" * 20))
    for i in range(3):
        other.send(pkt(0x010B, 2 + 2 * i, b"y" * 20))
    got = [other.answer(30) for _ in range(3)]
    check(all(a is not None and a[16:18] == struct.pack("<H", 0x8202) for a in got),
          "the other client is served after the hold")
    ids = []
    while len(ids) < total:
        a = flood.answer(10)
        if a is None:
            break
        ids.append(hdr(a)[5])
    check(ids == [4 + 2 * i for i in range(total)],
          "flooding client: %d of %d answered, in order" % (len(ids), total))
    test_echo("flooding client served afterwards", st, flood, pid=1000)
    flood.close()
    other.close()
    _, err = st.stop("nodequeue", 2)
    check(not count_lines(err, "dropped"), "nothing dropped: %r" % count_lines(err, "dropped"))


@scenario
def pipelined_receipts_and_cancels():
    # A client pipelines far more than its share while the loop is busy, cancel orders among its
    # requests: reading waits in the kernel past the share and takes the rest in order; a receipt
    # comes for every request, each request not cancelled is answered once, a cancelled one at
    # most once (its order may come after it was served), and nothing is dropped.
    st = Stub(rules="limit nodequeue 4\n")
    cl = Client(st)
    cl.send(pkt(0x01F1, 2, struct.pack("<I", 800)))
    check(cl.answer() is not None, "hold answered")
    ids, cancelled = [4 + 2 * i for i in range(60)], set()
    for k, pid in enumerate(ids):
        cl.send(pkt(0x010B, pid, bytes(20)))
        if k % 10 == 9:
            cl.send(pkt(0x0001, 1000 + 2 * k, struct.pack("<H", pid) + bytes(10), error=0x08))
            cancelled.add(pid)
    receipts, answers = set(), []
    end = time.time() + 30
    while time.time() < end:
        f = cl.frame(1.0)
        if f is None:
            if set(ids) - cancelled <= set(answers):
                break
            continue
        if f[0] == ARRIVED:
            receipts.add(f[2])
        elif f[0] == SDATA:
            answers.append(hdr(f[4])[5])
    check(set(ids) <= receipts, "a receipt for every request: %r missing" %
          sorted(set(ids) - receipts))
    check(len(answers) == len(set(answers)), "answered twice: %r" % answers)
    check(set(ids) - cancelled <= set(answers) <= set(ids),
          "answers %r, cancelled %r" % (sorted(answers), sorted(cancelled)))
    test_echo("pipelined: served afterwards", st, cl, pid=2000)
    cl.close()
    _, err = st.stop("pipelined cancels", 1)
    check(not count_lines(err, "dropped"), "nothing dropped: %r" % count_lines(err, "dropped"))


@scenario
def unread_answers_hold_reading():
    # A client that sends big requests and reads none of their answers: once its answers wait,
    # its further requests stay in the kernel (its sends stop going out) instead of being read,
    # answered into memory without bound or dropped; another client is served meanwhile; when it
    # reads, every request it sent is answered, in order, none lost. Without receipts (the client
    # takes the offer to skip them), whose writing would stall its reading as well.
    st = Stub(skip=1)
    flood = Client(st, rcvbuf=4096)
    check(flood.magic == NOARR, "unread: receipts skipped")
    flood.s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
    other = Client(st, bind="127.0.0.2")
    body = bytes(i % 251 for i in range(60000))
    total = 1000  # 60 MB: far more than the kernel's buffers of one connection hold
    frames = [struct.pack("<4H", DATA, flood.node, 2 + 2 * i, 16 + 2 + len(body)) +
              pkt(0x010B, 2 + 2 * i, body) for i in range(total)]
    flood.s.setblocking(False)
    sent, at = 0, 0  # whole frames sent, bytes of the next one
    while sent < total:
        try:
            at += flood.s.send(frames[sent][at:])
        except BlockingIOError:
            # Stalled: nothing more goes out for a while.
            _, w, _ = select.select([], [flood.s], [], 2.0)
            if not w:
                break
            continue
        if at == len(frames[sent]):
            sent, at = sent + 1, 0
    check(sent < total, "the unread client's sends went on: %d of %d frames sent" % (sent, total))
    test_echo("unread: another client", st, other)
    # It reads now (and sends the rest of a frame cut short): every frame sent is answered.
    want = sent + (1 if at else 0)
    flood.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    buf, got, pending = b"", [], frames[sent][at:] if at else b""
    end = time.time() + 60
    while len(got) < want and time.time() < end:
        r, w, _ = select.select([flood.s], [flood.s] if pending else [], [], 1.0)
        if w:
            try:
                pending = pending[flood.s.send(pending):]
            except BlockingIOError:
                pass
        if r:
            try:
                d = flood.s.recv(1 << 20)
            except BlockingIOError:
                continue
            if not d:
                break
            buf += d
        while len(buf) >= 8:
            cmd, _, _, info = struct.unpack("<4H", buf[:8])
            n = 8 + (info if cmd == SDATA else 0)
            if len(buf) < n:
                break
            if cmd == SDATA:
                a = buf[8:n]
                got.append(hdr(a)[5])
                check(a[16:18] == struct.pack("<H", 0x8202) and a[18:] == body,
                      "unread: answer body of %d" % hdr(a)[5])
            else:
                check(False, "unread: frame %x" % cmd)
            buf = buf[n:]
    check(got == [2 + 2 * i for i in range(want)],
          "unread: %d answers of %d frames, first %r" % (len(got), want, got[:5]))
    flood.close()
    other.close()
    _, err = st.stop("unread", 2)
    dropped = count_lines(err, "dropped")
    check(sum(int(l.split("requests dropped")[0].split()[-1]) for l in dropped) == 0,
          "unread: nothing dropped: %r" % dropped)


def envelope(code, p, flags=1, size=None):
    body = p[16:]
    z = zlib.compressobj(6, zlib.DEFLATED, 31)
    blob = z.compress(body) + z.flush()
    e = struct.pack("<HIIHHI", code, flags, 0, len(body) if size is None else size, len(blob),
                    0) + blob + b"\0"
    h = list(hdr(p))
    h[6] = len(e)
    return struct.pack("<IHHHHHH", *h) + e


@scenario
def compression():
    for z in (0, 1, 2):
        st = Stub(z=z)
        cl = Client(st)
        body = bytes(i % 13 for i in range(3000))
        cl.send(pkt(0x010B, 2, body))
        a = cl.answer()
        code = struct.unpack("<H", a[16:18])[0]
        if z == 1:
            if check(code == 0x0125, "z1 answer is an envelope %x" % code):
                f, crc, size, bs, res = struct.unpack("<IIHHI", a[18:34])
                plain = zlib.decompress(a[34:34 + bs], 31)
                check(plain[:2] == struct.pack("<H", 0x8202) and plain[2:] == body and
                      size == len(plain) and hdr(a)[6] == bs + 19, "z1 envelope contents")
        else:
            check(code == 0x8202 and a[18:] == body, "z%d plain answer" % z)
        cl.send(envelope(0x0125, pkt(0x010B, 4, body)))
        a = cl.answer()
        if z == 0:
            check(a[16:22] == struct.pack("<HHh", 0x8FF0, 0x0125, 133), "z0 envelope not opened")
        else:
            code = struct.unpack("<H", a[16:18])[0]
            if code == 0x0125:
                a = a[:16] + zlib.decompress(a[34:34 + struct.unpack("<H", a[28:30])[0]], 31)
            check(a[16:18] == struct.pack("<H", 0x8202) and a[18:] == body,
                  "z%d envelope request opened" % z)
        if z:
            cl.send(envelope(0x0125, pkt(0x010B, 6, body), size=15))
            a = cl.answer()
            code = struct.unpack("<H", a[16:18])[0]
            if code == 0x0125:
                a = a[:16] + zlib.decompress(a[34:34 + struct.unpack("<H", a[28:30])[0]], 31)
            check(a[16:22] == struct.pack("<HHh", 0x8FF0, 0x0125, 133), "z%d malformed 133" % z)
        cl.close()
        st.stop("compression %d" % z, 1)


@scenario
def idle_drop():
    st = Stub(deadtick=10)  # 10 ticks of 100 ms
    idle = Client(st)
    silent = Client(st, reply=False)
    busy = Client(st)
    end = time.time() + 3
    while time.time() < end:
        test_echo("busy", st, busy, pid=2 + 2 * int((end - time.time()) * 10) % 60000)
        time.sleep(0.1)
    check(idle.closed(30), "idle connection dropped")
    check(silent.closed(30), "never-answering connection dropped")
    test_echo("busy kept", st, busy, pid=60002)
    for c in (idle, silent, busy):
        c.close()
    st.stop("idle", 3)


@scenario
def sigterm_delivers():
    st = Stub()
    cl = Client(st, rcvbuf=4096)
    for i in range(4):
        cl.send(pkt(0x01F2, 2 + 2 * i, struct.pack("<H", 65000)))
    time.sleep(0.3)
    st.p.send_signal(signal.SIGTERM)
    got = []
    for _ in range(4):
        a = cl.answer(10)
        if a is None:
            break
        got.append(hdr(a)[5])
    check(got == [2, 4, 6, 8], "answers delivered on SIGTERM: %r" % got)
    check(cl.closed(10), "closed after SIGTERM")
    cl.close()
    st.stop("sigterm", 1)


@scenario
def byte_at_a_time():
    st = Stub()
    cls = [Client(st) for _ in range(20)]
    frames = [struct.pack("<4H", DATA, c.node, 2, 16 + 40) + pkt(0x010B, 2, bytes(range(38)))
              for c in cls]
    for i in range(len(frames[0])):
        for c, f in zip(cls, frames):
            c.s.sendall(f[i:i + 1])
    for c in cls:
        a = c.answer()
        check(a is not None and hdr(a)[5] == 2 and hdr(a)[3] == c.node, "byte-wise answer")
        c.close()
    st.stop("bytewise", 20)


@scenario
def stream_cuts():
    """However the stream is cut into reads, the frames read the same: several frames in one
    read, a frame in pieces (inside the header, at its end, inside the body), bodies around the
    server's read-ahead size and far larger; a frame with the end of the stream behind it in
    one read is read, and the end is seen."""
    sizes = [40, 4060, 4070, 4071, 4072, 4090, 5000, 20000, 60, 65000, 18]
    st = Stub()
    cuts = [
        ("one send", lambda data, starts: []),
        ("after each header", lambda data, starts: [b + 8 for b in starts]),
        ("inside each header", lambda data, starts: [b + 3 for b in starts]),
        ("one byte into each body", lambda data, starts: [b + 9 for b in starts]),
        ("one byte before each frame end", lambda data, starts: [e - 1 for e in starts[1:]]),
        ("every 1000 bytes", lambda data, starts: list(range(1000, len(data), 1000))),
        ("every 4099 bytes", lambda data, starts: list(range(4099, len(data), 4099))),
    ]
    for name, cut in cuts:
        cl = Client(st)
        cl.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        bodies, data, starts = {}, b"", []
        for i, size in enumerate(sizes):
            pid = 2 + 2 * i
            bodies[pid] = bytes((pid + k * 13) % 256 for k in range(size - 2))
            starts.append(len(data))
            p = pkt(0x010B, pid, bodies[pid])
            data += struct.pack("<4H", DATA, cl.node, pid, len(p)) + p
        at = 0
        for c in sorted(set(x for x in cut(data, starts) if 0 < x < len(data))) + [len(data)]:
            cl.s.sendall(data[at:c])
            at = c
            time.sleep(0.01)  # each piece its own read
        got = {}
        for _ in sizes:
            a = cl.answer(30)
            if not check(a is not None, "%s: missing answer (%d of %d)" % (name, len(got),
                                                                          len(sizes))):
                break
            got[hdr(a)[5]] = a
        for pid, body in bodies.items():
            a = got.get(pid)
            check(a is not None and a[16:18] == struct.pack("<H", 0x8202) and a[18:] == body and
                  hdr(a)[6] == len(body) + 2, "%s: answer %d" % (name, pid))
        cl.close()
    # A whole frame and the end of the stream at once: answered or not, the close is seen at
    # once (not at the idle time-out), whether the frame fills a read or leaves the rest staged.
    for size in (40, 5000):
        cl = Client(st)
        p = pkt(0x010B, 2, bytes(size - 2))
        cl.s.sendall(struct.pack("<4H", DATA, cl.node, 2, len(p)) + p + p[:5])
        cl.s.shutdown(socket.SHUT_WR)
        check(cl.closed(10), "frame and end of stream (%d): close not seen" % size)
        cl.close()
    st.stop("stream cuts", len(cuts) + 2)


@scenario
def long_tick():
    st = Stub(ticks=200)  # a 10-second tick: no round trip may wait for it
    cls = [Client(st) for _ in range(16)]
    slowest = 0
    for r in range(20):
        for c in cls:
            t0 = time.time()
            test_echo("long tick", st, c, pid=2 + 2 * r, size=20)
            slowest = max(slowest, time.time() - t0)
    # A round trip that waited for the tick would take up to 10 s. A time bound holds only on a
    # quiet machine: checked on demand (VK_TIMING_TESTS), printed otherwise.
    if os.environ.get("VK_TIMING_TESTS"):
        check(slowest < 5, "a round trip took %.1f s" % slowest)
    else:
        print("long tick: slowest round trip %.1f s" % slowest)
    for c in cls:
        c.close()
    st.stop("long tick", 16)


@scenario
def backlog():
    st = Stub()
    out = subprocess.run(["ss", "-ltn", "sport = :%d" % st.port], capture_output=True,
                         text=True)
    if out.returncode == 0:
        check(any(l.split()[2:3] == ["10"] for l in out.stdout.splitlines()[1:]),
              "backlog 10: %r" % out.stdout)
    st.stop("backlog", 0)


# Requests per client of the load: a short run by default, the full 1000 on demand.
LOAD_REQUESTS = int(os.environ.get("VK_LOAD_REQUESTS", "100"))


def load(clients=130, requests=LOAD_REQUESTS, window=4, **kw):
    """Worker processes; half the connections with receipts."""
    st = Stub(skip=1, max_pending=100000, rules="limit connslots 0\nlimit connrate 0\n", **kw)
    procs = []
    per = (clients + 9) // 10
    code = r'''
import socket, struct, sys, time
port, n, reqs, win, base = map(int, sys.argv[1:6])
conns = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    h = b""
    while len(h) < 8: h += s.recv(8 - len(h))
    cmd, node, m, info = struct.unpack("<4H", h)
    magic = 0xBAAB if (base + i) % 2 else 0xABBA
    s.sendall(struct.pack("<4H", 0x0C, node, magic, node))
    conns.append([s, node, b"", 0, 0, {}])
def frame(c, pid):
    body = struct.pack("<H", 0x010B) + struct.pack("<HH", c[1], pid) + bytes((pid + k) % 256 for k in range(20))
    p = struct.pack("<IHHHHHH", 0, 0, 0x1100, 0, 0, pid, len(body)) + body
    return struct.pack("<4H", 0x0D, c[1], pid, len(p)) + p, body
bad = 0
for c in conns:
    for k in range(win):
        c[3] += 1; pid = 2 * c[3]; f, body = frame(c, pid); c[5][pid] = body; c[0].sendall(f)
done = 0
while done < len(conns):
    for c in conns:
        if c[4] >= reqs: continue
        c[0].settimeout(60)
        d = c[0].recv(1 << 16)
        if not d: print("closed", c[1]); sys.exit(1)
        c[2] += d
        while len(c[2]) >= 8:
            cmd, node, fid, info = struct.unpack("<4H", c[2][:8])
            if cmd in (0x8B, 0x8A):
                if cmd == 0x8A: print("nomem"); sys.exit(1)
                c[2] = c[2][8:]; continue
            if len(c[2]) < 8 + info: break
            p = c[2][8:8 + info]; c[2] = c[2][8 + info:]
            pid = struct.unpack("<H", p[12:14])[0]
            want = c[5].pop(pid, None)
            if want is None or p[18:] != want[2:] or struct.unpack("<H", p[8:10])[0] != c[1]: bad += 1
            c[4] += 1
            if c[4] >= reqs: done += 1
            elif c[3] < reqs:
                c[3] += 1; np = 2 * c[3]; f, body = frame(c, np); c[5][np] = body; c[0].sendall(f)
nodes = sorted(c[1] for c in conns)
print("ok", bad, ",".join(map(str, nodes)))
'''
    for w in range(0, clients, per):
        n = min(per, clients - w)
        procs.append(subprocess.Popen([sys.executable, "-c", code, str(st.port), str(n),
                                       str(requests), str(window), str(w)],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        time.sleep(0.05)
    nodes = []
    for p in procs:
        try:
            out, err = p.communicate(timeout=600)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
        words = out.decode().split()
        if check(p.returncode == 0 and words[:2] == ["ok", "0"], "load worker: %r %r" %
                 (out[-300:], err[-300:])):
            nodes += [int(x) for x in words[2].split(",")]
    check(sorted(nodes) == list(range(1, clients + 1)), "nodes 1..%d" % clients)
    st.stop("load", clients)


@scenario
def node_limit():
    # The node table's own limit: the per-address caps are off so that 130 loopback clients fit.
    # Every connection counts as logged in, so none gives way to a new one.
    st = Stub(rules="limit connslots 0\nlimit connrate 0\n", env={"VK_STUB_LOGGED_IN": "1"})
    cls = [Client(st) for _ in range(130)]
    test_echo("all opened events served", st, cls[-1])
    extra = Client(st, reply=False)
    check(extra.closed(30) and not extra.buf, "131st connection closed at once")
    extra.close()
    gone = cls.pop(40)
    node = gone.node
    gone.close()
    time.sleep(0.5)
    nxt = Client(st)
    check(nxt.node == node, "freed node %d goes to the next connection (got %d)" % (node, nxt.node))
    test_echo("after node reuse", st, nxt)
    for c in cls + [nxt]:
        c.close()
    st.stop("node limit", 131)


@scenario
def node_gives_way():
    # A full table of connections that did not log in: each new one takes the node of the oldest,
    # whose connection is closed; the rest go on.
    st = Stub(rules="limit connslots 0\nlimit connrate 0\n")
    cls = [Client(st) for _ in range(130)]
    test_echo("before", st, cls[-1])
    new = [Client(st) for _ in range(3)]
    for i in range(3):
        check(cls[i].closed(30), "oldest connection %d gave way" % i)
        check(new[i].node == cls[i].node, "new connection took node %d (got %d)" % (cls[i].node, new[i].node))
        test_echo("new %d" % i, st, new[i], pid=4)
    test_echo("after", st, cls[3], pid=6)
    for c in cls[3:] + new:
        c.close()
    for c in cls[:3]:
        c.close()
    st.stop("gives way", 133)


@scenario
def statistics_lines():
    st = Stub(env={"VARKONA_DEBUG_FLAG": "1"})
    cl = Client(st)
    test_echo("stat", st, cl)
    port = cl.s.getsockname()[1]
    st.p.send_signal(signal.SIGHUP)
    want = "Node=%d, idle=" % cl.node
    seen = []
    end = time.time() + 30
    while time.time() < end and not any(l.startswith(want) for l in seen):
        l = st._line(1)
        if l is not None:
            seen.append(l)
    check(any(l == ">> Connections (available:129):" for l in seen), "SIGHUP listing %r" % seen)
    check(any(l.startswith(want) and "address=127.0.0.1:%d TCP flags=0x" % port in l
              for l in seen), "node line %r" % seen)
    check(("Open: node=%d, addr=127.0.0.1:%d TCP" % (cl.node, port)) in st.lines,
          "open line %r" % st.lines)
    cl.close()
    lines, _ = st.stop("statistics", 1)
    close = [i for i, l in enumerate(lines) if l.startswith("Close: node=%d, idle=" % cl.node)]
    if check(close and lines[close[0]].endswith("addr=127.0.0.1:%d TCP" % port), "close line"):
        i = close[0]
        check(lines[i + 1] == "    packets: recv=1, send=1; err: recv=0, send=0" and
              lines[i + 2].startswith("    raw: recv="), "close counters %r" % lines[i:i + 3])


@scenario
def masked_parent():
    st = Stub(masked=True)
    cl = Client(st)
    test_echo("masked parent", st, cl)
    cl.close()
    st.stop("masked parent", 1)


names = [a for a in ARGS if not a.startswith("--")]
for name, f in SCEN.items():
    if names and name not in names:
        continue
    t0 = time.time()
    try:
        f()
    except Exception as e:  # a scenario that breaks is a failure, the rest still run
        check(False, "%s raised %r" % (name, e))
    print("%-32s %.1fs" % (name, time.time() - t0), flush=True)
if "--load" in ARGS:
    for name, kw in [("load", {}), ("load masked, RLIMIT_SIGPENDING 2",
                                    {"masked": True, "sigpending": 2})]:
        t0 = time.time()
        load(**kw)
        print("%-32s %.1fs" % (name, time.time() - t0), flush=True)
print("tcp scenarios: %d failures" % len(fails))
sys.exit(1 if fails else 0)
