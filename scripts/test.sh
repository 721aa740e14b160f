#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each briefly on its corpus;
# cross-builds the library and the suite for aarch64 and runs the suite
# under qemu-user, less the cases tests/qemu_skips.txt names with the reason
# emulation cannot show them; then builds the library and runs the whole
# test suite three times: a plain build, AddressSanitizer with
# UndefinedBehaviorSanitizer, and ThreadSanitizer. (`cross` compiles the
# processor-neutral objects alone for aarch64, as a new port's first check.)
# Each step's output goes to build/logs/; a step that fails shows it. The
# run ends with each suite's summary and the time of every stage.
# Usage: scripts/test.sh [fuzz|arm64|cross|plain|asan|tsan]...   (all but cross by default;
# on an aarch64 machine, also without arm64)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
variants=("$@")
# An aarch64 machine runs the suite natively in the other stages.
if [ ${#variants[@]} -eq 0 ]; then
  variants=(fuzz arm64 plain asan tsan)
  [ "$(uname -m)" = aarch64 ] && variants=(fuzz plain asan tsan)
fi
logs=build/logs
mkdir -p "$logs"

stage_names=()
stage_times=()
stage_start=0
begin_stage() {
  echo "=== $1"
  stage_names+=("$1")
  stage_start=$(date +%s)
}
end_stage() {
  stage_times+=("$(( $(date +%s) - stage_start ))")
}
print_times() {
  local status=$?
  [ ${#stage_times[@]} -lt ${#stage_names[@]} ] && end_stage
  echo "=== stage times"
  local i
  for i in "${!stage_names[@]}"; do
    printf '  %-48s %5d s\n' "${stage_names[$i]}" "${stage_times[$i]:-0}"
  done
  [ "$status" -eq 0 ] || echo "=== failed (exit $status); the failing step's output is above, every step's in $logs/"
}
trap print_times EXIT

# Ninja where it is installed (scripts/setup.sh installs it): it keeps both
# cores busy to the end of a build, where make's per-target steps leave gaps.
# A build directory made by another generator is made anew.
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
# configure <build dir> <cmake argument...>
configure() {
  local dir=$1
  shift
  if [ -f "$dir/CMakeCache.txt" ] && [ ${#generator[@]} -gt 0 ] &&
    ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  cmake "${generator[@]}" -B "$dir" "$@"
}

# step <log name> <command...>: runs the command with its output in the
# log; on failure prints the log's last 200 lines and stops the run.
step() {
  local log="$logs/$1.log"
  shift
  if ! "$@" >"$log" 2>&1; then
    echo "--- $* failed; the last 200 lines of $log:"
    tail -n 200 "$log"
    return 1
  fi
}

begin_stage "setup: Debian build packages"
step setup scripts/setup.sh
end_stage

for v in "${variants[@]}"; do
  if [ "$v" = fuzz ]; then
    begin_stage "fuzz: build with clang, run each target for 10 s"
    CC=clang CXX=clang++ step fuzz-configure configure build/fuzz -S . -DZDIAG_BUILD_FUZZ=ON \
      -DZDIAG_BUILD_TESTS=OFF -DZDIAG_BUILD_BENCH=OFF -DZDIAG_BUILD_EXAMPLES=OFF -DZDIAG_INSTALL=OFF \
      -DZDIAG_SANITIZE=address
    step fuzz-build cmake --build build/fuzz -j "$jobs"
    for target in cfg_lookup level_string cfi line_table unit_reader symbolize reporter_request; do
      corpus=$(mktemp -d)
      cp tests/fuzz/corpus/$target/* "$corpus"/
      ASAN_OPTIONS=detect_leaks=1 step "fuzz-$target" build/fuzz/out/${target}_fuzz -max_total_time=10 \
        -timeout=10 -max_len=4096 "$corpus"
      rm -rf "$corpus"
      echo "fuzz $target: $(grep -c . "$logs/fuzz-$target.log") log lines, no finding"
    done
    end_stage
    continue
  fi
  if [ "$v" = cross ]; then
    begin_stage "cross: processor-neutral objects for aarch64"
    step cross-configure configure build/cross -S . -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 \
      -DCMAKE_C_COMPILER=aarch64-linux-gnu-gcc -DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++ \
      -DCMAKE_ASM_COMPILER=aarch64-linux-gnu-gcc -DZDIAG_PORTABLE_ONLY=ON -DZDIAG_WERROR=ON
    step cross-build cmake --build build/cross -j "$jobs"
    end_stage
    continue
  fi
  if [ "$v" = arm64 ]; then
    begin_stage "arm64: cross-build for aarch64 in build/arm64"
    step arm64-configure configure build/arm64 -S . -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
      -DZDIAG_WERROR=ON -DZDIAG_BUILD_BENCH=OFF
    step arm64-build cmake --build build/arm64 -j "$jobs"
    end_stage
    begin_stage "arm64: test under qemu-user"
    skips=$(sed -e 's/#.*//' -e 's/[[:space:]]*--[[:space:]].*//' -e '/^[[:space:]]*$/d' tests/qemu_skips.txt | paste -sd'|')
    if ! scripts/qemu_run.sh "$PWD/build/aarch64/sysroot" ctest --test-dir build/arm64 --output-on-failure \
      -j "$jobs" -E "$skips" >"$logs/arm64-test.log" 2>&1; then
      grep -v -E '^ *(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed )' "$logs/arm64-test.log"
      exit 1
    fi
    grep -A 30 -E '^[0-9]+% tests passed' "$logs/arm64-test.log" | grep -v -E '^\s*$'
    echo "left out under emulation, by tests/qemu_skips.txt: $(ctest --test-dir build/arm64 -N -R "$skips" | grep -c 'Test *#')"
    end_stage
    continue
  fi
  case "$v" in
    plain) sanitize="" ;;
    asan) sanitize="address" ;;
    tsan) sanitize="thread" ;;
    *) echo "unknown variant: $v" >&2; exit 2 ;;
  esac
  dir="build/$v"
  begin_stage "$v: configure and build in $dir"
  # The plain build compiles the benchmarks; the sanitizer builds, which
  # only run the tests, leave them out.
  bench=ON
  [ -n "$sanitize" ] && bench=OFF
  step "$v-configure" configure "$dir" -S . -DZDIAG_WERROR=ON -DZDIAG_SANITIZE="$sanitize" -DZDIAG_BUILD_BENCH=$bench
  step "$v-build" cmake --build "$dir" -j "$jobs"
  end_stage
  begin_stage "$v: test"
  exclude=()
  # Crash tests end processes through their own signal handlers, which
  # ThreadSanitizer's interceptors do not let through faithfully.
  [ "$v" = tsan ] && exclude=(-LE no-tsan)
  # The sanitizers leave fault signals to the library, whose own handler is
  # under test, and which hands them on to the default action.
  if ! ASAN_OPTIONS=detect_leaks=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${exclude[@]}" >"$logs/$v-test.log" 2>&1; then
    # The failing cases' own output, then the summary.
    grep -v -E '^ *(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed )' "$logs/$v-test.log"
    exit 1
  fi
  grep -A 30 -E '^[0-9]+% tests passed' "$logs/$v-test.log" | grep -v -E '^\s*$'
  end_stage
done
