#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each briefly on its corpus;
# compiles the processor-neutral objects for aarch64 with the cross
# compiler, to show that they need nothing of a processor; then builds the
# library and runs the whole test suite three times: a plain build,
# AddressSanitizer with UndefinedBehaviorSanitizer, and ThreadSanitizer, so
# that the command ends with the suite's summary.
# Usage: scripts/test.sh [fuzz|cross|plain|asan|tsan]...   (all five by default)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=$(nproc)
variants=("$@")
[ ${#variants[@]} -gt 0 ] || variants=(fuzz cross plain asan tsan)

for v in "${variants[@]}"; do
  if [ "$v" = fuzz ]; then
    echo "=== fuzz: build with clang and run each target for 10 s"
    CC=clang CXX=clang++ cmake -S . -B build/fuzz -DZDIAG_BUILD_FUZZ=ON -DZDIAG_BUILD_TESTS=OFF \
      -DZDIAG_BUILD_BENCH=OFF -DZDIAG_BUILD_EXAMPLES=OFF -DZDIAG_INSTALL=OFF -DZDIAG_SANITIZE=address >/dev/null
    cmake --build build/fuzz -j "$jobs"
    for target in cfg_lookup level_string cfi line_table unit_reader symbolize; do
      corpus=$(mktemp -d)
      cp tests/fuzz/corpus/$target/* "$corpus"/
      ASAN_OPTIONS=detect_leaks=1 build/fuzz/out/${target}_fuzz -max_total_time=10 -timeout=10 -max_len=4096 "$corpus" \
        >"build/fuzz/$target.log" 2>&1 || { tail -40 "build/fuzz/$target.log"; exit 1; }
      rm -rf "$corpus"
      echo "fuzz $target: $(grep -c . "build/fuzz/$target.log") log lines, no finding"
    done
    continue
  fi
  if [ "$v" = cross ]; then
    echo "=== cross: compile the processor-neutral objects for aarch64 in build/cross"
    cmake -S . -B build/cross -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 \
      -DCMAKE_C_COMPILER=aarch64-linux-gnu-gcc -DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++ \
      -DCMAKE_ASM_COMPILER=aarch64-linux-gnu-gcc -DZDIAG_PORTABLE_ONLY=ON -DZDIAG_WERROR=ON >/dev/null
    cmake --build build/cross -j "$jobs"
    continue
  fi
  case "$v" in
    plain) sanitize="" ;;
    asan) sanitize="address" ;;
    tsan) sanitize="thread" ;;
    *) echo "unknown variant: $v" >&2; exit 2 ;;
  esac
  dir="build/$v"
  echo "=== $v: configure and build in $dir"
  cmake -S . -B "$dir" -DZDIAG_WERROR=ON -DZDIAG_SANITIZE="$sanitize" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $v: test"
  exclude=()
  # Crash tests end processes through their own signal handlers, which
  # ThreadSanitizer's interceptors do not let through faithfully.
  [ "$v" = tsan ] && exclude=(-LE no-tsan)
  # The sanitizers leave fault signals to the library, whose own handler is
  # under test, and which hands them on to the default action.
  ASAN_OPTIONS=detect_leaks=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${exclude[@]}"
done
