#!/usr/bin/env python3
"""Records a session for session.pck: forwards loopback connections to a running dorvik and
appends every data frame's packet (16-byte header and body) to OUT_FILE as a u32 little-endian
size and the packet, in both directions. Point skarvel's servertcp at LISTEN_PORT.
Usage: record.py LISTEN_PORT SERVER_PORT OUT_FILE"""
import socket, struct, sys, threading
lp, sp, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
lock = threading.Lock()
f = open(out, "ab")

def pump(src, dst):
    buf = b""
    try:
        while True:
            d = src.recv(65536)
            if not d:
                break
            dst.sendall(d)
            buf += d
            while len(buf) >= 8:
                cmd, node, pid, info = struct.unpack("<4H", buf[:8])
                n = info if cmd in (0x0D, 0x8D) else 0
                if len(buf) < 8 + n:
                    break
                if n:
                    with lock:
                        f.write(struct.pack("<I", n) + buf[8:8 + n]); f.flush()
                buf = buf[8 + n:]
    except OSError:
        pass
    for s in (src, dst):
        try: s.shutdown(socket.SHUT_RDWR)
        except OSError: pass

ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("127.0.0.1", lp)); ls.listen(16)
while True:
    c, _ = ls.accept()
    s = socket.create_connection(("127.0.0.1", sp))
    threading.Thread(target=pump, args=(c, s), daemon=True).start()
    threading.Thread(target=pump, args=(s, c), daemon=True).start()
