#!/usr/bin/env bash
# Fails when JSON text is parsed anywhere but in support/json_io.cpp: the one
# entry point, parse_json, refuses nesting deeper than the JSON library can
# copy, compare and destroy without exhausting the stack. Prints every
# offending line.
# Usage: scripts/check-json-parse.sh [source root, default: this repository's src]
set -uo pipefail

root=${1:-"$(dirname "$0")/../src"}
if [ ! -d "$root" ]; then
  echo "check-json-parse: no folder $root" >&2
  exit 2
fi

# The library's readers: parse, accept, sax_parse, the binary formats, the
# stream operator into a json value and the _json literal.
pattern='(json|basic_json[^:]*)[[:space:]]*::[[:space:]]*(parse|accept|sax_parse|from_(cbor|msgpack|ubjson|bjdata|bson))[[:space:]]*[(<]|>>[[:space:]]*[A-Za-z_]*json\b|"[[:space:]]*_json\b'
hits=$(grep -rnE --include='*.h' --include='*.hpp' --include='*.cpp' "$pattern" "$root" |
  grep -v "^$root/support/json_io\.cpp:" | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//')
if [ -n "$hits" ]; then
  echo "JSON must be parsed through support::parse_json (support/json_io.h):"
  echo "$hits" | sed "s|^$root/|  src/|"
  exit 1
fi
exit 0
