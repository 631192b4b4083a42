#!/usr/bin/env python3
"""A relay between one client and dorvik that serves the description module itself, written from
the frame format (socket and struct only).

Usage: module_proxy.py LISTEN_PORT SERVER_PORT MODULE_FILE CODES_FILE [CHUNK]

Every frame is passed on unchanged, except a client data frame holding srReadModule (0x0101):
that one is answered here with saWinModule chunks of MODULE_FILE (CHUNK bytes each, default
30000), all under the request's packet id. The code of every client request is appended to
CODES_FILE as four hex digits, one a line, flushed; CODES_FILE.ready appears once it listens.
Serves one connection, then exits."""
import socket
import struct
import sys
import threading

LISTEN, SERVER, MODULE, CODES = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
CHUNK = int(sys.argv[5]) if len(sys.argv) > 5 else 30000
HELLO, REPLY, DATA, SDATA = 0x8C, 0x0C, 0x0D, 0x8D


def recv_exact(s, n):
    b = b""
    while len(b) < n:
        d = s.recv(n - len(b))
        if not d:
            raise EOFError
        b += d
    return b


def chunks(module, header):
    n = (len(module) + CHUNK - 1) // CHUNK
    out = []
    for i in range(n):
        part = module[i * CHUNK:(i + 1) * CHUNK]
        body = struct.pack("<HHHHII", 0x8110, i, n, len(part), len(module), 0) + b"dbdescs".ljust(10, b"\0")
        body += part
        body += bytes(max(0, 16 - len(body)))
        hdr = bytearray(header)
        struct.pack_into("<H", hdr, 14, len(body))
        out.append(bytes(hdr) + body)
    return out


def main():
    module = open(MODULE, "rb").read()
    codes = open(CODES, "a")
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", LISTEN))
    ls.listen(1)
    ls.settimeout(60)
    open(CODES + ".ready", "w").close()
    c, _ = ls.accept()
    s = socket.create_connection(("127.0.0.1", SERVER), timeout=60)
    lock = threading.Lock()

    def to_client(b):
        with lock:
            c.sendall(b)

    def server_to_client():
        try:
            while True:
                h = recv_exact(s, 8)
                cmd, node, fid, info = struct.unpack("<4H", h)
                body = recv_exact(s, info) if cmd == SDATA else b""
                to_client(h + body)
        except (EOFError, OSError):
            pass
        try:
            c.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    t = threading.Thread(target=server_to_client, daemon=True)
    t.start()
    try:
        while True:
            h = recv_exact(c, 8)
            cmd, node, fid, info = struct.unpack("<4H", h)
            if cmd != DATA:
                s.sendall(h)
                continue
            p = recv_exact(c, info)
            code = struct.unpack("<H", p[16:18])[0] if len(p) >= 18 else 0
            codes.write("%04x\n" % code)
            codes.flush()
            if code == 0x0101:
                for pk in chunks(module, p[:16]):
                    to_client(struct.pack("<4H", SDATA, node, fid, len(pk)) + pk)
                continue
            s.sendall(h + p)
    except (EOFError, OSError):
        pass
    try:
        s.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    t.join(10)


main()
