# Sourced by the load checks: on 4 or more CPUs the server runs on CPUs 0-1
# and wrk on CPUs 2-3, so the two do not compete; fewer CPUs are shared and
# the result is marked as not comparable. Sets server_pin and wrk_pin.
#   pin_load_cpus "the figure"   # the noun the warning names
pin_load_cpus() {
  local cpus
  cpus=$(nproc)
  server_pin=()
  wrk_pin=()
  if [ "$cpus" -ge 4 ]; then
    server_pin=(taskset -c 0,1)
    wrk_pin=(taskset -c 2,3)
    echo "CPUs: $cpus; server pinned to CPUs 0-1, wrk to CPUs 2-3"
  else
    echo "CPUs: $cpus; fewer than 4, server and wrk share CPUs: $1 not comparable"
  fi
}
