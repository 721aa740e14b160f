#!/usr/bin/env bash
# Runs every crash scenario of tests/crash/crash_scenarios_test.cpp and
# tests/crash/crash_streams_test.cpp (stalled and closed pipes, a full disk,
# a file size limit, the fatal message's order) 20 times in one run, with
# four threads of the crashing host logging throughout, and prints how many
# runs of each ended as the crash handler promises (the dump-signal storm
# across the exit: that the signal never ended the process). The whole
# output is kept in the file named at the end when a run did not.
# Usage: scripts/crash_scenarios.sh [build dir] [runs]   (build/plain, 20)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/plain}
runs=${2:-20}
log=$(mktemp)
for name in crash_scenarios_test crash_streams_test; do
  test=$dir/out/$name
  [ -x "$test" ] || { echo "no $test: build first" >&2; exit 2; }
  CRASH_HOST_LOAD=4 "$test" --gtest_repeat="$runs" >>"$log" 2>&1 || true
done
status=0
awk -v runs="$runs" '
  function name(line,   rest) {
    rest = substr(line, index(line, "] ") + 2)
    sub(/[ ,].*$/, "", rest)
    sub(/^Broken\/CrashScenario\.EndsWithACompleteReportAndStatus254\//, "", rest)
    return rest
  }
  /^\[ RUN      \] / { s = name($0); ran[s]++ }
  /^\[       OK \] / { s = name($0); ok[s]++ }
  /^\[  SKIPPED \] .* ms\)$/ { s = name($0); skipped[s]++ }
  END {
    bad = 0
    for (s in ran) {
      if (skipped[s] > 0) { printf "%-72s skipped (%d runs)\n", s, skipped[s]; continue }
      printf "%-72s %d of %d\n", s, ok[s] + 0, ran[s]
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
