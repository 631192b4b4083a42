#!/usr/bin/env bash
# Sets up the machine, builds the test build (ASan + UBSan) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh asan
jobs=$(nproc 2>/dev/null || echo 2)
cd build
ctest -j "$jobs" --output-on-failure --timeout 600
