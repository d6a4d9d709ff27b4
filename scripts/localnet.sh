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
export PGPASSFILE="$state/pgpass"
bindir="$(pg_config --bindir)"

log() { echo "localnet: $*" >&2; }
random_secret() { head -c 32 /dev/urandom | base64 | tr -d '/+=\n'; }

# initdb and the server refuse to run as root: then they run as the postgres
# account, in a folder it owns and can reach.
as_server=()
pg_home="$state/pg"
if [ "$(id -u)" -eq 0 ]; then
  as_server=(runuser -u postgres --)
  chmod 0711 "$state"
  if ! runuser -u postgres -- test -x "$state"; then
    # The clone is out of that account's reach (a private home, say): keep
    # the cluster in a folder of its own, linked from the state folder.
    if [ ! -L "$pg_home" ]; then
      away="$(mktemp -d /var/tmp/vask-localnet.XXXXXX)"
      chmod 0711 "$away"
      ln -s "$away" "$pg_home"
    fi
    pg_home="$(readlink "$pg_home")"
  fi
fi
pg_data="$pg_home/data"
pg_socket="$pg_home/run"
pg_log="$pg_home/server.log"

pg() { "${as_server[@]}" "$@"; }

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
start_server() {
  pg mkdir -p "$pg_socket"
  # In a session of its own, so that Ctrl-C reaches the node alone; the
  # server stops after it.
  setsid --wait "${as_server[@]}" "$bindir/pg_ctl" -D "$pg_data" -l "$pg_log" -w -s \
    -o "-c listen_addresses=127.0.0.1 -p $pg_port -k $pg_socket" start
}
stop_server() { pg "$bindir/pg_ctl" -D "$pg_data" -m fast -w -s stop || true; }

if [ ! -f "$pg_data/PG_VERSION" ]; then
  log "creating the PostgreSQL cluster in $pg_data"
  mkdir -p "$pg_home"
  [ ${#as_server[@]} -eq 0 ] || chown postgres: "$pg_home"
  # The administrator reaches the server only through its private socket
  # folder; everyone else over TCP with a password.
  pg "$bindir/initdb" -D "$pg_data" -U postgres -E UTF8 --locale C \
    --auth-local=peer --auth-host=scram-sha-256 > "$pg_home/initdb.log"
  if [ ${#as_server[@]} -eq 0 ]; then
    # Not root: the administrator is the current account.
    sed -i "s/^local\(\s\+\)all\(\s\+\)all\(\s\+\)peer/local\1all\2all\3trust/" "$pg_data/pg_hba.conf"
  fi
  start_server
  trap stop_server EXIT
  password="$(random_secret)"
  printf '127.0.0.1:%s:zov:zov:%s\n' "$pg_port" "$password" > "$PGPASSFILE.new"
  chmod 0600 "$PGPASSFILE.new"
  admin=("$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$pg_socket" -p "$pg_port" -U postgres -d postgres)
  # The password goes through standard input, never a command line.
  pg "${admin[@]}" <<< "CREATE ROLE zov LOGIN PASSWORD '$password';"
  pg "${admin[@]}" -c "CREATE DATABASE zov OWNER zov"
  mv "$PGPASSFILE.new" "$PGPASSFILE"
  "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U zov -d zov -f "$sql_file"
else
  # A server left running by an earlier run that was killed is reused.
  pg "$bindir/pg_ctl" -D "$pg_data" status > /dev/null || start_server
  trap stop_server EXIT
fi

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
