#!/usr/bin/env bash
# Layers only look down (base <- hal <- driver): no source, header or test of a
# layer includes one of a layer above it. A benchmark stands at the highest
# layer whose public headers it includes, and reaches no higher layer's sources.
set -euo pipefail
root=$1
status=0
include_of() {  # include_of LAYERS: an include line of a public header or a source of those layers
  echo "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"](quorvix/)?($1)/"
}
check() {
  local layer=$1 above=$2 found
  found=$(grep -rnE "$(include_of "$above")" \
            "$root/src/$layer" "$root/include/quorvix/$layer" "$root/tests/$layer" || true)
  if [ -n "$found" ]; then
    echo "$layer looks up into $above:"
    echo "$found"
    status=1
  fi
}
check base 'hal|driver'
check hal driver

above_of() {
  case $1 in
    base) echo 'hal|driver' ;;
    hal) echo driver ;;
  esac
}
for file in "$root"/bench/*.cpp "$root"/bench/*.h; do
  [ -e "$file" ] || continue
  layer=base
  grep -qE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<quorvix/hal/' "$file" && layer=hal
  grep -qE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<quorvix/driver/' "$file" && continue
  found=$(grep -nE "$(include_of "$(above_of $layer)")" "$file" || true)
  if [ -n "$found" ]; then
    echo "${file#"$root"/}, a $layer benchmark, looks up:"
    echo "$found"
    status=1
  fi
done
exit $status
