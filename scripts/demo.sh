#!/usr/bin/env bash
# Sets up the machine, builds the release build and runs the main job on the sample database:
# the sample description is written as a description module (dbdescx.wqm), loaded back through
# the module loader and printed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release >/dev/null
demo=build-release/demo
mkdir -p "$demo"
./build-release/mkdbdesc "$demo/dbdescx.wqm"
./build-release/dbdump "$demo/dbdescx.wqm"
