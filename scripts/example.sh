#!/usr/bin/env bash
# Sets up, builds and runs the example host on the bundled sample data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh velora_host
"./${BUILD_DIR:-build}/examples/velora_host" "$@"
