#!/usr/bin/env python3
"""A relay between one client and dorvik that breaks the connection at a chosen request, written
from the frame format alone (socket and struct only).

Usage: net_relay.py LISTEN_PORT SERVER_PORT MODE READY_FILE

Frames: an 8-byte control header of four little-endian u16 (cmd, node, packet id, info); data
frames (client 0x0D, server 0x8D) carry info bytes: the 16-byte packet header (packetid at offset
12) and the body, whose first u16 is the request or answer code. An answer carries the packet id
of its request.

MODE is one of (CODE: the request code in hex, e.g. 011b):
  pass                   relay everything
  cut-request:CODE       the client's request CODE is not passed on; both connections close
  cut-answer:CODE        the first answer to request CODE is not passed on; both close
  cut-inside:CODE        half of the first answer frame to CODE reaches the client, then both close
  junk-answer:CODE       in place of the first answer to CODE the client gets bytes that are no
                         frame; the connections stay open (the client must end it)
  swallow:CODE           request CODE is never passed on and never answered; the connections stay
                         open (the client's deadline must end it)
  hold-after:CODE        once the answer to request CODE has passed, no later request of the
                         client is passed on; the connections stay open (a server gone silent)
READY_FILE appears once the relay listens. One connection is served; every wait is bounded."""
import socket
import struct
import sys
import threading
import time

LISTEN, SERVER, MODE, READY = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
KIND, _, CODE = MODE.partition(":")
CODE = int(CODE, 16) if CODE else -1
DATA, SDATA = 0x0D, 0x8D
HOLD_SECONDS = 120  # how long a held connection stays open at most


def recv_exact(s, n):
    b = b""
    while len(b) < n:
        d = s.recv(n - len(b))
        if not d:
            raise EOFError
        b += d
    return b


def close_all(*socks):
    for x in socks:
        try:
            x.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        x.close()


def main():
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", LISTEN))
    ls.listen(1)
    ls.settimeout(60)
    open(READY, "w").close()
    c, _ = ls.accept()
    s = socket.create_connection(("127.0.0.1", SERVER), timeout=60)
    c.settimeout(HOLD_SECONDS)
    s.settimeout(HOLD_SECONDS)
    lock = threading.Lock()
    ids = set()  # packet ids of the requests CODE
    done = threading.Event()  # the relay stops passing frames
    holding = threading.Event()  # the connections stay open until the client ends them
    muted = threading.Event()  # hold-after: the client's requests go nowhere from now on

    def trigger(hold):
        if hold:
            holding.set()
        done.set()
        if not hold:
            close_all(c, s)

    def server_to_client():
        try:
            while not done.is_set():
                h = recv_exact(s, 8)
                cmd, node, fid, info = struct.unpack("<4H", h)
                body = recv_exact(s, info) if cmd == SDATA else b""
                pid = struct.unpack("<H", body[12:14])[0] if len(body) >= 16 else -1
                with lock:
                    hit = cmd == SDATA and pid in ids and not done.is_set()
                    if hit and KIND == "cut-answer":
                        trigger(False)
                    elif hit and KIND == "cut-inside":
                        c.sendall(h + body[: len(body) // 2])
                        trigger(False)
                    elif hit and KIND == "junk-answer":
                        c.sendall(b"\x77\x77\x01\x00\x02\x00\xff\xff" + b"\x55" * 40)
                        trigger(True)
                    elif not done.is_set():
                        c.sendall(h + body)
                        if hit and KIND == "hold-after":
                            muted.set()
        except (EOFError, OSError):
            if not holding.is_set():
                trigger(False)

    t = threading.Thread(target=server_to_client, daemon=True)
    t.start()
    try:
        while True:
            h = recv_exact(c, 8)
            cmd, node, fid, info = struct.unpack("<4H", h)
            body = recv_exact(c, info) if cmd == DATA else b""
            if done.is_set():
                continue  # held: the client's frames go nowhere
            code = struct.unpack("<H", body[16:18])[0] if len(body) >= 18 else -1
            if cmd == DATA and muted.is_set():
                print("held %04x" % code, flush=True)
                continue
            with lock:
                if cmd == DATA and code == CODE:
                    if KIND == "cut-request":
                        trigger(False)
                        break
                    if KIND == "swallow":
                        trigger(True)
                        continue
                    ids.add(struct.unpack("<H", body[12:14])[0])
                s.sendall(h + body)
    except (EOFError, OSError, socket.timeout):
        pass
    close_all(c, s)
    t.join(5)


main()
