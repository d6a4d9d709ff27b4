#!/usr/bin/env bash
# The layering check: every component includes headers only from components
# in layers below its own. A header belongs to the folder whose include/ (or
# testing/include/, driver/include/) holds it; an include line of a header no
# folder publishes (the standard library, third-party libraries, a private
# header beside its source) is not checked. Prints each include that goes up
# or sideways in the table and fails; the table is the one ARCHITECTURE.md
# shows. Layer 0 is the shared test support: every layer's tests may include
# it, and its own files (the test main sets up the logger and the crypto
# library) are not checked.
#
# Usage: scripts/check-layers.sh [root]   (default: the clone this script is in)
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

# Layer, then folder: lowest first.
layers='
0 components/testing
1 components/base
2 components/records
3 components/proto
3 components/async
4 components/crypto
5 components/keys
5 components/merkledb
6 tarvel
6 components/api
7 components/explorer
7 runtimes/builtin
8 services/explorer
8 tarvel-node
9 services/supervisor
9 components/system-api
10 cli
11 src
12 tests/localnet
12 fuzz
13 bench
'

owners="$(mktemp)"
trap 'rm -f "$owners"' EXIT
# "header folder layer" for every published header.
while read -r layer folder; do
  [[ -n "$folder" ]] || continue
  for dir in "$folder/include" "$folder/testing/include" "$folder/driver/include"; do
    [[ -d "$dir" ]] || continue
    (cd "$dir" && find . -type f -name '*.h' | sed 's|^\./||') | sed "s|\$| $folder $layer|"
  done
done <<<"$layers" >"$owners"

status=0
checked=0
while read -r layer folder; do
  [[ -n "$folder" && "$layer" != 0 ]] || continue
  files=$(find "$folder" -path "$folder/build" -prune -o -type f \( -name '*.h' -o -name '*.cpp' \) -print | sort)
  [[ -n "$files" ]] || continue
  checked=$((checked + $(wc -l <<<"$files")))
  # file:line:#include "header" -> a violation line per include from a
  # folder of the same or a higher layer.
  if ! grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' $files |
    awk -v folder="$folder" -v layer="$layer" -v owners="$owners" '
      BEGIN { while ((getline line < owners) > 0) { split(line, f, " "); owner[f[1]] = f[2]; level[f[1]] = f[3] } }
      {
        match($0, /"[^"]+"/); header = substr($0, RSTART + 1, RLENGTH - 2)
        if (!(header in owner) || owner[header] == folder) next
        if (level[header] + 0 > 0 && level[header] + 0 >= layer + 0) {
          split($0, where, ":")
          printf "%s:%s: includes \"%s\" of %s (layer %s) from %s (layer %s)\n", where[1], where[2], header,
                 owner[header], level[header], folder, layer
          bad = 1
        }
      }
      END { exit bad }'; then
    status=1
  fi
done <<<"$layers"

if [[ $status -ne 0 ]]; then
  echo "layering: an include goes up or sideways in the layer table (see ARCHITECTURE.md)"
  exit 1
fi
echo "layering: $checked files include only from lower layers"
