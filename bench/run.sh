#!/usr/bin/env bash
# Runs every benchmark in one go: the table of report_bench, then any other
# *_bench of the build (the stack walk's), then log_bench's per-call figures.
# Usage: bench/run.sh [build-dir]   (default build/plain; build it first)
set -euo pipefail
out="${1:-build/plain}/out"
"$out/report_bench"
for bench in "$out"/*_bench; do
  case "$(basename "$bench")" in report_bench|log_bench) continue ;; esac
  [ -x "$bench" ] && "$bench"
done
if [ -x "$out/log_bench" ]; then "$out/log_bench" --benchmark_min_time=0.2; fi
