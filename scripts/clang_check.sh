#!/usr/bin/env bash
# Compiles the library, the test programs, the fuzz targets (as the test suite's replay
# programs) and the benchmarks with the distribution's clang (clang++ 14) into
# ./build-clang-check (or $CLANG_CHECK_DIR), unoptimised: the code must stay one both compilers
# accept (scripts/sanitize.sh builds the test suite with clang too). Sources are
# checked for syntax only, but those that switch instruction sets are compiled to code: clang
# refuses an instruction-set intrinsic outside a function built for that set only there
# (scripts/syntax_only_launcher.sh). Nothing is linked.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${CLANG_CHECK_DIR:-build-clang-check}

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=ClangCheck -DCMAKE_CXX_FLAGS_CLANGCHECK=-O0 \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_COMPILER_LAUNCHER="$PWD/scripts/syntax_only_launcher.sh" \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$PWD/scripts/syntax_only_launcher.sh" \
  -DCMAKE_CXX_LINKER_LAUNCHER="$PWD/scripts/syntax_only_launcher.sh" \
  -DVELORA_BUILD_TESTS=ON -DVELORA_BUILD_BENCH=ON -DVELORA_BUILD_EXAMPLES=OFF >/dev/null
# The objects of the libraries, the test programs and their fixtures, the checkers, the replay
# programs and the benchmarks; nothing is linked.
mapfile -t objects < <(ninja -C "$build_dir" -t targets all |
  sed -nE 's#^(([^:]*/)?CMakeFiles/(velora|velora_core|velora_ta|qfeed|[^/]*_tests|velora_test_support|velora_golden|[^/]*_check|fuzz_replay_main|[^/]*_replay|[^/]*_bench)\.dir/[^:]*\.o): .*#\1#p')
if [ ${#objects[@]} -eq 0 ]; then
  echo "clang check: FAILED, found no object to compile" >&2
  exit 1
fi
cmake --build "$build_dir" --parallel "$(nproc)" --target "${objects[@]}" -- -k 0
