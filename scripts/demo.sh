#!/usr/bin/env bash
# Sets up the machine, builds the release build and runs the main job on the sample database.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
./build-release/dbdump
