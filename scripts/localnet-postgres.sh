# Sourced by localnet.sh and localnet4.sh: the network's own PostgreSQL
# server, its cluster kept in the state folder.
#
# Before sourcing, set: state (the state folder, absolute), pg_port,
# sql_file (the registry's tables) and a function log. Then
#
#   localnet_postgres DATABASE...
#
# on first use creates the cluster with the role "zov" (password drawn at
# random into the 0600 password file $state/pgpass) and each DATABASE, owned
# by "zov" and holding the registry's tables; later it starts the server, or
# reuses one left running by an earlier run that was killed. Either way the
# server listens on 127.0.0.1:$pg_port only and is stopped when the script
# exits (an EXIT trap). PGPASSFILE is exported for the nodes' libpq.

export PGPASSFILE="$state/pgpass"
bindir="$(pg_config --bindir)"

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

start_server() {
  pg mkdir -p "$pg_socket"
  # In a session of its own, so that Ctrl-C reaches the nodes alone; the
  # server stops after them.
  setsid --wait "${as_server[@]}" "$bindir/pg_ctl" -D "$pg_data" -l "$pg_log" -w -s \
    -o "-c listen_addresses=127.0.0.1 -p $pg_port -k $pg_socket" start
}
stop_server() { pg "$bindir/pg_ctl" -D "$pg_data" -m fast -w -s stop || true; }

localnet_postgres() {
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
    local password
    password="$(random_secret)"
    printf '127.0.0.1:%s:*:zov:%s\n' "$pg_port" "$password" > "$PGPASSFILE.new"
    chmod 0600 "$PGPASSFILE.new"
    local admin=("$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$pg_socket" -p "$pg_port" -U postgres -d postgres)
    # The password goes through standard input, never a command line.
    pg "${admin[@]}" <<< "CREATE ROLE zov LOGIN PASSWORD '$password';"
    local database
    for database in "$@"; do
      pg "${admin[@]}" -c "CREATE DATABASE \"$database\" OWNER zov"
    done
    mv "$PGPASSFILE.new" "$PGPASSFILE"
    for database in "$@"; do
      "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U zov -d "$database" -f "$sql_file"
    done
  else
    # A server left running by an earlier run that was killed is reused.
    pg "$bindir/pg_ctl" -D "$pg_data" status > /dev/null || start_server
    trap stop_server EXIT
  fi
}
