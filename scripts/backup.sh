#!/usr/bin/env bash
# Backup of a database while its writer runs: the writer (dorvik, or an ostrana import) is frozen
# with SIGSTOP for the copy and let go with SIGCONT, and the copy is then repaired.
#
#   scripts/backup.sh [--pid-file F | --pid N] [--sampledb EXE] DB DEST
#
# Why it holds: a frozen process issues no write, so the copy holds the files exactly as a kill
# at that moment would leave them (every write the writer made is in the page cache that the copy
# reads, whether or not it reached the disk). The writer survives a kill at any moment with
# nothing acknowledged lost, and `sampledb repair` of the copy does what the next start after
# such a kill does: finishes the write-out cut short, rebuilds the data sets' bookkeeping, closes
# the journal behind its last whole item. So the copy holds every change acknowledged before the
# freeze, and opens without a repair.
#
# Cost: the writer answers nothing while the files are copied (about the time of `cp -a` of the
# database directory; the clients wait, their requests queue in the kernel); the copy needs the
# database's size in free space, and the repair reads every record of the copy.
#
# Without a pid (no --pid-file, --pid) the database must not be in use: it is copied as it is and
# checked by the repair. The journal directory (ment/) and the write cache's intent files must be
# inside DB (the default). DEST must not exist; the copy is made in DEST.tmp and renamed into
# place once the repair passed. Exit 0: DEST holds a whole database; 1: the copy or its repair
# failed (DEST.tmp kept for a look; the writer is running again in every case); 2: usage.
set -euo pipefail

pid="" sampledb=""
usage() {
  echo "usage: $0 [--pid-file F | --pid N] [--sampledb EXE] DB DEST" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --pid-file)
      [ $# -ge 2 ] || usage
      pid=$(tr -dc '0-9' 2>/dev/null <"$2") || { echo "backup: cannot read $2" >&2; exit 1; }
      # An empty pid file would copy a running database without freezing its writer.
      [ -n "$pid" ] || { echo "backup: $2 holds no process id" >&2; exit 1; }
      shift 2 ;;
    --pid) [ $# -ge 2 ] || usage; pid=$2; shift 2 ;;
    --sampledb) [ $# -ge 2 ] || usage; sampledb=$2; shift 2 ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || usage
db=${1%/} dest=${2%/}
if [ -z "$sampledb" ]; then
  here=$(cd "$(dirname "$0")/.." && pwd)
  for c in "$here/build-release/sampledb" "$here/build/sampledb" "$(command -v sampledb || true)"; do
    if [ -n "$c" ] && [ -x "$c" ]; then sampledb=$c; break; fi
  done
fi
[ -n "$sampledb" ] && [ -x "$sampledb" ] || { echo "backup: no sampledb (give --sampledb EXE)" >&2; exit 2; }
[ -f "$db/qvsys.dbf" ] || { echo "backup: $db is not a database directory" >&2; exit 2; }
[ ! -e "$dest" ] && [ ! -e "$dest.tmp" ] || { echo "backup: $dest or $dest.tmp exists" >&2; exit 2; }
case $pid in '' | *[!0-9]*) [ -z "$pid" ] || usage ;; esac
if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
  echo "backup: process $pid does not run; give no pid when nothing uses the database" >&2
  exit 1
fi

frozen=0
thaw() {
  if [ $frozen = 1 ]; then kill -CONT "$pid" 2>/dev/null || true; frozen=0; fi
}
trap thaw EXIT INT TERM HUP

start=$(date +%s.%N)
if [ -n "$pid" ]; then
  kill -STOP "$pid"
  frozen=1
  # Stopped for certain before the first byte is read (state T in /proc/PID/stat).
  for _ in $(seq 1 1000); do
    st=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | cut -c1)
    [ "$st" = T ] || [ "$st" = t ] && break
    sleep 0.01
  done
fi
cp -a "$db" "$dest.tmp"
thaw
end=$(date +%s.%N)
echo "backup: copied $db to $dest.tmp ($(du -sh "$dest.tmp" | cut -f1)); writer frozen $(awk "BEGIN{printf \"%.2f\", $end - $start}") s"
if ! "$sampledb" repair "$dest.tmp"; then
  echo "backup: the repair of the copy failed; kept in $dest.tmp" >&2
  exit 1
fi
mv "$dest.tmp" "$dest"
echo "backup: $dest holds a whole database"
