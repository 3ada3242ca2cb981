#!/usr/bin/env bash
# The design map check on a small repository: a folder under src/ (two levels
# deep) without a row and a row naming a folder that does not exist are each
# reported; a folder deeper down, a row outside the map and existing src/ and
# tests/ rows are not; a map that matches its tree passes.
set -uo pipefail

checker=$1
top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
mkdir -p "$top"/docs "$top"/src/core/base "$top"/src/core/gadgets "$top"/src/core/base/deeper "$top"/src/ui \
  "$top"/tests/core/base

# src/core/gadgets/ has no row in the map (only a mention after it); src/core/widgets/ has a row but no folder.
cat > "$top"/docs/DESIGN.md <<'DOC'
# Notes

## Folder map

| folder | what it holds |
|---|---|
| `src/core/` | the services |
| `src/core/base/` | the base |
| `src/ui/` | the windows |
| `src/core/widgets/` | gone |
| `tests/core/base/` | the base's tests |

## Later section

`src/core/gadgets/` is named here, outside the map.
DOC

out=$(bash "$checker" "$top")
rc=$?
fail=0
if [ $rc -ne 1 ]; then
  echo "expected exit 1 on a map that differs from its tree, got $rc"
  fail=1
fi
for expected in "has no row for src/core/gadgets/" "names src/core/widgets/, which does not exist"; do
  if ! grep -qF -- "$expected" <<<"$out"; then
    echo "not reported: $expected"
    fail=1
  fi
done
for allowed in src/core src/core/base src/core/base/deeper src/ui tests/core/base; do
  if grep -qE -- "(row for $allowed/\$|names $allowed/,)" <<<"$out"; then
    echo "reported although in order: $allowed"
    fail=1
  fi
done

# The same map with its two faults mended.
sed -i "s%\`src/core/widgets/\` | gone%\`src/core/gadgets/\` | the gadgets%" "$top"/docs/DESIGN.md
clean=$(bash "$checker" "$top")
rc=$?
if [ $rc -ne 0 ] || grep -qF "DESIGN.md's folder map" <<<"$clean"; then
  echo "a map that matches its tree failed (exit $rc):"
  echo "$clean"
  fail=1
fi

if [ $fail -ne 0 ]; then
  echo "--- checker output"
  echo "$out"
  exit 1
fi
echo "design map check self-test passed"
