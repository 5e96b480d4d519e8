#!/usr/bin/env bash
# Layers only look down (base <- hal <- driver): no source or header of a layer
# includes one of a layer above it.
set -euo pipefail
root=$1
status=0
check() {
  local layer=$1 above=$2 found
  found=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"](quorvix/)?($above)/" \
            "$root/src/$layer" "$root/include/quorvix/$layer" || true)
  if [ -n "$found" ]; then
    echo "$layer looks up into $above:"
    echo "$found"
    status=1
  fi
}
check base 'hal|driver'
check hal driver
exit $status
