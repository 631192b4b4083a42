#!/usr/bin/env bash
# Builds the thread tests of the Win32-style primitives and of the client runtime with
# ThreadSanitizer (tsan preset, build-tsan/) and runs them. Only the test programs and what they
# link are built.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target test_qvmswin test_client
for t in test_qvmswin test_client; do
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" ./build-tsan/tests/$t --gtest_brief=1 "$@"
done
