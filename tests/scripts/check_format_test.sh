#!/usr/bin/env bash
# The format check on a small tree: files that clang-format would change are
# reported, formatted files and files it does not cover are not, and in a git
# checkout only tracked files count.
set -uo pipefail

checker=$1
style=$2
command -v "${CLANG_FORMAT:-clang-format}" >/dev/null 2>&1 || exit 77
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/src/core "$tree"/tests "$tree"/bench "$tree"/fuzz "$tree"/scripts
cp "$style" "$tree"/.clang-format

printf 'int f(int x) {\n    return x + 1;\n}\n' > "$tree"/src/core/good.cpp
printf 'int  g( int x ){return x;}\n' > "$tree"/src/core/bad.h
printf 'int h(int x) {\n    return x;\n}\n' > "$tree"/tests/good_test.cpp
printf 'int   k ;\n' > "$tree"/fuzz/bad_fuzz.cpp
printf 'int   b ;\n' > "$tree"/bench/bad_bench.h
printf 'int   s ;\n' > "$tree"/scripts/not_covered.cpp
printf 'int  x ;\n' > "$tree"/src/core/notes.txt

fail=0
expect() {  # expect WHAT RC WANTED_RC OUTPUT REPORTED... -- NOT_REPORTED...
  local what=$1 rc=$2 want=$3 out=$4 wrong=0 reported=1
  shift 4
  [ "$rc" -eq "$want" ] || { echo "$what: expected exit $want, got $rc"; wrong=1; }
  for f in "$@"; do
    if [ "$f" = "--" ]; then reported=0; continue; fi
    if grep -qxF "  $f" <<<"$out"; then
      [ $reported -eq 1 ] || { echo "$what: reported although formatted or not covered: $f"; wrong=1; }
    else
      [ $reported -eq 0 ] || { echo "$what: not reported: $f"; wrong=1; }
    fi
  done
  if [ $wrong -ne 0 ]; then
    echo "--- checker output"
    echo "$out"
    fail=1
  fi
}

out=$(bash "$checker" "$tree")
expect "plain folder" $? 1 "$out" src/core/bad.h fuzz/bad_fuzz.cpp bench/bad_bench.h \
  -- src/core/good.cpp tests/good_test.cpp scripts/not_covered.cpp src/core/notes.txt

# In a checkout an untracked file is not the project's yet.
if command -v git >/dev/null 2>&1; then
  git -C "$tree" init -q
  git -C "$tree" add src/core/good.cpp src/core/bad.h tests/good_test.cpp
  out=$(bash "$checker" "$tree")
  expect "git checkout" $? 1 "$out" src/core/bad.h -- fuzz/bad_fuzz.cpp bench/bad_bench.h src/core/good.cpp
  git -C "$tree" rm -q --cached src/core/bad.h
  out=$(bash "$checker" "$tree")
  expect "formatted checkout" $? 0 "$out" -- src/core/bad.h
fi

[ $fail -eq 0 ] || exit 1
echo "format check self-test passed"
