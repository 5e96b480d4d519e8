#!/usr/bin/env bash
# The library may need libusb-1.0 and the C/C++ runtime, nothing else
# (sanitizer runtimes are allowed in sanitizer builds).
set -euo pipefail
lib=$1
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
status=0
[ "$soname" = "libquorvix_driver.so.1" ] || { echo "unexpected SONAME: '$soname'"; status=1; }
echo "$needed" | grep -qx 'libusb-1.0.so.0' || { echo "libusb-1.0.so.0 is not a dependency"; status=1; }
for n in $needed; do
  case "$n" in
    libusb-1.0.so.0|libstdc++.so.6|libm.so.6|libgcc_s.so.1|libc.so.6|libpthread.so.0|ld-linux-x86-64.so.2) ;;
    libasan.so.*|libubsan.so.*|libtsan.so.*) ;;
    *) echo "unexpected dependency: $n"; status=1 ;;
  esac
done
# spdlog and fmt are compiled in and must stay hidden.
if nm -D --defined-only "$lib" | c++filt | grep -E ' (spdlog|fmt)::' | head -n 3 | grep -q .; then
  echo "spdlog or fmt symbols are exported"; status=1
fi
exit $status
