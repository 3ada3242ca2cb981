#!/usr/bin/env bash
# Fails when a layer includes a higher one: support < orvex_engine < connectors
# < core < ui, and nothing below ui includes Qt. Prints every offending line.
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
# Inside the engine the hub (brain) builds on the router and the worker step (agents).
check orvex_engine/agents "orvex_engine/brain" '[<"]orvex_engine/brain/'
check connectors "core or ui" '[<"](core|ui)/'
check connectors "Qt" "$QT"
check core "ui" '[<"]ui/'
check core "Qt" "$QT"

[ $status -eq 0 ] && echo "check-layers: no layer includes a higher one"
exit $status
