#!/usr/bin/env bash
# Fails when a layer includes a higher one: support < orvex_engine < connectors
# < core < ui, and nothing below ui includes Qt; and, inside a layer, when a
# feature folder includes a later one in that layer's folder order (FOLDER_ORDER
# below). Prints every offending line.
# Usage: scripts/check-layers.sh [source root, default: this repository's src]
set -uo pipefail

root=${1:-"$(dirname "$0")/../src"}
if [ ! -d "$root" ]; then
  echo "check-layers: no folder $root" >&2
  exit 2
fi

QT='[<"](Q[A-Za-z]|qt)'
status=0

# check LAYER WHAT PATTERN: include lines of LAYER whose target matches PATTERN.
check() {
  local layer=$1 what=$2 pattern=$3
  [ -d "$root/$layer" ] || return 0
  local hits
  hits=$(grep -rnE --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.in' \
    "^[[:space:]]*#[[:space:]]*include[[:space:]]*$pattern" "$root/$layer")
  if [ -n "$hits" ]; then
    echo "$layer must not include $what:"
    echo "$hits" | sed "s|^$root/|  src/|"
    status=1
  fi
}

check support "orvex_engine, connectors, core or ui" '[<"](orvex_engine|connectors|core|ui)/'
check support "Qt" "$QT"
check orvex_engine "connectors, core or ui" '[<"](connectors|core|ui)/'
check orvex_engine "Qt" "$QT"
check connectors "core or ui" '[<"](core|ui)/'
check connectors "Qt" "$QT"
check core "ui" '[<"]ui/'
check core "Qt" "$QT"

# The feature folders of each layer, lowest first. A file may include its own
# folder, an earlier one and the layer's top-level files; a file at a layer's
# top level includes no folder of its layer. Every folder of a layer must be
# listed, so that a new one takes its place in the order.
declare -A FOLDER_ORDER=(
  [orvex_engine]="cabinet data io scripts agents brain prompts entities"
  [core]="base settings online history workspace cabinet run worker swarm table monitor preferences network writer mass_editor app"
  [ui]="kit canvas cabinet worker swarm table monitor preferences network writer mass_editor shell"
)

check_folders() {
  local layer=$1
  local -a order
  read -r -a order <<<"${FOLDER_ORDER[$layer]}"
  [ -d "$root/$layer" ] || return 0
  local dir name
  for dir in "$root/$layer"/*/; do
    [ -d "$dir" ] || continue
    name=$(basename "$dir")
    if [[ " ${order[*]} " != *" $name "* ]]; then
      echo "$layer/$name is not in the folder order of $layer (scripts/check-layers.sh)"
      status=1
    fi
  done
  local i j later top hits
  # Top-level files of the layer include none of its folders.
  top=$(find "$root/$layer" -maxdepth 1 -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.in' \))
  if [ -n "$top" ]; then
    hits=$(grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]$layer/[a-z_]+/" $top)
    if [ -n "$hits" ]; then
      echo "$layer's top-level files must not include its folders:"
      echo "$hits" | sed "s|^$root/|  src/|"
      status=1
    fi
  fi
  for ((i = 0; i < ${#order[@]}; i++)); do
    later=""
    for ((j = i + 1; j < ${#order[@]}; j++)); do
      later+="${later:+|}${order[$j]}"
    done
    [ -n "$later" ] || continue
    check "$layer/${order[$i]}" "the later folders $layer/{${later//|/,}}" "[<\"]$layer/($later)/"
  done
}

for layer in "${!FOLDER_ORDER[@]}"; do
  check_folders "$layer"
done

[ $status -eq 0 ] && echo "check-layers: no layer includes a higher one, no folder a later one"
exit $status
