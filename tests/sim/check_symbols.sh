#!/usr/bin/env bash
# Fails when the driver imports a libusb function that the simulated camera
# does not define: such a call would never reach the simulator.
set -euo pipefail
driver=$1
sim=$2
imported=$(nm -D --undefined-only "$driver" | awk '{print $NF}' | sed 's/@.*//' | grep '^libusb_' | sort -u)
defined=$(nm -D --defined-only "$sim" | awk '$2 == "T" {print $3}' | sed 's/@.*//' | grep '^libusb_' | sort -u)
soname=$(readelf -d "$sim" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
status=0
[ "$soname" = "libusb-1.0.so.0" ] || { echo "simulator SONAME is '$soname'"; status=1; }
[ -n "$imported" ] || { echo "the driver imports no libusb function"; status=1; }
missing=$(comm -23 <(echo "$imported") <(echo "$defined"))
if [ -n "$missing" ]; then
  echo "libusb functions the driver imports and the simulator lacks:"
  echo "$missing"
  status=1
fi
echo "$(echo "$imported" | wc -l) imported libusb functions checked"
exit $status
