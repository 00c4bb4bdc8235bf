#!/usr/bin/env bash
# Installs the Debian 12 packages the build needs. Quiet and idempotent; run as root.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libyaml-dev libspdlog-dev libfmt-dev libhowardhinnant-date-dev
  libssl-dev libfast-float-dev libicu-dev zlib1g-dev
  libcairo2-dev libpango1.0-dev fonts-wqy-microhei
  clang-14 libclang-rt-14-dev  # the clang compile check; libFuzzer and the sanitizers of scripts/fuzz.sh
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
