#!/usr/bin/env python3
"""A scripted fake server for clinet, written from the frame protocol's description alone.

Frames: an 8-byte control header of four little-endian u16 (cmd, nodeno, packetid, info);
data frames carry info bytes: the 16-byte packet header (link u32, returnid, error, client,
sender, packetid, length; u16 each) and the body. Server to client: hello 0x8C, data 0x8D,
arrived 0x8B, nomem 0x8A. Client to server: hello reply 0x0C, data 0x0D, close 0x0F.

Usage: clinet_check.py PATH_TO_CLINET. Every wait is bounded; exit 0 when every scenario passed.
"""
import queue
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib

CLINET = sys.argv[1]
NODE = 5
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


class Client:
    def __init__(self, args):
        self.p = subprocess.Popen([CLINET] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def cmd(self, text):
        self.p.stdin.write(text + "\n")
        self.p.stdin.flush()

    def expect(self, prefix, timeout=30.0):
        """The first line starting with prefix (earlier lines are kept in seen)."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                return None
            self.seen.append(line)
            if line.startswith(prefix):
                return line

    def finish(self, timeout=30.0):
        try:
            self.cmd("quit")
        except BrokenPipeError:
            pass
        line = self.expect("EXIT", timeout)
        try:
            rc = self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            rc = None
        return line, rc


def listener():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(4)
    s.settimeout(30)
    return s, s.getsockname()[1]


def ctl(cmd, node, pid, info):
    return struct.pack("<4H", cmd, node, pid, info)


def recv_exact(c, n):
    data = b""
    while len(data) < n:
        chunk = c.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(c):
    """(cmd, node, pid, info, payload) of the next client frame, or None at end of stream."""
    h = recv_exact(c, 8)
    if h is None:
        return None
    cmd, node, pid, info = struct.unpack("<4H", h)
    payload = b""
    if cmd == 0x0D:
        payload = recv_exact(c, info)
    return cmd, node, pid, info, payload


def hello(c, magic=0xBAAB):
    c.sendall(ctl(0x8C, NODE, magic, NODE))
    f = read_frame(c)
    check(f is not None and f[:4] == (0x0C, NODE, magic, NODE), "hello reply %r" % (f,))


def header(payload):
    return struct.unpack("<IHHHHHH", payload[:16])


def answer_frame(req_payload, body, frame_id=0x8001, link=0):
    _, _, err, client, sender, pid, _ = header(req_payload)
    hdr = struct.pack("<IHHHHHH", link, pid, err, client, sender, pid, len(body))
    return ctl(0x8D, NODE, frame_id, 16 + len(body)) + hdr + body


def body16(code):
    return struct.pack("<H", code) + bytes(14)


def connect(args=()):
    srv, port = listener()
    cl = Client(["--server", "127.0.0.1:%d" % port] + list(args))
    check(cl.expect("OBJ 1 ") is not None, "first object")
    c, _ = srv.accept()
    c.settimeout(30)
    return srv, c, cl


def round_trips():
    srv, c, cl = connect()
    hello(c)
    check(cl.expect("STATUS 2 0 0") is not None, "connected status")
    ids = []
    for i in range(3):
        cl.cmd("send 1 0b01")
        sent = cl.expect("SENT ")
        f = read_frame(c)
        check(f is not None and f[0] == 0x0D and f[3] == 32, "data frame %r" % (f,))
        link, _, err, _, sender, pid, length = header(f[4])
        check(link == 0 and length == 16 and f[2] == pid, "request header")
        check(f[4][16:] == body16(0x010B), "request body")
        check(sent == "SENT %d" % pid, "sent id %r %d" % (sent, pid))
        ids.append(pid)
        c.sendall(answer_frame(f[4], body16(0x810B), frame_id=0x8001 + 2 * i))
        ev = cl.expect("EVENT 1 ")
        check(ev == "EVENT 1 serviced 810b 32 %d %s" % (pid, body16(0x810B).hex()), "answer %r" % ev)
    check(ids == [2, 4, 6], "ids %r" % ids)
    # Split frames and two frames in one write.
    cl.cmd("send 1 0b01")
    f1 = read_frame(c)
    cl.cmd("send 1 0b01")
    f2 = read_frame(c)
    a1 = answer_frame(f1[4], body16(0x810B))
    for b in (a1[:3], a1[3:11], a1[11:]):
        c.sendall(b)
        time.sleep(0.05)
    check(cl.expect("EVENT 1 serviced 810b 32 8") is not None, "split frame delivered")
    a2 = answer_frame(f2[4], body16(0x810B), link=0xDEADBEEF)  # a forged link is ignored
    c.sendall(ctl(0x8B, NODE, 10, NODE) + a2)
    check(cl.expect("EVENT 1 serviced 810b 32 10") is not None, "joined frames delivered")
    # Close frame last before the end of the stream.
    cl.cmd("disconnect")
    check(cl.expect("OK") is not None, "disconnect")
    data = b""
    while True:
        chunk = c.recv(4096)
        if not chunk:
            break
        data += chunk
    check(data.endswith(bytes.fromhex("0f000500baab0500")) and len(data) == 8, "close frame %s" % data.hex())
    line, rc = cl.finish()
    check(line == "EXIT live=0" and rc == 0, "round trips end %r %r" % (line, rc))
    c.close()
    srv.close()


def hostile(name, frame_of, delivered=False):
    srv, c, cl = connect()
    hello(c)
    cl.expect("STATUS 2 0 0")
    cl.cmd("send 1 0b01")
    f = read_frame(c)
    c.sendall(frame_of(f))
    if delivered:
        check(cl.expect("EVENT 1 serviced", 30) is not None, "%s: delivered" % name)
    else:
        st = cl.expect("STATUS 4 15 ", 30)
        check(st is not None, "%s: connection ended" % name)
    line, rc = cl.finish()
    check(not any(l.startswith("EVENT 1 serviced") for l in cl.seen) or delivered, "%s: not delivered" % name)
    check(line == "EXIT live=0", "%s: %r" % (name, line))
    check(rc == 0, "%s: exit %r" % (name, rc))
    c.close()
    srv.close()


def hostile_frames():
    def with_info(info):
        return lambda f: ctl(0x8D, NODE, 0x8001, info) + bytes(min(info, 64))

    for info in (0, 31, 65017, 65281):
        hostile("info %d" % info, with_info(info))

    def bad_length(f):
        a = bytearray(answer_frame(f[4], body16(0x810B)))
        struct.pack_into("<H", a, 8 + 14, 20)
        return bytes(a)

    hostile("header length", bad_length)
    hostile("unknown command", lambda f: ctl(0x99, NODE, 0, 0))
    hostile("second hello", lambda f: ctl(0x8C, NODE, 0xBAAB, NODE))
    # The frame id is the server's own counter; answers are matched by the packet's id.
    hostile("frame id", lambda f: answer_frame(f[4], body16(0x810B), frame_id=0x1234), delivered=True)


def refused_and_silent():
    srv, port = listener()
    srv.close()
    cl = Client(["--server", "127.0.0.1:%d" % port])
    check(cl.expect("STATUS 1 -30 111") is not None, "refused port")
    line, rc = cl.finish()
    check(line == "EXIT live=0" and rc == 226, "refused end %r %r" % (line, rc))

    srv, port = listener()
    cl = Client(["--server", "127.0.0.1:%d" % port])
    c, _ = srv.accept()
    check(cl.expect("STATUS 1 -30 110", 30) is not None, "silent listener")
    line, rc = cl.finish()
    check(line == "EXIT live=0" and rc == 226, "silent end %r %r" % (line, rc))
    c.close()
    srv.close()


def nomem():
    srv, c, cl = connect()
    hello(c)
    cl.expect("STATUS 2 0 0")
    cl.cmd("send 1 0b01")
    f = read_frame(c)
    t0 = time.monotonic()
    c.sendall(ctl(0x8A, NODE, f[2], NODE))
    g = read_frame(c)
    t1 = time.monotonic()
    check(g is not None and g[2] == f[2] and g[4] == f[4], "same packet again")
    check(t1 - t0 >= 0.45, "resent after the pause (%.3f s)" % (t1 - t0))
    c.sendall(answer_frame(g[4], body16(0x810B)))
    check(cl.expect("EVENT 1 serviced 810b 32 2") is not None, "answer after resend")
    line, rc = cl.finish()
    check(line == "EXIT live=0" and rc == 0, "nomem end %r %r" % (line, rc))
    c.close()
    srv.close()


def envelope(code, body):
    co = zlib.compressobj(2, zlib.DEFLATED, 31)
    blob = co.compress(body) + co.flush()
    return struct.pack("<HIIHHI", code, 1, 0, len(body), len(blob), 0) + blob


def open_envelope(body):
    code, flags, _, size, blob_size, _ = struct.unpack("<HIIHHI", body[:18])
    return code, size, zlib.decompress(body[18:18 + blob_size], 31)


def compression():
    srv, c, cl = connect(["--compress", "2"])
    hello(c)
    cl.expect("STATUS 2 0 0")
    req = bytes.fromhex("0b01") + bytes(range(40))
    cl.cmd("send 1 " + req.hex())
    f = read_frame(c)
    code, size, plain = open_envelope(f[4][16:])
    check(code == 0x0125 and size == len(req) and plain == req, "request envelope")
    ans = struct.pack("<H", 0x810B) + b"answer text " * 5
    c.sendall(answer_frame(f[4], envelope(0x811A, ans)))
    check(cl.expect("EVENT 1 serviced 810b %d 2 %s" % (16 + len(ans), ans.hex())) is not None, "answer unwrapped")
    line, rc = cl.finish()
    check(line == "EXIT live=0", "compress end %r" % line)
    c.close()
    srv.close()

    srv, c, cl = connect(["--compress", "1"])
    hello(c)
    cl.expect("STATUS 2 0 0")
    cl.cmd("send 1 0b01")
    f = read_frame(c)
    check(f[4][16:18] == b"\x0b\x01", "mode 1 sends plain")
    c.sendall(answer_frame(f[4], envelope(0x811A, ans)))
    check(cl.expect("EVENT 1 serviced 810b") is not None, "mode 1 unwraps")
    cl.cmd("send 1 0b01")
    f = read_frame(c)
    bad = bytearray(envelope(0x811A, ans))
    bad[20:24] = b"\xff\xff\xff\xff"  # a broken stream
    c.sendall(answer_frame(f[4], bytes(bad)))
    cl.cmd("send 1 0b01")
    f = read_frame(c)
    c.sendall(answer_frame(f[4], body16(0x810B)))
    ev = cl.expect("EVENT 1 serviced")
    check(ev is not None and " 6 " in ev, "bad envelope dropped, next answer delivered: %r" % ev)
    line, rc = cl.finish()
    check(line == "EXIT live=0", "mode 1 end %r" % line)
    c.close()
    srv.close()


def transaction_and_dropped_object():
    srv, c, cl = connect()
    hello(c)
    cl.expect("STATUS 2 0 0")
    cl.cmd("tr begin 1 TRNAME")
    trid = int(cl.expect("SENT ").split()[1])
    check(trid != 0, "transaction begins")
    cl.cmd("tr add 1 %d %s" % (trid, ("0b01" + "00" * 14)))
    cl.expect("SENT ")
    cl.cmd("tr add 1 %d %s" % (trid, ("0d01" + "11" * 18)))
    cl.expect("SENT ")
    cl.cmd("tr end 1 %d" % trid)
    check(cl.expect("SENT ") != "SENT 0", "transaction ends")
    f = read_frame(c)
    body = f[4][16:]
    check(body[:2] == b"\x0c\x02" and body[2] == 2 and body[3:9] == b"TRNAME", "one 524 packet %s" % body[:40].hex())
    check(len(body) == 34 + 2 * 6 + 16 + 20, "transaction length %d" % len(body))
    size1, _, sender1 = struct.unpack("<3H", body[34:40])
    size2, _, sender2 = struct.unpack("<3H", body[56:62])
    check(size1 == 16 and body[40:56] == bytes.fromhex("0b01" + "00" * 14), "first item")
    check(size2 == 20 and body[62:82] == bytes.fromhex("0d01" + "11" * 18), "second item")
    check(sender1 == sender2 == header(f[4])[4], "items carry the sender")
    # An answer for an object that is gone is freed, never delivered.
    cl.cmd("obj")
    check(cl.expect("OBJ 2 ") is not None, "second object")
    cl.cmd("send 2 0b01")
    g = read_frame(c)
    cl.cmd("drop 2")
    cl.expect("OK")
    c.sendall(answer_frame(g[4], body16(0x810B)))
    cl.cmd("send 1 0b01")
    h = read_frame(c)
    c.sendall(answer_frame(h[4], body16(0x810B)))
    check(cl.expect("EVENT 1 serviced") is not None, "object 1 still served")
    line, rc = cl.finish()
    check(not any(l.startswith("EVENT 2") for l in cl.seen), "nothing for the dropped object")
    check(line == "EXIT live=0", "transaction end %r" % line)
    c.close()
    srv.close()


def usage():
    rc = subprocess.run([CLINET], stdin=subprocess.DEVNULL, capture_output=True).returncode
    check(rc == 2, "usage exit %d" % rc)
    rc = subprocess.run([CLINET, "--server", "x:1", "--compress", "3"], stdin=subprocess.DEVNULL,
                        capture_output=True).returncode
    check(rc == 2, "bad compress exit %d" % rc)


for scenario in (usage, round_trips, hostile_frames, nomem, compression, transaction_and_dropped_object,
                 refused_and_silent):
    try:
        scenario()
    except Exception as e:  # a scenario that breaks counts as failed, the others still run
        check(False, "%s: %r" % (scenario.__name__, e))
print("failures: %d" % len(failures))
sys.exit(1 if failures else 0)
