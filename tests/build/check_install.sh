#!/usr/bin/env bash
# Installs the library into a scratch prefix and builds a small application
# against it with find_package, as a user would.
set -euo pipefail
build=$1 consumer=$2 work=$3 cmake=$4
rm -rf "$work"
"$cmake" --install "$build" --prefix "$work/prefix" > "$work.log" 2>&1 || { cat "$work.log"; exit 1; }
"$cmake" -S "$consumer" -B "$work/app" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >> "$work.log" 2>&1 || { cat "$work.log"; exit 1; }
"$cmake" --build "$work/app" >> "$work.log" 2>&1 || { cat "$work.log"; exit 1; }
"$work/app/consumer"
