#!/usr/bin/env bash
# Configures and builds one preset: asan (default), release or tsan.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-asan}
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
