#!/usr/bin/env bash
# Builds the library and runs the demo host process in build/demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
mkdir -p build/demo
# The build's own lines go to a file; they are shown only when it fails.
log=build/demo/build.log
if ! { cmake -S . -B build/plain -DZDIAG_WERROR=ON && cmake --build build/plain -j "$(nproc)" --target demo_host; } >"$log" 2>&1; then
  cat "$log"
  echo "demo: the build failed (its output is above and in $log)" >&2
  exit 1
fi
cd build/demo
rm -rf demo-logs
../plain/out/demo_host
