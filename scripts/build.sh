#!/usr/bin/env bash
# Configures and builds the project in ./build (rerunnable).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja
cmake --build build
