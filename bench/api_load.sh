#!/usr/bin/env bash
# Load check of the HTTP server (needs wrk; scripts/bench.sh runs it): 2
# server workers and 2 wrk threads, 64 keep-alive connections (or
# API_LOAD_CONNECTIONS) for 10 s against a trivial GET endpoint on loopback.
# Prints requests/s and p99 latency and flags a result under 50,000
# requests/s.
#
#   bench/api_load.sh [path/to/api_load_server]
set -euo pipefail

server_bin="${1:-build/bench/api_load_server}"
port="${API_LOAD_PORT:-18080}"
url="http://127.0.0.1:${port}/api/bench/ping"
connections="${API_LOAD_CONNECTIONS:-64}"

command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 2; }
[ -x "$server_bin" ] || { echo "server binary not found: $server_bin" >&2; exit 2; }

source "$(dirname "$0")/load_pin.sh"
pin_load_cpus "the figure is"

"${server_pin[@]}" "$server_bin" "$port" 2>/dev/null &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT

for _ in $(seq 1 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/${port}") 2>/dev/null; then break; fi
  sleep 0.05
done

output=$(timeout 30 "${wrk_pin[@]}" wrk -t2 "-c${connections}" -d10s --latency "$url")
echo "$output"

rps=$(echo "$output" | awk '/^Requests\/sec:/ {print $2}')
p99=$(echo "$output" | awk '$1 == "99%" {print $2}')
echo "requests/s: ${rps:-unknown}"
echo "p99 latency: ${p99:-unknown}"
if [ -n "$rps" ] && awk -v r="$rps" 'BEGIN { exit !(r < 50000) }'; then
  echo "FLAG: under 50,000 requests/s"
fi
