#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang's libFuzzer under the address and
# undefined-behaviour sanitizers (into ./build-fuzz, or $FUZZ_BUILD_DIR) and runs each for a
# bounded time. Not part of the usual build or of CI, which replay the saved corpus instead.
#
#   scripts/fuzz.sh [seconds per target (60)] [target ...]
#       targets: yaml csv json frame_csv qfeed_folder paper_account ta
#
# Inputs are kept below $FUZZ_MAX_LEN bytes (4096: room for an alias bomb or a table with a
# few dozen rows). New inputs gather in build-fuzz/corpus/<target>/, faults in
# build-fuzz/findings/<target>/. Once a fault is mended, copy its input into
# fuzz/corpus/<target>/ under a name that says what it found, so every test run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=()
  for src in fuzz/*_fuzz.cpp; do
    name=$(basename "$src" .cpp)
    targets+=("${name%_fuzz}")
  done
fi
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
max_len=${FUZZ_MAX_LEN:-4096}

# Debian 12's clang (clang++ 14) and its libFuzzer runtime.
bash scripts/setup.sh

# -O1 with assertions, as scripts/sanitize.sh builds: the level the sanitizers' own guides
# advise, and the libraries build in about 8 CPU-minutes where -O2 takes 9 to 10.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVELORA_BUILD_FUZZERS=ON -DVELORA_BUILD_TESTS=OFF -DVELORA_BUILD_BENCH=OFF \
  -DVELORA_BUILD_EXAMPLES=OFF >/dev/null
programs=()
for t in "${targets[@]}"; do programs+=("${t}_fuzz"); done
cmake --build "$build_dir" --parallel "${FUZZ_JOBS:-$(nproc)}" --target "${programs[@]}"

status=0
for t in "${targets[@]}"; do
  mkdir -p "$build_dir/corpus/$t" "$build_dir/findings/$t"
  echo "== $t: ${seconds}s"
  # The first folder receives new inputs; the saved corpus is only read.
  if ! "$build_dir/fuzz/${t}_fuzz" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build_dir/findings/$t/" \
      "$build_dir/corpus/$t" "fuzz/corpus/$t"; then
    echo "== $t: fault found, input in $build_dir/findings/$t/"
    status=1
  fi
done
exit $status
