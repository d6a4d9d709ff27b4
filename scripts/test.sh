#!/usr/bin/env bash
# Installs dependencies, builds, and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stage.sh
stage "install dependencies" bash scripts/install-deps.sh
stage "build" bash scripts/build.sh
stage "tests" ctest --test-dir build --output-on-failure -j "$(nproc)"
