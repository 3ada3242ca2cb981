#!/usr/bin/env bash
# Fails when a C++ file under src/, tests/, bench/ or fuzz/ differs from what
# clang-format makes of it under .clang-format; prints every such file.
# Usage: scripts/check-format.sh [repository root, default: this repository]
# CLANG_FORMAT names the program (default: clang-format on the PATH); without
# it the check exits with 77, which the test suite counts as skipped.
set -uo pipefail

root=${1:-"$(dirname "$0")/.."}
clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "check-format: $clang_format not found, nothing checked" >&2
  exit 77
fi
cd "$root" || exit 2

# The tracked files where this is a git checkout, otherwise every file there.
files=()
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
    'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h')
else
  mapfile -t files < <(find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) 2>/dev/null | sort)
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "check-format: no C++ files under $root" >&2
  exit 2
fi

# Several clang-format processes side by side: one per file in a row is minutes
# on a busy machine.
jobs=$(nproc 2>/dev/null || echo 2)
mapfile -t bad < <(printf '%s\0' "${files[@]}" |
  xargs -0 -r -P "$jobs" -n 16 bash -c '
    cf=$1; shift
    for f; do
      [ -f "$f" ] || continue  # deleted but not yet committed
      "$cf" --dry-run --Werror --style=file "$f" >/dev/null 2>&1 || printf "%s\n" "$f"
    done' _ "$clang_format" | sort)

if [ ${#bad[@]} -gt 0 ]; then
  echo "check-format: ${#bad[@]} of ${#files[@]} files are not formatted (clang-format -i FILE fixes one):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "check-format: all ${#files[@]} files are formatted"
