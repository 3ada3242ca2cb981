#!/usr/bin/env bash
# The JSON parse check on a small source tree: each way of reaching the JSON
# library's own parser is reported, parse_json and json_io.cpp itself are not.
set -uo pipefail

checker=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/support "$tree"/connectors

cat > "$tree"/support/json_io.cpp <<'SRC'
return json::parse(*rewritten, restore);
SRC
cat > "$tree"/connectors/a.cpp <<'SRC'
const support::json body = support::json::parse(reply.body);
auto v = nlohmann::json::parse(text, nullptr, false);
bool ok = json::accept(text);
auto c = support::json::from_cbor(bytes);
stream >> value_json;
auto lit = "{}"_json;
auto fine = support::parse_json(reply.body);
// json::parse(text) in a comment
SRC

out=$(bash "$checker" "$tree")
rc=$?
fail=0
[ $rc -eq 1 ] || { echo "expected exit 1, got $rc"; fail=1; }
for expected in a.cpp:1: a.cpp:2: a.cpp:3: a.cpp:4: a.cpp:5: a.cpp:6:; do
  grep -qF "src/connectors/$expected" <<<"$out" || { echo "not reported: $expected"; fail=1; }
done
for allowed in a.cpp:7: a.cpp:8: json_io.cpp; do
  ! grep -qF "$allowed" <<<"$out" || { echo "reported although allowed: $allowed"; fail=1; }
done
if [ $fail -ne 0 ]; then
  echo "--- checker output"
  echo "$out"
  exit 1
fi
echo "JSON parse check self-test passed"
