#!/bin/bash
# The program links none of the libraries it loads on first use (libcurl with
# the first transfer, BLAS and LAPACK with the first vector search, GMime with
# the first mail archive): linked, each would be loaded and bound at every start.
# Usage: check-start-libraries.sh PROGRAM
set -euo pipefail
program=$1
needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
status=0
for lib in libcurl libblas liblapack libopenblas libgmime; do
  if grep -q "^$lib[.-]" <<<"$needed"; then
    echo "$program links $lib, which is loaded on first use" >&2
    status=1
  fi
done
exit $status
