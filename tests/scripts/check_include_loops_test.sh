#!/usr/bin/env bash
# The include loop check on small source trees: a loop of two units and a loop
# of three are each reported with the lines that close them; a unit's files
# including each other, includes of another layer's units and a chain that
# does not close are not loops; a tree without loops passes.
set -uo pipefail

checker=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/loops/core/base "$tree"/loops/core/run "$tree"/loops/ui/kit "$tree"/clean/core/base

# A loop of two inside core/base: the header of one, the source of the other.
cat > "$tree"/loops/core/base/alpha.h <<'SRC'
#include <string>
#include "core/base/beta.h"
SRC
cat > "$tree"/loops/core/base/alpha.cpp <<'SRC'
#include "core/base/alpha.h"
SRC
cat > "$tree"/loops/core/base/beta.cpp <<'SRC'
#include "core/base/beta.h"
#  include "core/base/alpha.h"
SRC
# A loop of three across two folders of core; "chain" hangs off it but is not in it.
cat > "$tree"/loops/core/run/one.h <<'SRC'
#include "core/run/two.h"
SRC
cat > "$tree"/loops/core/run/two.cpp <<'SRC'
#include "core/run/two.h"
#include "core/base/three.h"
SRC
cat > "$tree"/loops/core/base/three.cpp <<'SRC'
#include <core/run/one.h>
#include "core/base/chain.h"
SRC
cat > "$tree"/loops/core/base/chain.cpp <<'SRC'
#include "core/base/chain.h"
SRC
# A ui unit including a core unit that includes... nothing of ui: no loop.
cat > "$tree"/loops/ui/kit/theme.cpp <<'SRC'
#include "ui/kit/theme.h"
#include "core/base/alpha.h"
SRC

out=$(bash "$checker" "$tree"/loops)
rc=$?
fail=0
if [ $rc -ne 1 ]; then
  echo "expected exit 1 on a tree with loops, got $rc"
  fail=1
fi
for expected in "include loop in core (2 units): core/base/alpha, core/base/beta" \
                "core/base/alpha -> core/base/beta -> core/base/alpha" \
                "src/core/base/alpha.h:2:" "src/core/base/beta.cpp:2:" \
                "include loop in core (3 units): core/base/three, core/run/one, core/run/two" \
                "core/base/three -> core/run/one -> core/run/two -> core/base/three" \
                "src/core/run/one.h:1:" "src/core/run/two.cpp:2:" "src/core/base/three.cpp:1:"; do
  if ! grep -qF -- "$expected" <<<"$out"; then
    echo "not reported: $expected"
    fail=1
  fi
done
for allowed in "alpha.cpp" "beta.cpp:1:" "two.cpp:1:" "three.cpp:2:" "chain" "ui/kit" "include loop in ui"; do
  if grep -qF -- "$allowed" <<<"$out"; then
    echo "reported although not in a loop: $allowed"
    fail=1
  fi
done
if [ "$(grep -c '^include loop' <<<"$out")" != 2 ]; then
  echo "expected exactly the two loops"
  fail=1
fi

# The same units with the loops opened: beta and three no longer include back.
cp -r "$tree"/loops/core "$tree"/clean/
sed -i '/core\/base\/alpha.h/d' "$tree"/clean/core/base/beta.cpp
sed -i '/core\/run\/one.h/d' "$tree"/clean/core/base/three.cpp
clean=$(bash "$checker" "$tree"/clean)
rc=$?
if [ $rc -ne 0 ] || grep -qF "include loop" <<<"$clean"; then
  echo "a tree without loops failed (exit $rc):"
  echo "$clean"
  fail=1
fi

if [ $fail -ne 0 ]; then
  echo "--- checker output"
  echo "$out"
  exit 1
fi
echo "include loop check self-test passed"
