#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing,
# and any further packages named as arguments (bench/setup.sh names its own).
set -euo pipefail

packages=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev libgcc-12-dev binutils pkg-config clang libclang-rt-14-dev)
# The cross compiler of the aarch64 check of the processor-neutral objects.
packages+=(g++-aarch64-linux-gnu)
# The provider's heap-free demangler.
packages+=(libiberty-dev)
# libc's debug file: names of its local functions and lines in reports.
packages+=(libc6-dbg)
# llvm-addr2line: the tests' reference reading of debug information.
packages+=(llvm-14)
# zlib: the provider inflates compressed debug sections of large DWARF.
packages+=(zlib1g-dev)
# gdb: the line reader's test compares the files it names with gdb's.
packages+=(gdb)
# Those the caller names.
packages+=("$@")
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
