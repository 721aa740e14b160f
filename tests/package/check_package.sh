#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs a user
# project through find_package(zdiag) and through pkg-config.
set -euo pipefail
build_dir=$1
src_dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
cmake -S "$src_dir" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib:${LD_LIBRARY_PATH:-}" "$work/consumer/consumer"

pcdir=$(dirname "$(find "$work/prefix" -name zdiag.pc | head -n 1)")
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs zdiag)
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Wpedantic -Werror "$src_dir/consumer.c" $flags -o "$work/pc-consumer"
LD_LIBRARY_PATH="$work/prefix/lib:${LD_LIBRARY_PATH:-}" "$work/pc-consumer"
# The installed symboliser runs on its own, and copies a report without
# frames as it is.
copied=$(echo "no frames here" | env -u LD_LIBRARY_PATH "$work/prefix/bin/zdiag-symbolize" -)
[ "$copied" = "no frames here" ] || { echo "zdiag-symbolize: $copied"; exit 1; }
echo "package ok"
