# Sourced by the scripts with long stages. `stage NAME COMMAND...` runs the
# command between two marked lines, the second with its time in seconds, and
# returns the command's status.
stage() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "=== $name"
  "$@" || status=$?
  echo "=== $name: $((SECONDS - start)) s"
  return "$status"
}
