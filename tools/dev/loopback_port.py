#!/usr/bin/env python3
"""A loopback TCP port for a listener of our own (a server under test or under a benchmark).

A port the kernel hands out for port 0 comes from the ephemeral range, the same range every
outgoing connect() on the machine draws from: between the probe and the server's own bind a
client of a neighbouring run can take it, and the server then fails with "address in use". The
port chosen here lies below the ephemeral range, starts at a random point so that neighbours
rarely probe the same one, and is free when probed (nothing bound, no TIME_WAIT left on it).
Run as a program it prints one such port."""
import random
import socket

LOWEST = 10000  # below: well-known and registered services
CLIENT_DEFAULT = 11345  # the clients' default server port: left to what a run starts there itself


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _probe(port, addr="127.0.0.1"):
    s = socket.socket()
    try:
        s.bind((addr, port))
        return s.getsockname()[1]
    except OSError:
        return 0
    finally:
        s.close()


def free_port(addr="127.0.0.1"):
    """A free port below the ephemeral range (the kernel's own pick when the range is unusual)."""
    top = _ephemeral_low()
    span = top - LOWEST
    if span < 1000:
        return _probe(0, addr)
    start = random.randrange(span)
    for i in range(span):
        p = LOWEST + (start + i) % span
        if p != CLIENT_DEFAULT and _probe(p, addr) == p:
            return p
    raise OSError("no free loopback port below %d" % top)


if __name__ == "__main__":
    print(free_port())
