#!/usr/bin/env bash
# Runs a four-validator registry network on this machine, with a PostgreSQL
# server of its own, everything kept in the state folder given (made on
# first use, reused after):
#
#   scripts/localnet4.sh STATE_DIR
#
# On first use it prepares the network as four operators would on their own
# machines (README.md, "Four validators by hand"): the template of a network
# of four, each validator's keys and configurations (its master key
# passphrase drawn at random into a 0600 file), the exchange of the four
# pub.toml files and each validator's node.toml; and a PostgreSQL cluster
# with the role "zov" (password drawn at random into a 0600 password file)
# and one database per validator, "zov0" to "zov3", holding the registry's
# tables. Then it starts that server and the four validators in the
# background, each logging into STATE_DIR/logs/validatorN.log (at the level
# TARVEL_LOG gives, "info" unless set). Ctrl-C (SIGINT) or SIGTERM stops the
# validators, then the server; the script ends with status 0 when every
# validator stopped cleanly. A validator that ends by itself (see its log)
# is reported, and the others run on.
#
# The binary is $VASK_BIN (default build/src/vask). Everything listens on
# 127.0.0.1 only; validator N (0 to 3) at the first port given here plus N,
# unless the environment names other first ports:
#   VASK_PUBLIC_API_PORT  8200   public HTTP APIs, 8200 to 8203
#   VASK_PRIVATE_API_PORT 8210   private HTTP APIs (administrators), 8210 to 8213
#   VASK_PEER_PORT        6333   peer connections, 6333 to 6336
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
private_port="${VASK_PRIVATE_API_PORT:-8210}"
peer_port="${VASK_PEER_PORT:-6333}"
pg_port="${VASK_PG_PORT:-55432}"
validators=(0 1 2 3)

umask 077
mkdir -p "$1"
state="$(cd "$1" && pwd)"
net="$state/net"

log() { echo "localnet4: $*" >&2; }
source "$root/scripts/localnet-postgres.sh"

# --- The validators' files --------------------------------------------------
# A preparation stopped half-way is made again from the start; the marker
# file is written last.
if [ ! -f "$net/prepared" ]; then
  log "preparing four validators in $net"
  rm -rf "$net"
  mkdir -p "$net"
  # One operator writes the template and hands it to the others.
  "$vask" generate-template "$net/common.toml" --validators-count "${#validators[@]}"
  # Each operator makes the validator's keys and configurations.
  for i in "${validators[@]}"; do
    random_secret > "$net/validator$i.pass"
    address="127.0.0.1:$((peer_port + i))"
    TARVEL_MASTER_PASS="$(cat "$net/validator$i.pass")" "$vask" generate-config "$net/common.toml" \
      "$net/validator$i" --peer-address "$address" --listen-address "$address" --master-key-pass env
  done
  # The operators exchange their pub.toml files; each finalizes with all of
  # them, its own included.
  public_configs=()
  for i in "${validators[@]}"; do public_configs+=("$net/validator$i/pub.toml"); done
  for i in "${validators[@]}"; do
    "$vask" finalize "$net/validator$i/sec.toml" "$net/validator$i/node.toml" -p "${public_configs[@]}" \
      --public-api-address "127.0.0.1:$((public_port + i))" \
      --private-api-address "127.0.0.1:$((private_port + i))"
  done
  touch "$net/prepared"
fi

# --- The PostgreSQL server --------------------------------------------------
databases=()
for i in "${validators[@]}"; do databases+=("zov$i"); done
localnet_postgres "${databases[@]}"

# --- The validators ---------------------------------------------------------
mkdir -p "$state/logs"
declare -A running=()
stopping=0
stop_validators() {
  stopping=1
  local pid
  for pid in "${!running[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
}
# Background jobs ignore SIGINT, so both signals are passed on as SIGTERM,
# which stops a node cleanly.
trap stop_validators INT TERM

for i in "${validators[@]}"; do
  # Stopped while starting: start no more.
  [ "$stopping" -eq 0 ] || break
  TARVEL_LOG="${TARVEL_LOG:-info}" PGDATABASE="zov$i" TARVEL_MASTER_PASS="$(cat "$net/validator$i.pass")" \
    "$vask" run -c "$net/validator$i/node.toml" -d "$state/db/validator$i" --master-key-pass env \
    --host 127.0.0.1 --port "$pg_port" >> "$state/logs/validator$i.log" 2>&1 &
  running[$!]=$i
  log "validator $i: public API http://127.0.0.1:$((public_port + i))/api," \
    "private API http://127.0.0.1:$((private_port + i))/api, log $state/logs/validator$i.log"
done
[ "$stopping" -eq 1 ] || log "four validators running; Ctrl-C stops them"

status=0
while [ ${#running[@]} -gt 0 ]; do
  ended=""
  if wait -n -p ended "${!running[@]}"; then code=0; else code=$?; fi
  # A wait cut short by a trapped signal names no job: wait again.
  [ -n "${ended:-}" ] || continue
  i="${running[$ended]}"
  unset "running[$ended]"
  if [ "$code" -ne 0 ]; then status=$code; fi
  # Ctrl-C in a terminal reaches the validators too, so one may end before
  # the trap has run: every end is reported alike.
  log "validator $i ended with status $code"
done
log "stopped"
exit "$status"
