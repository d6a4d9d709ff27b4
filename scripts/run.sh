#!/usr/bin/env bash
# Installs dependencies and builds, then:
#   - without arguments, runs a one-validator registry network with a
#     PostgreSQL server of its own, its state kept in .localnet/ of the clone
#     (scripts/localnet.sh says what starts where); Ctrl-C stops it;
#   - with arguments, runs the node program with them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
if [ $# -gt 0 ]; then
  exec ./build/src/vask "$@"
fi
exec bash scripts/localnet.sh .localnet
