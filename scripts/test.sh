#!/usr/bin/env bash
# Sets up, builds and runs every test, compiles the library and the fuzz targets with clang
# once (scripts/clang_check.sh), then builds and runs the README's program as a project of its
# own would (scripts/consumer_check.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure --parallel "$(nproc)"
bash scripts/clang_check.sh
bash scripts/consumer_check.sh
