#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs a C user
# program against it: through find_package(zdiag) and through pkg-config,
# with the shared library and with the static one, and the installed
# symboliser. A program that links the static library must find the
# provider beside itself or in the installed library directory; without it
# the library stays inert and the program fails.
set -euo pipefail
build_dir=$1
src_dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
strict=(-std=c11 -Wall -Wextra -Wpedantic -Werror)

fail() { echo "FAIL: $*" >&2; exit 1; }
# A static program has no libzdiag.so among the objects it needs.
is_static() { ! readelf -d "$1" | grep -q 'NEEDED.*libzdiag\.so'; }
# Run with no library path, so that only what the program records counts.
run() { env -u LD_LIBRARY_PATH "$@"; }

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
libdir=$(dirname "$(find "$work/prefix" -name libzdiag.a | head -n 1)")
pcdir=$libdir/pkgconfig

# find_package, shared library.
cmake -S "$src_dir" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
LD_LIBRARY_PATH="$libdir:${LD_LIBRARY_PATH:-}" "$work/consumer/consumer" || fail "find_package, shared"

# find_package in a C-only project, static library: the provider is found
# in the installed library directory.
cmake -S "$src_dir" -B "$work/consumer-static" -DCMAKE_PREFIX_PATH="$work/prefix" -DCONSUMER_STATIC=ON >/dev/null
cmake --build "$work/consumer-static" >/dev/null
is_static "$work/consumer-static/consumer" || fail "find_package, static: linked libzdiag.so"
run "$work/consumer-static/consumer" || fail "find_package, static: provider not found in $libdir"

# pkg-config, shared library.
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs zdiag)
# shellcheck disable=SC2086
cc "${strict[@]}" "$src_dir/consumer.c" $flags -o "$work/pc-consumer"
LD_LIBRARY_PATH="$libdir:${LD_LIBRARY_PATH:-}" "$work/pc-consumer" || fail "pkg-config, shared"

# The installed symboliser runs on its own, and copies a report without
# frames as it is.
copied=$(echo "no frames here" | env -u LD_LIBRARY_PATH "$work/prefix/bin/zdiag-symbolize" -)
[ "$copied" = "no frames here" ] || { echo "zdiag-symbolize: $copied"; exit 1; }

# pkg-config, static library: zdiag-static, and `pkg-config --static zdiag`
# where only the archive is installed.
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs zdiag-static)
# shellcheck disable=SC2086
cc "${strict[@]}" "$src_dir/consumer.c" $flags -o "$work/pc-static"
is_static "$work/pc-static" || fail "zdiag-static: linked libzdiag.so"
run "$work/pc-static" || fail "zdiag-static: provider not found in $libdir"

cp -a "$work/prefix" "$work/archive-only"
rm "$work/archive-only/${libdir#"$work/prefix/"}"/libzdiag.so*
flags=$(PKG_CONFIG_PATH="$work/archive-only/${pcdir#"$work/prefix/"}" pkg-config --static --cflags --libs zdiag)
# shellcheck disable=SC2086
cc "${strict[@]}" "$src_dir/consumer.c" $flags -o "$work/pc-archive-only"
is_static "$work/pc-archive-only" || fail "pkg-config --static: linked libzdiag.so"
run "$work/pc-archive-only" || fail "pkg-config --static: provider not found"

# Beside the program: linked with no run path, the program finds the
# provider only when it lies in the program's own directory.
mkdir "$work/beside"
cc "${strict[@]}" -I"$work/prefix/include" "$src_dir/consumer.c" "$libdir/libzdiag.a" \
  $(PKG_CONFIG_PATH="$pcdir" pkg-config --libs-only-l zdiag-static) -o "$work/beside/consumer"
if run "$work/beside/consumer"; then fail "static, no provider: the library was not inert"; fi
cp "$libdir/libzdiag_imagehlp.so" "$work/beside/"
run "$work/beside/consumer" || fail "static: provider beside the program not found"
echo "package ok"
