#!/usr/bin/env bash
# Sets up the machine, builds the release build and runs the main job on the sample database:
# the sample description is written as a description module (dbdescx.wqm), loaded back through
# the module loader and printed; then a database is made from nothing (data sets, identity
# record, first journal, library and administrator records), the sample catalogue is loaded
# into it, and the database is listed; then the whole road (scripts/road.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release >/dev/null
demo=build-release/demo
mkdir -p "$demo"
./build-release/mkdbdesc "$demo/dbdescx.wqm"
./build-release/dbdump "$demo/dbdescx.wqm"

# The administrator's password: random, in a file only its owner can read; it is stored in the
# database only as a salted hash.
rm -rf "$demo/db"
(umask 077 && head -c 12 /dev/urandom | base64 | tr -d '/+=' > "$demo/admin.pw")
./build-release/sampledb create "$demo/db" --password-file "$demo/admin.pw"
./build-release/sampledb load "$demo/db" tools/sample/catalogue.txt
./build-release/sampledb list "$demo/db"
echo "administrator: admin, password in $demo/admin.pw"

# The main job: the whole road (a fresh database, the sample catalogue imported by ostrana,
# dorvik serving it, a title found by a skarvel question and exported as MARC).
bash scripts/road.sh build-release "$demo/road"
