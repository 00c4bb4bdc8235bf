#!/usr/bin/env bash
# Compiles the library, the test programs, the fuzz targets (as the test suite's replay
# programs), the benchmarks and the example host programs with the distribution's clang
# (clang++ 14) into ./build-clang-check (or $CLANG_CHECK_DIR), unoptimised: the code must stay
# one both compilers accept, and a user may build the examples with CXX=clang++ (and
# scripts/sanitize.sh builds the test suite with clang too). Sources are checked for syntax
# only, but those that switch instruction sets are compiled to code: clang refuses an
# instruction-set intrinsic outside a function built for that set only there
# (scripts/syntax_only_launcher.sh). Nothing is linked.
#
# CLANG_CHECK_VERSION=16 (with a CLANG_CHECK_DIR of its own) checks once with another
# installed clang.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${CLANG_CHECK_DIR:-build-clang-check}
version=${CLANG_CHECK_VERSION:-14}

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=ClangCheck -DCMAKE_CXX_FLAGS_CLANGCHECK=-O0 \
  -DCMAKE_C_COMPILER=clang-$version -DCMAKE_CXX_COMPILER=clang++-$version \
  -DCMAKE_C_COMPILER_LAUNCHER="$PWD/scripts/syntax_only_launcher.sh" \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$PWD/scripts/syntax_only_launcher.sh" \
  -DCMAKE_CXX_LINKER_LAUNCHER="$PWD/scripts/syntax_only_launcher.sh" \
  -DVELORA_BUILD_TESTS=ON -DVELORA_BUILD_BENCH=ON -DVELORA_BUILD_EXAMPLES=ON >/dev/null
# The objects of the libraries, the test programs and their fixtures, the checkers, the replay
# programs, the benchmarks and every example; nothing is linked.
mapfile -t objects < <(ninja -C "$build_dir" -t targets all |
  sed -nE 's#^((([^:]*/)?CMakeFiles/(velora|velora_core|velora_ta|qfeed|[^/]*_tests|velora_test_support|velora_golden|[^/]*_check|fuzz_replay_main|[^/]*_replay|[^/]*_bench)|examples/CMakeFiles/[^/]*)\.dir/[^:]*\.o): .*#\1#p')
if [ ${#objects[@]} -eq 0 ]; then
  echo "clang check: FAILED, found no object to compile" >&2
  exit 1
fi
cmake --build "$build_dir" --parallel "$(nproc)" --target "${objects[@]}" -- -k 0
# Clang's own sanitizer flags, each alone, take the sources' sanitizer path (the test suite
# checks it with the build's compiler, which may be GCC).
cmake -DCXX="clang++-$version" -DSOURCE_DIR="$PWD" -P tests/sanitizer_path/check.cmake
