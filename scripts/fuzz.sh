#!/usr/bin/env bash
# Runs every fuzz target for RUNS inputs (default 100000) with random seed
# SEED (default 1), under AddressSanitizer and UndefinedBehaviorSanitizer,
# as many targets at once as there are processors. Builds ./build-sanitize
# first (as scripts/sanitize.sh does, without running the suite). Failing
# inputs are saved under build-sanitize/fuzz-findings/; each target's
# program replays one given as its argument.
#   bash scripts/fuzz.sh [RUNS] [SEED]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-100000}
seed=${2:-1}
source scripts/stage.sh
stage "install dependencies" bash scripts/install-deps.sh
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEL_SANITIZE=address,undefined -DTARVEL_BENCHMARKS=OFF >/dev/null
stage "sanitized build" cmake --build build-sanitize
findings=build-sanitize/fuzz-findings
logs=build-sanitize/fuzz-logs
rm -rf "$logs"
mkdir -p "$findings" "$logs"
mapfile -t targets < build-sanitize/fuzz-targets.txt
export runs seed findings logs
run_target() {
  local name
  name=$(basename "$1")
  if "$1" --runs="$runs" --seed="$seed" --artifacts="$findings" >"$logs/$name.log" 2>&1; then
    tail -1 "$logs/$name.log"
  else
    echo "$name: FAILED (log: $logs/$name.log)"
    tail -40 "$logs/$name.log"
    return 1
  fi
}
export -f run_target
run_all() {
  printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_target "$@"' _ {}
}
failed=0
stage "fuzz $runs inputs per target" run_all || failed=1
total=${#targets[@]}
bad=$( (grep -l "FINDING\|ERROR: \|runtime error" "$logs"/*.log 2>/dev/null || true) | wc -l)
if [ "$failed" -ne 0 ] && [ "$bad" -eq 0 ]; then bad=1; fi
echo "fuzz: $((total - bad)) passed, $bad failed"
exit "$failed"
