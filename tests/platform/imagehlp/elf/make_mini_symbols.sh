#!/bin/sh
# Strips an object the way distributions do that keep its static functions'
# names: the function symbols its .dynsym lacks go into a small ELF file,
# xz-compressed into the section .gnu_debugdata of the stripped object.
# Usage: make_mini_symbols.sh IN OUT NM OBJCOPY STRIP XZ
# Leaves OUT, and OUT.inner, the small ELF file before compression.
set -eu
in=$1 out=$2 nm=$3 objcopy=$4 strip=$5 xz=$6
work=$out.work
rm -rf "$work"
mkdir -p "$work"
"$nm" -D "$in" --format=posix --defined-only | awk '{ print $1 }' | sort >"$work/dynsyms"
"$nm" "$in" --format=posix --defined-only | awk '{ if ($2 == "T" || $2 == "t" || $2 == "D") print $1 }' |
  sort >"$work/funcsyms"
comm -13 "$work/dynsyms" "$work/funcsyms" >"$work/keep_symbols"
"$objcopy" --only-keep-debug "$in" "$work/debug"
"$objcopy" -S --remove-section .gdb_index --remove-section .comment --keep-symbols="$work/keep_symbols" \
  "$work/debug" "$out.inner"
cp "$in" "$work/stripped"
"$strip" --strip-all -R .comment "$work/stripped"
"$xz" -c -T1 "$out.inner" >"$work/mini.xz"
"$objcopy" --add-section .gnu_debugdata="$work/mini.xz" "$work/stripped" "$out"
rm -rf "$work"
