#!/usr/bin/env bash
# librln.so exports exactly the thirty names of the prover's C interface, and
# libravo.so exactly its own list.
# Usage: check_exports.sh LIBRLN RLN_NAMES LIBRAVO RAVO_NAMES
set -euo pipefail
status=0
check() {
  if ! diff <(nm -D --defined-only "$1" | awk '{print $3}' | sort) <(sort "$2"); then
    echo "$1: exported names differ (< library, > expected)"
    status=1
  fi
}
check "$1" "$2"
check "$3" "$4"
if [ $status -eq 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; fi
exit $status
