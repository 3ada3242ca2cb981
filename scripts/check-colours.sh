#!/usr/bin/env bash
# Fails when a colour is spelled outside the theme files: the windows' colours
# are roles in ui/kit/theme.h (and the style sheets of theme.cpp), the colours
# that models hand to windows are roles in core/base/colours.h. Looks in
# src/ui and src/core for "#rgb" and "#rrggbb" inside strings, a named colour
# as a whole string, Qt::white and its kin, and QColor(r, g, b). Prints every
# offending line.
# Usage: scripts/check-colours.sh [source root, default: this repository's src]
set -uo pipefail

root=${1:-"$(dirname "$0")/../src"}
if [ ! -d "$root" ]; then
  echo "check-colours: no folder $root" >&2
  exit 2
fi

hex='"[^"]*#([0-9A-Fa-f]{6}|[0-9A-Fa-f]{3})([^0-9A-Za-z_"][^"]*)?"'
named='"(white|black|gr[ae]y|red|green|blue|orange|yellow|cyan|magenta|gold|purple|pink|brown|silver)"'
qt='Qt::(white|black|red|green|blue|cyan|magenta|yellow|gray|darkGray|lightGray|darkRed|darkGreen|darkBlue)\b'
rgb='QColor[[:space:]]*[({][[:space:]]*[0-9]+[[:space:]]*,'
hits=""
for layer in ui core; do
  [ -d "$root/$layer" ] || continue
  found=$(grep -rnE --include='*.h' --include='*.hpp' --include='*.cpp' "$hex|$named|$qt|$rgb" "$root/$layer" |
    grep -vE "^$root/(ui/kit/theme\.(h|cpp)|core/base/colours\.h):" |
    grep -vE '^[^:]+:[0-9]+:[[:space:]]*(//|#[[:space:]]*include)')
  [ -n "$found" ] && hits+="$found"$'\n'
done
if [ -n "$hits" ]; then
  echo "colours belong in ui/kit/theme.h (windows) or core/base/colours.h (models):"
  printf '%s' "$hits" | sed "s|^$root/|  src/|"
  exit 1
fi
exit 0
