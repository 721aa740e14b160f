#!/usr/bin/env bash
# Installs what the benchmarks need beyond the build: Google Benchmark and the
# peers they are measured against (glog, spdlog). The library never uses them.
set -euo pipefail

packages=(libbenchmark-dev libgoogle-glog-dev libspdlog-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
