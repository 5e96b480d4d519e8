#!/usr/bin/env bash
# A C++ user's plain configure where no CPython 3.12 is to be found: it skips
# the Python module with one status line and builds a library that an
# application links; asking for the module explicitly is an error instead.
# Only the library is built (no tests, examples or benchmarks) to keep it cheap.
set -euo pipefail
source=$1 consumer=$2 work=$3 cmake=$4 cxx=$5
rm -rf "$work"
mkdir -p "$work"
log=$work/log
common=(-G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_DISABLE_FIND_PACKAGE_Python=ON
        -DQUORVIX_BUILD_TESTS=OFF -DQUORVIX_BUILD_BENCH=OFF -DQUORVIX_BUILD_EXAMPLES=OFF)
fail() { echo "without_python: $*"; cat "$log"; exit 1; }

if "$cmake" -S "$source" -B "$work/required" "${common[@]}" -DQUORVIX_BUILD_PYTHON=ON > "$log" 2>&1; then
  fail "-DQUORVIX_BUILD_PYTHON=ON configured without CPython 3.12"
fi
grep -q "quorvix_core needs CPython 3.12" "$log" || fail "the error does not say what is missing"

"$cmake" -S "$source" -B "$work/tree" "${common[@]}" > "$log" 2>&1 || fail "configure failed"
lines=$(grep -c "Python module not built:.*-DPython_EXECUTABLE=" "$log" || true)
[ "$lines" = 1 ] || fail "expected one status line on the skipped module, saw $lines"
! grep -qi "warning" "$log" || fail "configure warned"
"$cmake" --build "$work/tree" --parallel 4 >> "$log" 2>&1 || fail "build failed"
[ ! -e "$work/tree/python" ] || fail "the module's directory was configured"
"$cmake" --install "$work/tree" --prefix "$work/prefix" >> "$log" 2>&1 || fail "install failed"
"$cmake" -S "$consumer" -B "$work/app" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$work/prefix" \
  >> "$log" 2>&1 || fail "the application's configure failed"
"$cmake" --build "$work/app" >> "$log" 2>&1 || fail "the application's build failed"
"$work/app/consumer"
