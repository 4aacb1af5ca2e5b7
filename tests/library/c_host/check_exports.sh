#!/usr/bin/env bash
# The shared library exports exactly the names of the public header, and a C
# host links to it (and to the C library) dynamically.
# Usage: check_exports.sh LIBRARY EXPECTED_NAMES HOST
set -euo pipefail
lib=$1 expected=$2 host=$3
status=0
if ! diff <(nm -D --defined-only "$lib" | awk '{print $3}' | sort) <(sort "$expected"); then
  echo "exported names differ (< library, > expected)"
  status=1
fi
needed=$(readelf -d "$host" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib in libravo.so libc.so.6; do
  if ! grep -qx "$lib" <<<"$needed"; then
    echo "$host does not link $lib (it links: $(echo $needed))"
    status=1
  fi
done
if [ $status -eq 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; fi
exit $status
