#!/usr/bin/env bash
# Builds the library and runs the whole test suite three times: a plain
# build, AddressSanitizer with UndefinedBehaviorSanitizer, and ThreadSanitizer.
# Usage: scripts/test.sh [plain|asan|tsan]...   (all three by default)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=$(nproc)
variants=("$@")
[ ${#variants[@]} -gt 0 ] || variants=(plain asan tsan)

for v in "${variants[@]}"; do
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
