#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing,
# and any further packages named as arguments (bench/setup.sh names its own).
set -euo pipefail

packages=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev binutils pkg-config clang libclang-rt-14-dev)
# The aarch64 stage: the cross compiler, with the arm64 C library and C++
# runtime (qemu-user, which runs the cross-built suite, is installed below).
packages+=(g++-aarch64-linux-gnu libc6-dev-arm64-cross)
# The provider's heap-free demangler.
packages+=(libiberty-dev)
# libc's debug file: names of its local functions and lines in reports.
packages+=(libc6-dbg)
# llvm-addr2line: the tests' reference reading of debug information.
packages+=(llvm-14)
# zlib: the provider inflates compressed debug sections of large DWARF.
packages+=(zlib1g-dev)
# liblzma: the provider unpacks the symbol tables stripped objects keep in
# .gnu_debugdata; xz makes such objects for the tests.
packages+=(liblzma-dev xz-utils)
# gdb: the line reader's test compares the files it names with gdb's, and
# the walk matrix holds its hosts' walks to gdb's backtraces.
packages+=(gdb)
# lld: a walk matrix host is linked by it, with identical code folded.
packages+=(lld)
# dwz: a DWARF test moves its hosts' common debug information into a
# supplementary file.
packages+=(dwz)
# ninja: scripts/test.sh's builds keep every core busy with it.
packages+=(ninja-build)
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
# qemu-user without its recommends: qemu-user-binfmt would register the
# interpreters with the whole system's binfmt_misc, which the aarch64 stage
# does in a namespace of its own (scripts/qemu_run.sh).
if ! dpkg-query -W -f='${Status}' qemu-user 2>/dev/null | grep -q "install ok installed"; then
  echo "installing: qemu-user"
  [ -n "${sudo+x}" ] || { sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"; $sudo apt-get update -qq; }
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends qemu-user
fi
# The arm64 libraries of the aarch64 stage, in a sysroot under build/.
"$(dirname "$0")/aarch64_sysroot.sh"
