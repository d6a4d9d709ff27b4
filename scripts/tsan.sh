#!/usr/bin/env bash
# Builds the project with ThreadSanitizer in ./build-tsan (no benchmarks) and
# runs the whole suite there. Any report stops the test that made it and
# fails the run; scripts/tsan.supp names the reports TSan cannot judge.
# Rerunnable. Not part of .ci/run: the build alone takes about as long as the
# rest of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stage.sh
stage "install dependencies" bash scripts/install-deps.sh
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEL_SANITIZE=thread -DTARVEL_BENCHMARKS=OFF
stage "ThreadSanitizer build" cmake --build build-tsan
stage "ThreadSanitizer tests" ctest --test-dir build-tsan --output-on-failure -j "$(nproc)"
