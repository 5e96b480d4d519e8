#!/usr/bin/env bash
# Installs the library into a scratch prefix and builds a small application
# against it with find_package, as a user would; a sanitizer build's library
# needs an application built with the same sanitizer (flags in $5).
set -euo pipefail
build=$1 consumer=$2 work=$3 cmake=$4 flags=${5:-}
rm -rf "$work"
"$cmake" --install "$build" --prefix "$work/prefix" > "$work.log" 2>&1 || { cat "$work.log"; exit 1; }
"$cmake" -S "$consumer" -B "$work/app" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_FLAGS="$flags" >> "$work.log" 2>&1 || { cat "$work.log"; exit 1; }
"$cmake" --build "$work/app" >> "$work.log" 2>&1 || { cat "$work.log"; exit 1; }
"$work/app/consumer"
