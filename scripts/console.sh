#!/usr/bin/env bash
# Sends console keys to a running dorvik through its control socket and prints the answer.
#
#   scripts/console.sh SOCKET KEYS        e.g. scripts/console.sh /var/log/varkona/.qv_vezer.sock S
#
# SOCKET: ".qv_vezer.sock" in the server's log directory (VARKONA_LOGPATH); the caller needs to be
# in its group (varkona) or its owner. KEYS: the console keys as typed (at most 40): ? help, S
# statistics with the per-file I/O, F the logged-in users, O record locks, M hit sets, N
# communication statistics, X then A exits at once (X then T in ten minutes). The server answers
# on the connection while it serves the keys, then closes it.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 SOCKET KEYS" >&2; exit 2; }
exec python3 - "$1" "$2" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(30)
try:
    s.connect(sys.argv[1])
except OSError as e:
    sys.exit("console: %s: %s" % (sys.argv[1], e.strerror))
s.sendall(sys.argv[2].encode()[:40] + b"\n")
s.shutdown(socket.SHUT_WR)
try:
    while True:
        d = s.recv(65536)
        if not d:
            break
        sys.stdout.buffer.write(d)
    sys.stdout.buffer.write(b"\n")
    sys.stdout.flush()
except BrokenPipeError:  # the reader stopped early (| head)
    pass
PY
