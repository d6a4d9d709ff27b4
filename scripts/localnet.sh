#!/usr/bin/env bash
# Runs a one-validator registry network with a PostgreSQL server of its own,
# everything kept in the state folder given (made on first use, reused after):
#
#   scripts/localnet.sh STATE_DIR
#
# On first use it writes the network's template, the node's keys and
# configuration (its master key passphrase drawn at random into a 0600 file)
# and a PostgreSQL cluster with the role and database "zov" (password drawn
# at random into a 0600 password file) holding the registry's tables. Then
# it starts that server and runs the node in the foreground; Ctrl-C (SIGINT)
# or SIGTERM stops the node, then the server, and the script ends with the
# node's status.
#
# The binary is $VASK_BIN (default build/src/vask). Everything listens on
# 127.0.0.1 only, at these ports unless the environment names others:
#   VASK_PUBLIC_API_PORT  8200   public HTTP API
#   VASK_PRIVATE_API_PORT 8201   private HTTP API (administrators)
#   VASK_PEER_PORT        6333   peer connections
#   VASK_PG_PORT          55432  PostgreSQL
# The ports are written into the configuration on first use; the PostgreSQL
# port is read each time.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 STATE_DIR" >&2
  exit 2
fi

root="$(cd "$(dirname "$0")/.." && pwd)"
vask="${VASK_BIN:-$root/build/src/vask}"
sql_file="$root/src/sql/vask.sql"
public_port="${VASK_PUBLIC_API_PORT:-8200}"
private_port="${VASK_PRIVATE_API_PORT:-8201}"
peer_port="${VASK_PEER_PORT:-6333}"
pg_port="${VASK_PG_PORT:-55432}"

umask 077
mkdir -p "$1"
state="$(cd "$1" && pwd)"
node_dir="$state/node"
pass_file="$state/master.pass"

log() { echo "localnet: $*" >&2; }
source "$root/scripts/localnet-postgres.sh"

# --- The node's files -------------------------------------------------------
if [ ! -f "$node_dir/node.toml" ]; then
  log "preparing the node in $node_dir"
  random_secret > "$pass_file"
  chmod 0600 "$pass_file"
  "$vask" generate-template "$state/common.toml" --validators-count 1
  TARVEL_MASTER_PASS="$(cat "$pass_file")" "$vask" generate-config "$state/common.toml" "$node_dir" \
    --peer-address "127.0.0.1:$peer_port" --listen-address "127.0.0.1:$peer_port" --master-key-pass env
  "$vask" finalize "$node_dir/sec.toml" "$node_dir/node.toml" -p "$node_dir/pub.toml" \
    --public-api-address "127.0.0.1:$public_port" --private-api-address "127.0.0.1:$private_port"
fi

# --- The PostgreSQL server --------------------------------------------------
localnet_postgres zov

# --- The node ---------------------------------------------------------------
log "public API http://127.0.0.1:$public_port/api, private API http://127.0.0.1:$private_port/api"
TARVEL_MASTER_PASS="$(cat "$pass_file")" "$vask" run -c "$node_dir/node.toml" -d "$state/db" \
  --master-key-pass env --host 127.0.0.1 --port "$pg_port" &
node=$!
# The node stops on SIGTERM; a background job ignores SIGINT, so both are
# passed on as SIGTERM.
trap 'kill -TERM "$node" 2>/dev/null || true' INT TERM
status=0
while true; do
  wait "$node" && status=0 || status=$?
  # A wait cut short by a trapped signal leaves the node running.
  kill -0 "$node" 2>/dev/null || break
done
exit "$status"
