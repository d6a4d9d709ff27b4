#!/usr/bin/env bash
# Installs everything needed to build, test and run the node on Debian bookworm.
# Run as root; safe to rerun.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

packages=(
  g++ cmake ninja-build pkg-config ccache lld
  libsodium-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libspdlog-dev libfmt-dev libcli11-dev
  nlohmann-json3-dev libtomlplusplus-dev libhowardhinnant-date-dev
  librocksdb-dev zlib1g-dev libbrotli-dev
  libboost1.81-dev libboost-url1.81-dev
  protobuf-compiler
  libpq-dev postgresql postgresql-contrib
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
