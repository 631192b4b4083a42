#!/usr/bin/env bash
# Run before dorvik starts (by hand or as a service manager's pre-start command): a database that a
# killed or crashed writer left open is repaired first, so that an unattended restart works; a
# database that was closed cleanly is not touched.
#
#   scripts/prestart.sh [--sampledb EXE] DB
#
# Exit 0: the database was closed cleanly, or it was left open and `sampledb repair` made it whole
# (its report on standard output); 1: the repair found it not whole, or it is in use, or it cannot
# be read (the reason printed): do not start, a person must look; 2: usage.
set -uo pipefail
sampledb=""
if [ "${1:-}" = --sampledb ]; then sampledb=${2:-}; shift 2 || true; fi
[ $# -eq 1 ] || { echo "usage: $0 [--sampledb EXE] DB" >&2; exit 2; }
db=$1
if [ -z "$sampledb" ]; then
  here=$(cd "$(dirname "$0")" && pwd)
  for c in "$here/sampledb" "$here/../build-release/sampledb" "$(command -v sampledb || true)"; do
    if [ -n "$c" ] && [ -x "$c" ]; then sampledb=$c; break; fi
  done
fi
[ -n "$sampledb" ] && [ -x "$sampledb" ] || { echo "prestart: no sampledb (give --sampledb EXE)" >&2; exit 2; }
# A read-only look at the identity record with the state check (description, data files read-only,
# identity record, state: 0x463): nothing is written.
out=$("$sampledb" open "$db" --mode 463 2>&1)
rc=$?
if [ $rc = 0 ]; then
  echo "prestart: $db was closed cleanly"
  exit 0
fi
case $out in
  *"err=110 step=0x40"*)
    echo "prestart: $db is marked open (left open by a run that did not end cleanly, or held by a program that runs): sampledb repair $db"
    "$sampledb" repair "$db"
    r=$?
    [ $r = 0 ] && exit 0
    if [ $r = 3 ]; then
      # In use (a server runs on it) or not openable: the repair's last line says which.
      echo "prestart: the repair could not open $db (exit 3, the reason above): not starting" >&2
    else
      echo "prestart: the repair did not make $db whole (exit $r): not starting" >&2
    fi
    exit 1 ;;
  *)
    echo "prestart: $db cannot be checked: $out" >&2
    exit 1 ;;
esac
