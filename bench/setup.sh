#!/usr/bin/env bash
# Installs what the benchmarks need beyond the build: Google Benchmark and the
# peers they are measured against (glog, spdlog). The library never uses them.
set -euo pipefail
exec "$(dirname "$0")/../scripts/setup.sh" libbenchmark-dev libgoogle-glog-dev libspdlog-dev
