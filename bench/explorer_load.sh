#!/usr/bin/env bash
# Load check of the explorer's REST endpoints (needs wrk; scripts/bench.sh
# runs it): explorer_load_server builds its ledger (1,000 blocks of 10 toy
# transactions with 4 precommits each, on RocksDB), then wrk loads each
# endpoint in turn for 10 s with 64 keep-alive connections (or
# API_LOAD_CONNECTIONS), pinned as in api_load.sh. Prints requests/s and p99
# latency per endpoint; no target.
#
#   bench/explorer_load.sh [path/to/explorer_load_server]
set -euo pipefail

server_bin="${1:-build/bench/explorer_load_server}"
port="${EXPLORER_LOAD_PORT:-18081}"
base="http://127.0.0.1:${port}/api/explorer"
connections="${API_LOAD_CONNECTIONS:-64}"
duration="${EXPLORER_LOAD_DURATION:-10s}"

command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 2; }
[ -x "$server_bin" ] || { echo "server binary not found: $server_bin" >&2; exit 2; }

source "$(dirname "$0")/load_pin.sh"
pin_load_cpus "the figures are"

work=$(mktemp -d)
"${server_pin[@]}" "$server_bin" "$port" >"$work/ready" 2>/dev/null &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

# The ledger takes a while to build; the server prints its ready line first
# and then starts listening.
for _ in $(seq 1 1200); do
  if grep -q '^ready ' "$work/ready" 2>/dev/null && (exec 3<>"/dev/tcp/127.0.0.1/${port}") 2>/dev/null; then break; fi
  kill -0 "$server_pid" 2>/dev/null || { echo "the server stopped" >&2; exit 1; }
  sleep 0.1
done
read -r _ tx_hash tx_body <"$work/ready"

cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"tx_body":"${tx_body}"}'
LUA

run() {
  local name="$1"
  shift
  local output rps p99
  output=$(timeout 60 "${wrk_pin[@]}" wrk -t2 "-c${connections}" "-d${duration}" --latency "$@")
  rps=$(echo "$output" | awk '/^Requests\/sec:/ {print $2}')
  p99=$(echo "$output" | awk '$1 == "99%" {print $2}')
  if echo "$output" | grep -q 'Non-2xx'; then echo "$output" | grep 'Non-2xx'; fi
  printf '%-44s requests/s: %-12s p99: %s\n' "$name" "${rps:-unknown}" "${p99:-unknown}"
}

run "GET v1/block?height=500" "$base/v1/block?height=500"
run "GET v1/blocks?count=100 (time, precommits)" "$base/v1/blocks?count=100&add_blocks_time=true&add_precommits=true"
run "GET v1/transactions (committed)" "$base/v1/transactions?hash=${tx_hash}"
run "GET v1/call_status/transaction (proof)" "$base/v1/call_status/transaction?hash=${tx_hash}&with_proof=true"
run "POST v1/transactions (one body, repeated)" -s "$work/post.lua" "$base/v1/transactions"
