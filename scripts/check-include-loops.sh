#!/usr/bin/env bash
# Fails when units of one layer include each other in a loop, of two units or
# more. A unit is a header and its source file (core/config.h and
# core/config.cpp are the unit core/config); unit A includes unit B when a file
# of A includes B's header. Prints each loop: its units, one way round it, and
# the include lines that close it.
# Usage: scripts/check-include-loops.sh [source root, default: this repository's src]
set -uo pipefail

root=${1:-"$(dirname "$0")/../src"}
if [ ! -d "$root" ]; then
  echo "check-include-loops: no folder $root" >&2
  exit 2
fi

status=0
for layer in support orvex_engine connectors core ui; do
  [ -d "$root/$layer" ] || continue
  # One line per include of the layer's own files, "file:line:text", into awk.
  report=$(grep -rnE --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.in' \
    "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]$layer/" "$root/$layer" |
    sed "s|^$root/||" | sort | awk -v layer="$layer" '
    function unit_of(path) {
      sub(/\.(h|hpp|cpp)(\.in)?$/, "", path)
      sub(/\.in$/, "", path)
      return path
    }
    function add_unit(u) {
      if (!(u in known)) { known[u] = 1; units[++nunits] = u }
    }
    # Tarjan: every strongly connected set of more than one unit is a loop.
    function visit(v,    k, w, member, size) {
      order[v] = low[v] = ++counter
      stack[++depth] = v
      onstack[v] = 1
      for (k = 1; k <= nout[v]; k++) {
        w = out[v, k]
        if (!(w in order)) {
          visit(w)
          if (low[w] < low[v]) low[v] = low[w]
        } else if (onstack[w] && order[w] < low[v]) {
          low[v] = order[w]
        }
      }
      if (low[v] != order[v]) return
      size = 0
      do {
        member = stack[depth--]
        onstack[member] = 0
        loop[nloops + 1, ++size] = member
        inloop[member] = nloops + 1
      } while (member != v)
      if (size > 1) loopsize[++nloops] = size
      else delete inloop[member]
    }
    # The shortest way from the loop'"'"'s first unit back to it, as "a -> b -> a".
    function way_round(n,    start, head, tail, q, v, k, w, seen, path) {
      start = loop[n, 1]
      head = 1; tail = 0
      for (k = 1; k <= nout[start]; k++) {
        w = out[start, k]
        if (inloop[w] == n && !(w in seen)) { seen[w] = 1; from[w] = start; q[++tail] = w }
      }
      while (head <= tail) {
        v = q[head++]
        if (v == start) break
        for (k = 1; k <= nout[v]; k++) {
          w = out[v, k]
          if (inloop[w] == n && !(w in seen)) { seen[w] = 1; from[w] = v; q[++tail] = w }
        }
      }
      path = start
      for (v = from[start]; v != start; v = from[v]) path = v " -> " path
      return start " -> " path
    }
    {
      file = $0
      sub(/:.*/, "", file)
      target = $0
      sub(/^[^:]*:[0-9]+:[^<"]*[<"]/, "", target)
      sub(/[">].*/, "", target)
      a = unit_of(file); b = unit_of(target)
      if (a == b) next
      add_unit(a); add_unit(b)
      if (!((a, b) in edge)) { edge[a, b] = 1; out[a, ++nout[a]] = b }
      lines[a, b] = lines[a, b] "    src/" $0 "\n"
    }
    END {
      for (i = 1; i <= nunits; i++) if (!(units[i] in order)) visit(units[i])
      for (n = 1; n <= nloops; n++) {
        # The loop'"'"'s units in name order.
        for (i = 2; i <= loopsize[n]; i++)
          for (j = i; j > 1 && loop[n, j] < loop[n, j - 1]; j--) {
            t = loop[n, j]; loop[n, j] = loop[n, j - 1]; loop[n, j - 1] = t
          }
        names = loop[n, 1]
        for (i = 2; i <= loopsize[n]; i++) names = names ", " loop[n, i]
        printf "include loop in %s (%d units): %s\n", layer, loopsize[n], names
        print "  " way_round(n)
        for (i = 1; i <= loopsize[n]; i++)
          for (j = 1; j <= loopsize[n]; j++)
            if ((loop[n, i], loop[n, j]) in edge) printf "%s", lines[loop[n, i], loop[n, j]]
      }
    }')
  if [ -n "$report" ]; then
    echo "$report"
    status=1
  fi
done

[ $status -eq 0 ] && echo "check-include-loops: no units of a layer include each other in a loop"
exit $status
