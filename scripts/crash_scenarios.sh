#!/usr/bin/env bash
# Runs every crash scenario of tests/crash/crash_scenarios_test.cpp 20 times
# in one run, with four threads of the crashing host logging throughout, and
# prints how many runs of each ended as the crash handler promises; also the
# dump-signal storm across the exit, which must never end the process. The
# whole output is kept in the file named at the end when a run did not.
# Usage: scripts/crash_scenarios.sh [build dir] [runs]   (build/plain, 20)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/plain}
runs=${2:-20}
test=$dir/out/crash_scenarios_test
[ -x "$test" ] || { echo "no $test: build first" >&2; exit 2; }
log=$(mktemp)
CRASH_HOST_LOAD=4 "$test" --gtest_repeat="$runs" >"$log" 2>&1 || true
status=0
awk -v runs="$runs" '
  function name(line,   rest) {
    rest = substr(line, index(line, "EndsWithACompleteReportAndStatus254/") + 36)
    sub(/[ ,].*$/, "", rest)
    return rest
  }
  /\[ RUN      \] Broken\/CrashScenario\./ { s = name($0); ran[s]++ }
  /\[       OK \] Broken\/CrashScenario\./ { s = name($0); ok[s]++ }
  /\[ RUN      \] DumpSignalStorm\./ { ran["dump_signal_storm"]++ }
  /\[       OK \] DumpSignalStorm\./ { ok["dump_signal_storm"]++ }
  /\[  SKIPPED \] Broken\/CrashScenario\..* ms\)$/ { s = name($0); skipped[s]++ }
  END {
    bad = 0
    for (s in ran) {
      if (skipped[s] > 0) { printf "%-26s skipped (%d runs)\n", s, skipped[s]; continue }
      printf "%-26s %d of %d\n", s, ok[s] + 0, ran[s]
      if (ok[s] != runs || ran[s] != runs) bad = 1
    }
    exit bad
  }' "$log" | sort || status=1
if [ "$status" -ne 0 ]; then
  echo "output kept in $log"
  grep -B2 -A14 "Failure" "$log" | head -80
else
  rm -f "$log"
fi
exit "$status"
