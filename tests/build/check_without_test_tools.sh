#!/usr/bin/env bash
# A user's plain configure where GoogleTest and Google Benchmark are not to be
# found and no build type is given: it leaves the tests and the benchmarks out
# with one status line, builds a Release library and installs it for an
# application. Python and the examples are left out to keep it cheap.
set -euo pipefail
source=$1 consumer=$2 work=$3 cmake=$4 cxx=$5 launcher=${6:-}
rm -rf "$work"
mkdir -p "$work"
log=$work/log
fail() { echo "without_test_tools: $*"; cat "$log"; exit 1; }

"$cmake" -S "$source" -B "$work/tree" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  -DQUORVIX_BUILD_PYTHON=OFF -DQUORVIX_BUILD_EXAMPLES=OFF > "$log" 2>&1 || fail "configure failed"
lines=$(grep -c "Not built:.*tests and simulated camera (need GoogleTest.*benchmarks (need the tests and Google Benchmark" "$log" || true)
[ "$lines" = 1 ] || fail "expected one status line on what was left out, saw $lines"
! grep -qi "warning" "$log" || fail "configure warned"
grep -qx "CMAKE_BUILD_TYPE:STRING=Release" "$work/tree/CMakeCache.txt" || fail "the default build type is not Release"
[ ! -e "$work/tree/tests" ] && [ ! -e "$work/tree/bench" ] || fail "tests or benchmarks were configured"

"$cmake" --build "$work/tree" --parallel 4 >> "$log" 2>&1 || fail "build failed"
"$cmake" --install "$work/tree" --prefix "$work/prefix" >> "$log" 2>&1 || fail "install failed"
library=$(ls "$work"/prefix/lib*/libquorvix_driver.so* | head -n 1)
! readelf -S "$library" | grep -q '\.debug_info' || fail "the installed library carries debug information"
"$cmake" -S "$consumer" -B "$work/app" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$work/prefix" \
  >> "$log" 2>&1 || fail "the application's configure failed"
"$cmake" --build "$work/app" >> "$log" 2>&1 || fail "the application's build failed"
"$work/app/consumer"
