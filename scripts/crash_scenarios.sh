#!/usr/bin/env bash
# Runs every crash scenario of tests/crash/crash_scenarios_test.cpp 20 times
# in one run, with four threads of the crashing host logging throughout, and
# prints how many runs of each ended as the crash handler promises.
# Usage: scripts/crash_scenarios.sh [build dir] [runs]   (build/plain, 20)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/plain}
runs=${2:-20}
test=$dir/out/crash_scenarios_test
[ -x "$test" ] || { echo "no $test: build first" >&2; exit 2; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
CRASH_HOST_LOAD=4 "$test" --gtest_repeat="$runs" >"$log" 2>&1 || true
awk -v runs="$runs" '
  function name(field) { split(field, p, "/"); sub(/,$/, "", p[3]); return p[3] }
  /^\[       OK \] Broken\/CrashScenario\./ { s = name($4); ok[s]++; seen[s] = 1 }
  /^\[  FAILED  \] Broken\/CrashScenario\..* ms\)$/ { s = name($4); seen[s] = 1 }
  /^\[  SKIPPED \] Broken\/CrashScenario\..* ms\)$/ { s = name($4); skipped[s]++; seen[s] = 1 }
  END {
    bad = 0
    for (s in seen) {
      if (skipped[s] > 0) { printf "%-26s skipped (%d runs)\n", s, skipped[s]; continue }
      printf "%-26s %d of %d\n", s, ok[s] + 0, runs
      if (ok[s] != runs) bad = 1
    }
    exit bad
  }' "$log" | sort
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ]; then grep -A12 "Failure" "$log" | head -80; fi
exit "$status"
