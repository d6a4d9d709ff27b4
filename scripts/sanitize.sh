#!/usr/bin/env bash
# Builds the project with AddressSanitizer and UndefinedBehaviorSanitizer in
# ./build-sanitize (no benchmarks) and runs the whole suite there. Any report
# stops the test that made it and fails the run. Rerunnable.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stage.sh
stage "install dependencies" bash scripts/install-deps.sh
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEL_SANITIZE=address,undefined -DTARVEL_BENCHMARKS=OFF
stage "sanitized build" cmake --build build-sanitize
stage "sanitized tests" ctest --test-dir build-sanitize --output-on-failure -j "$(nproc)"
