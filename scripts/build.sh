#!/usr/bin/env bash
# Configures and builds into ./build (or $BUILD_DIR): everything, or the targets named.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELORA_TEST_SHARDS=12 >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$build_dir" --parallel "$(nproc)" --target "$@"
else
  cmake --build "$build_dir" --parallel "$(nproc)"
fi
