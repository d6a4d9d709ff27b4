#!/usr/bin/env bash
# Installs dependencies, builds, and starts the node program with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
exec ./build/src/vask "$@"
