#!/usr/bin/env bash
# Builds what is stale and runs every test: ctest (all C++ tests) and pytest
# (the Python module). Exits non-zero on any failure.
#   scripts/test.sh [--asan|--tsan] [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

flavour=""
case "${1:-}" in --asan|--tsan) flavour=$1; shift ;; esac
dir=$(build_dir_for "$flavour")
python=$(find_python312)
configure_and_build "$dir" "$(sanitizer_for "$flavour")" "$python"

status=0
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "$@" || status=1

if [ -f python/CMakeLists.txt ] && [ -d python/tests ]; then
  # The module's build writes the environment its tests need (module path,
  # simulated camera, sanitizer preload); a build that wrote none is a failure.
  if [ -f "$dir/python/pytest.env" ]; then
    ( set -a; source "$dir/python/pytest.env"; set +a; "$python" -m pytest -q python/tests tests/examples ) || status=1
  else
    echo "test: $dir/python/pytest.env is missing, the Python tests did not run" >&2
    status=1
  fi
fi
exit $status
