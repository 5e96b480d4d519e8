#!/usr/bin/env bash
# Installs the library into a scratch prefix and builds a small application
# against it as a user would, with find_package and with pkg-config; a
# sanitizer build's library needs an application built with the same sanitizer
# (flags in $5). Checks that the udev rule is installed, covers every supported
# model and is what discovery names for a camera refused for access.
#   check_install.sh <build tree> <consumer> <work folder> <cmake> <flags> <access_refused> <c++ compiler>
set -euo pipefail
build=$1 consumer=$2 work=$3 cmake=$4 flags=${5:-} access=$6 cxx=$7
rm -rf "$work"
log=$work.log
fail() { echo "installed_package: $*"; cat "$log"; exit 1; }
"$cmake" --install "$build" --prefix "$work/prefix" > "$log" 2>&1 || fail "install failed"
"$cmake" -S "$consumer" -B "$work/app" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_FLAGS="$flags" >> "$log" 2>&1 || fail "the application's configure failed"
"$cmake" --build "$work/app" >> "$log" 2>&1 || fail "the application's build failed"
"$work/app/consumer"

# The same application from pkg-config alone, as a Makefile or Meson builds it.
pc=$(find "$work/prefix" -name quorvix_driver.pc)
[ -n "$pc" ] || fail "no quorvix_driver.pc installed"
export PKG_CONFIG_PATH=$(dirname "$pc")${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
library=$(find "$work/prefix" -name libquorvix_driver.so.1 | head -n 1)
[ "$(realpath "$(pkg-config --variable=libdir quorvix_driver)")" = "$(realpath "$(dirname "$library")")" ] ||
  fail "pkg-config's libdir is not the installed library's folder"
# shellcheck disable=SC2046,SC2086  # the flags are words
"$cxx" -std=c++17 $flags "$consumer/main.cpp" -o "$work/pkg-config-consumer" \
  $(pkg-config --cflags --libs quorvix_driver) >> "$log" 2>&1 || fail "the pkg-config build failed"
LD_LIBRARY_PATH=$(dirname "$library")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} "$work/pkg-config-consumer"

# The udev rule, one line per supported model, named by discovery as the library finds it beside itself.
rule=$work/prefix/share/quorvix_driver/udev/70-quorvix-cameras.rules
[ -f "$rule" ] || fail "the udev rule is not installed as $rule"
"$cmake" -S "$access" -B "$work/access" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_FLAGS="$flags" >> "$log" 2>&1 || fail "access_refused's configure failed"
"$cmake" --build "$work/access" >> "$log" 2>&1 || fail "access_refused's build failed"
"$work/access/access_refused" 2> "$work/access.log" || { cat "$work/access.log" >> "$log"; fail "access_refused failed"; }
named=$(grep -F "may not be opened by this user: as root, copy $rule to /etc/udev/rules.d/" "$work/access.log" |
  grep -o '([0-9a-f]\{4\}:[0-9a-f]\{4\})' | tr -d '()' | sort -u || true)
ruled=$(sed -n 's/.*ATTR{idVendor}=="\([0-9a-f]\{4\}\)", ATTR{idProduct}=="\([0-9a-f]\{4\}\)".*/\1:\2/p' "$rule" | sort -u)
[ "$(echo "$named" | wc -w)" = 5 ] && [ "$named" = "$ruled" ] || {
  cat "$work/access.log" >> "$log"
  fail "discovery named $(echo $named) with the installed rule, which holds $(echo $ruled)"
}
echo "consumer built with pkg-config, udev rule installed and named for $(echo $named)"
