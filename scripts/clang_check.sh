#!/usr/bin/env bash
# Compiles the library and the fuzz targets (as the test suite's replay programs) with the
# distribution's clang (clang++ 14) into ./build-clang-check (or $CLANG_CHECK_DIR), unoptimised:
# the code must stay one both compilers accept. Code generation is kept, since clang refuses
# an instruction-set intrinsic outside a function built for that set only there.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${CLANG_CHECK_DIR:-build-clang-check}

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=ClangCheck -DCMAKE_CXX_FLAGS_CLANGCHECK=-O0 \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVELORA_BUILD_TESTS=ON -DVELORA_BUILD_BENCH=OFF -DVELORA_BUILD_EXAMPLES=OFF >/dev/null
targets=(velora)
for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)_replay"); done
cmake --build "$build_dir" --parallel "$(nproc)" --target "${targets[@]}" -- -k 0
