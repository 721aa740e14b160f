#!/usr/bin/env bash
# Lays out build/aarch64/sysroot for the aarch64 stage of the test command:
# Debian's arm64 zlib, liblzma and libiberty unpacked from their packages, GoogleTest
# cross-built from /usr/src/googletest, and the cross C library linked in
# below lib/, so that one directory serves both the cross build (as its
# find root) and the emulated programs (its loader and libraries). Nothing outside build/ is
# touched: apt runs on a private state directory there.
set -euo pipefail
cd "$(dirname "$0")/.."

top=$PWD/build/aarch64
sysroot=$top/sysroot
stamp=$sysroot/.complete
# A sysroot laid out before liblzma was among its packages is laid out again.
[ -e "$stamp" ] && [ -e "$sysroot/usr/include/lzma.h" ] && exit 0
rm -rf "$sysroot" "$top/apt" "$top/gtest"
mkdir -p "$sysroot" "$top/apt/lists/partial" "$top/apt/archives/partial"

echo "aarch64: unpacking arm64 zlib, liblzma and libiberty into $sysroot"
apt_private=(-o APT::Architecture=arm64 -o APT::Architectures::=arm64
  -o Dir::State::Lists="$top/apt/lists" -o Dir::Cache="$top/apt"
  -o Dir::Cache::archives="$top/apt/archives" -o Debug::NoLocking=1
  -o APT::Sandbox::User=root)
apt-get "${apt_private[@]}" update -qq
(cd "$top/apt" && apt-get "${apt_private[@]}" download -qq zlib1g:arm64 zlib1g-dev:arm64 liblzma5:arm64 liblzma-dev:arm64 \
  libiberty-dev:arm64)
for deb in "$top"/apt/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
# The package links the library by its absolute path on an arm64 system.
ln -sf ../../../lib/aarch64-linux-gnu/libz.so.1 "$sysroot/usr/lib/aarch64-linux-gnu/libz.so"
ln -sf ../../../lib/aarch64-linux-gnu/liblzma.so.5 "$sysroot/usr/lib/aarch64-linux-gnu/liblzma.so"

# The cross C library, C++ runtime and dynamic loader, where the loader
# looks for them under the prefix.
mkdir -p "$sysroot/lib"
cp -as /usr/aarch64-linux-gnu/lib/. "$sysroot/lib/"

echo "aarch64: building GoogleTest into $sysroot/usr"
cmake -S /usr/src/googletest -B "$top/gtest" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
  -DZDIAG_AARCH64_SYSROOT="$sysroot" -DCMAKE_INSTALL_PREFIX="$sysroot/usr" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON >/dev/null
cmake --build "$top/gtest" -j "$(nproc)" >/dev/null
cmake --install "$top/gtest" >/dev/null
touch "$stamp"
