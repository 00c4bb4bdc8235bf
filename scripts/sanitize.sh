#!/usr/bin/env bash
# Builds the libraries and the test suite with clang (clang++ 14) under the address and
# undefined-behaviour sanitizers, the first fault fatal, with libFuzzer's coverage as
# scripts/fuzz.sh builds them, into ./build-sanitize (or $SANITIZE_BUILD_DIR), prints the
# build's time (the libraries, then the rest) and runs the whole suite there, the fuzz
# corpus replay included. Not part of scripts/test.sh: it builds everything a second time.
#
#   scripts/sanitize.sh [ctest argument ...]      e.g. -R core_tests
#
# $SANITIZE_JOBS: parallel compile jobs and tests (all cores by default).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
build_dir=${SANITIZE_BUILD_DIR:-build-sanitize}
jobs=${SANITIZE_JOBS:-$(nproc)}

# Debian 12's clang (clang++ 14) and its sanitizer runtimes.
bash scripts/setup.sh

# As scripts/fuzz.sh builds: -O1 with assertions.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVELORA_SANITIZE=ON -DVELORA_BUILD_TESTS=ON -DVELORA_TEST_SHARDS=12 \
  -DVELORA_BUILD_BENCH=OFF -DVELORA_BUILD_EXAMPLES=OFF >/dev/null

# A step's time: CPU (user and system, all compile jobs together) and the clock. The step's
# own output goes to the terminal (descriptors 3 and 4), the time report is captured.
exec 3>&1 4>&2
timed() {
  local TIMEFORMAT="%U %S %R" t
  t=$( { time "$@" 1>&3 2>&4; } 2>&1)
  awk '{ printf "%.1f CPU-minutes (%.0f s user + %.0f s system), %.0f s on the clock", ($1 + $2) / 60, $1, $2, $3 }' <<<"$t"
}
lib=$(timed cmake --build "$build_dir" --parallel "$jobs" --target velora velora_core velora_ta qfeed)
rest=$(timed cmake --build "$build_dir" --parallel "$jobs")
echo "sanitizer build, libraries: $lib"
echo "sanitizer build, test programs and the rest: $rest"

# Undefined behaviour is fatal by the build's options; its reports say where it came from.
# Leaks are checked at each program's exit, but those of the fonts' libraries.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan_suppressions.txt}
ctest --test-dir "$build_dir" --output-on-failure --parallel "$jobs" "$@"
