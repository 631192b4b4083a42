#!/usr/bin/env bash
# The whole road on the sample catalogue, exactly the commands of the README's "The road":
# a fresh database (`sampledb create`), the catalogue's exchange file imported by `ostrana`,
# `dorvik` serving the database, the records of a title found by a `skarvel` question and
# exported as ISO 2709 by `skarvel`, and `yaz-marcdump` showing the title.
#
#   scripts/road.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR: the build with the programs (default build-release when it has them, else build).
# WORK_DIR: where the database, run, log and pid directories go (default: a new temporary
# directory). ROAD_LIMIT=N imports only the first N main records (the CI test uses a few).
# Exit 0 when every step passed; the first failing step's message and 1 otherwise.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-}"
if [ -z "$bin" ]; then
  if [ -x "$repo/build-release/ostrana" ]; then bin="$repo/build-release"; else bin="$repo/build"; fi
fi
bin="$(cd "$bin" && pwd)"
work="${2:-$(mktemp -d /tmp/varkona_road.XXXXXX)}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
DB=$work/db RUN=$work/run LOG=$work/log PID=$work/pid
word="${ROAD_WORD:-masterpieces}"
fail() { echo "road: $*" >&2; [ -f "$LOG/dorvik.log" ] && tail -5 "$LOG/dorvik.log" >&2; exit 1; }

# 1. The database, from nothing; the administrator's password only in a file of its owner.
rm -rf "$DB" "$RUN" "$LOG" "$PID"
mkdir -p "$RUN/wqm" "$LOG" "$PID"
(umask 077 && head -c 12 /dev/urandom | base64 | tr -d '/+=' > "$work/admin.pw")
"$bin/sampledb" create "$DB" --password-file "$work/admin.pw" >/dev/null

# 2. The sample catalogue as an exchange file (made from tools/sample/catalogue.txt by
#    tools/sample/cat2qcs.py) into the database; the run directory holds the programs and a copy
#    of the description module.
ln -f "$bin/ostrana" "$RUN/ostrana" 2>/dev/null || cp "$bin/ostrana" "$RUN/ostrana"
ln -f "$bin/dorvik" "$RUN/dorvik" 2>/dev/null || cp "$bin/dorvik" "$RUN/dorvik"
cp "$DB/wqm/dbdescx.wqm" "$RUN/wqm/"
if [ -n "${ROAD_LIMIT:-}" ]; then
  python3 "$repo/tools/sample/cat2qcs.py" "$repo/tools/sample/catalogue.txt" "$RUN/catalogue.qcs" \
    "$RUN/ostrana.cfg" --limit "$ROAD_LIMIT"
else
  cp "$repo/tools/sample/catalogue.qcs" "$RUN/catalogue.qcs"
  cp "$repo/tools/sample/catalogue.cfg" "$RUN/ostrana.cfg"
fi
(cd "$RUN" && VARKONA_LOGPATH=$LOG VARKONA_PIDPATH=$PID ./ostrana catalogue.qcs "/D$DB" /Aigen /c:iso2 \
  </dev/null >"$work/ostrana.out") || fail "ostrana failed (exit $?), see $LOG/ostrana.log"
iconv -f ISO-8859-2 -t UTF-8 "$work/ostrana.out" | grep -a "új:" || fail "no summary line from ostrana"

# 3. The server on a free loopback port (qvcomm.cfg: line 35 is the TCP port).
port=$(python3 "$repo/tools/dev/loopback_port.py")
for i in $(seq 0 40); do
  case $i in 4) echo 1400;; 29) echo 4;; 31) echo 1000;; 32) echo 2;; 34) echo "$port";; 40) echo 1;; *) echo 0;; esac
done >"$RUN/qvcomm.cfg"
# exec: the background job is dorvik itself, so that the trap below stops the server.
(cd "$RUN" && VARKONA_LOGPATH=$LOG VARKONA_PIDPATH=$PID LANG=C.UTF-8 exec ./dorvik "-D$DB" \
  </dev/null >"$work/dorvik.out" 2>&1) &
server=$!
trap 'kill $server 2>/dev/null || true; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 1 600); do
  grep -aq "Varkona server működik" "$LOG/dorvik.log" 2>/dev/null && break
  kill -0 $server 2>/dev/null || fail "dorvik ended before it was ready"
  sleep 0.1
done
grep -aq "Varkona server működik" "$LOG/dorvik.log" || fail "dorvik did not get ready"

# 4. The title through the server with skarvel (its configuration beside it, mode 0600): the
#    count and the references of a question on the word index, then the hits exported as ISO 2709
#    in UTF-8 and shown by yaz-marcdump.
ln -f "$bin/skarvel" "$RUN/skarvel" 2>/dev/null || cp "$bin/skarvel" "$RUN/skarvel"
(umask 077 && printf 'servertcp=127.0.0.1:%s\nuser=admin\npassword=%s\nlogfile=%s\n' \
  "$port" "$(cat "$work/admin.pw")" "$LOG/skarvel.log" >"$RUN/skarvel.cfg")
question="KERESS SZAVAK=$word"
skarvel() { (cd "$work" && HOME="$work" LANG=C.UTF-8 "$RUN/skarvel" "$@"); }
skarvel --count "$question" || fail "skarvel --count failed (exit $?)"
skarvel --dref "$question" >"$work/dref.txt" || fail "skarvel --dref failed (exit $?)"
cat "$work/dref.txt"
dref=$(sed -n 2p "$work/dref.txt")
[ -n "$dref" ] || fail "no hit for the word \"$word\""
echo "word \"$word\": $dref"
skarvel --hunfile "$work/out.mrc" --hunchset utf8 "$question" || fail "skarvel --hunfile failed (exit $?)"
yaz-marcdump -i marc -o line "$work/out.mrc"
