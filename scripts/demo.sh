#!/usr/bin/env bash
# Builds the library and runs the demo host process in build/demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/plain -DZDIAG_WERROR=ON >/dev/null
cmake --build build/plain -j "$(nproc)" --target demo_host
mkdir -p build/demo
cd build/demo
rm -rf demo-logs
../plain/out/demo_host
