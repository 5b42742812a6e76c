#!/usr/bin/env bash
# Runs one test executable again and again on a machine whose cores are all busy, to bring out
# the races that only a loaded machine shows: COUNT runs in a row with the headless shell, then
# COUNT runs with the full browser (as ctest runs the full_browser. twins), while one busy loop per
# core holds the processor. Stops at the first failure, shows that run's output, and prints a tally.
#   scripts/stress.sh SUITE COUNT [gtest arguments...]
#   e.g. scripts/stress.sh network_recorder_test 10
#        scripts/stress.sh network_recorder_test 20 --gtest_filter='*BigBody*'
# SUITE is a test executable in build/tests (build first). The tests get a private Xvfb display
# (scripts/with_display.sh), as ctest gives them.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 2 ]; then
  echo "usage: scripts/stress.sh SUITE COUNT [gtest arguments...]" >&2
  exit 2
fi
suite=$1
count=$2
shift 2
binary=$PWD/build/tests/$suite
if [ ! -x "$binary" ]; then
  echo "no test executable $binary: build first" >&2
  exit 2
fi
case $count in
  '' | *[!0-9]*) echo "COUNT must be a whole number" >&2; exit 2 ;;
esac

# The whole script runs inside one display of its own.
if [ "${SKIMROOK_STRESS_DISPLAY:-}" != 1 ]; then
  SKIMROOK_STRESS_DISPLAY=1 exec ./scripts/with_display.sh "$0" "$suite" "$count" "$@"
fi

busy_pids=()
log=""
stop_busy() {
  for pid in "${busy_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  busy_pids=()
  if [ -n "$log" ]; then rm -f "$log"; fi
}
trap stop_busy EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

log=$(mktemp)
cores=$(nproc)
for _ in $(seq 1 "$cores"); do
  (while :; do :; done) &
  busy_pids+=("$!")
done

declare -A passed seconds
tally() {
  echo "---- $suite under $cores busy loops on $cores cores ----"
  for browser in "headless shell" "full browser"; do
    local n=${passed[$browser]:-0}
    if [ "$n" -gt 0 ]; then
      printf '%-15s %d of %d passed, %.1f s per pass\n' "$browser:" "$n" "$count" \
        "$(awk -v s="${seconds[$browser]}" -v n="$n" 'BEGIN { print s / n }')"
    else
      printf '%-15s %d of %d passed\n' "$browser:" "$n" "$count"
    fi
  done
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
}

for browser in "headless shell" "full browser"; do
  passed[$browser]=0
  seconds[$browser]=0
  for run in $(seq 1 "$count"); do
    start=$(date +%s.%N)
    status=0
    if [ "$browser" = "full browser" ]; then
      (cd build/tests && SKIMROOK_FULL_BROWSER=1 "$binary" "$@") >"$log" 2>&1 || status=$?
    else
      (cd build/tests && env -u SKIMROOK_FULL_BROWSER "$binary" "$@") >"$log" 2>&1 || status=$?
    fi
    end=$(date +%s.%N)
    # A filter that matches no test passes without running anything: that is no pass.
    if [ "$status" -eq 0 ] && grep -q '^\[==========\] Running 0 tests' "$log"; then
      echo "No test of $suite matches: $*"
      exit 2
    fi
    if [ "$status" -ne 0 ]; then
      echo "==== $suite failed with the $browser on run $run (exit status $status) ===="
      grep -E '^\[  (FAILED|     OK) |Failure|error|Expected|Which is|Value of|Actual' "$log" | head -60 || true
      echo "(the run's whole output: $(wc -l <"$log") lines, last 40 below)"
      tail -40 "$log"
      tally
      exit 1
    fi
    passed[$browser]=$((passed[$browser] + 1))
    took=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
    seconds[$browser]=$(awk -v s="${seconds[$browser]}" -v t="$took" 'BEGIN { print s + t }')
    printf '%s run %d passed in %.1f s (load %s)\n' "$browser" "$run" "$took" "$(cut -d' ' -f1 /proc/loadavg)"
  done
done
tally
