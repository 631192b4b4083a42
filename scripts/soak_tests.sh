#!/usr/bin/env bash
# Runs the whole test suite of the test build N times, pinned to two cores beside a busy load on
# the same cores, the way a loaded two-core CI machine runs it; reports every failing test of every
# run and ends 1 when any failed.
#
#   bash scripts/soak_tests.sh [-n RUNS] [-c CORES] [-l LOADERS] [-j JOBS] [-- CTEST-ARGS...]
#
#   -n RUNS     whole-suite runs (default 10)
#   -c CORES    the cores, as taskset takes them (default 0,1)
#   -l LOADERS  busy loops pinned to the same cores for the whole soak (default 2; 0: none)
#   -j JOBS     ctest's parallel jobs (default 2)
#   CTEST-ARGS  more ctest arguments (for example -R DataService to soak a part)
#
# The test build (build/) must exist: bash scripts/build.sh asan. Each run's output is kept in
# build/soak/run-K.log (with the failing tests' output); the summary names each failure by run.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=10 cores=0,1 loaders=2 jobs=2
while [ $# -gt 0 ]; do
  case "$1" in
    -n) runs=$2; shift 2 ;;
    -c) cores=$2; shift 2 ;;
    -l) loaders=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "usage: $0 [-n RUNS] [-c CORES] [-l LOADERS] [-j JOBS] [-- CTEST-ARGS...]" >&2; exit 2 ;;
  esac
done
if [ ! -f build/CTestTestfile.cmake ]; then
  echo "soak_tests: no test build in build/ (bash scripts/build.sh asan)" >&2
  exit 2
fi
command -v taskset >/dev/null || { echo "soak_tests: taskset is not installed (util-linux)" >&2; exit 2; }

logs=build/soak
mkdir -p "$logs"
load_pids=()
stop_load() {
  for p in "${load_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${load_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  load_pids=()
}
trap stop_load EXIT
trap 'exit 130' INT TERM
for ((k = 0; k < loaders; k++)); do
  taskset -c "$cores" sh -c 'while :; do :; done' &
  load_pids+=($!)
done

failed_runs=0
summary=""
start=$(date +%s)
for ((r = 1; r <= runs; r++)); do
  log="$logs/run-$r.log"
  t0=$(date +%s)
  set +e
  (cd build && taskset -c "$cores" ctest -j "$jobs" --output-on-failure --timeout 600 "$@") >"$log" 2>&1
  rc=$?
  set -e
  t=$(($(date +%s) - t0))
  # The failing tests, from ctest's own list (a run that ended before it: its exit code).
  fails=$(sed -n '/^The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' |
          sed -E 's/^[[:space:]]+[0-9]+ - //' || true)
  if [ "$rc" = 0 ]; then
    echo "run $r/$runs: passed ($(grep -E "tests passed" "$log" | tail -1), ${t}s)"
  else
    failed_runs=$((failed_runs + 1))
    echo "run $r/$runs: FAILED (${t}s, log $log)"
    if [ -n "$fails" ]; then
      while IFS= read -r f; do
        echo "  $f"
        summary+="run $r: $f"$'\n'
      done <<<"$fails"
    else
      echo "  ctest ended with $rc"
      summary+="run $r: ctest ended with $rc"$'\n'
    fi
  fi
done
stop_load
total=$(($(date +%s) - start))
echo "soak: $((runs - failed_runs)) of $runs runs passed on cores $cores beside $loaders busy loops (${total}s)"
if [ "$failed_runs" != 0 ]; then
  printf '%s' "$summary"
  exit 1
fi
