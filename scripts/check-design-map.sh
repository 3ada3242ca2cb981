#!/usr/bin/env bash
# Fails when the folder map of docs/DESIGN.md and the source tree differ: every
# folder under src/ (two levels deep) has a row, and every folder a row names
# exists. Usage: scripts/check-design-map.sh [repository root]
set -uo pipefail

top=${1:-"$(dirname "$0")/.."}
design="$top/docs/DESIGN.md"
if [ ! -f "$design" ]; then
  echo "check-design-map: no $design" >&2
  exit 2
fi

# The map is the table under "## Folder map", up to the next heading.
map=$(awk '/^## Folder map/{on=1; next} /^## /{on=0} on' "$design")
status=0
while IFS= read -r dir; do
  rel=${dir#"$top"/}
  if ! grep -qF "\`$rel/\`" <<<"$map"; then
    echo "docs/DESIGN.md's folder map has no row for $rel/"
    status=1
  fi
done < <(find "$top/src" -mindepth 1 -maxdepth 2 -type d | sort)
while IFS= read -r named; do
  if [ ! -d "$top/$named" ]; then
    echo "docs/DESIGN.md's folder map names $named/, which does not exist"
    status=1
  fi
done < <(grep -oE '`(src|tests)/[a-z_/]+/`' <<<"$map" | tr -d '`' | sed 's|/$||' | sort -u)
[ $status -eq 0 ] && echo "check-design-map: the folder map matches the tree"
exit $status
