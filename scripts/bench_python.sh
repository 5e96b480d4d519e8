#!/usr/bin/env bash
# The Python module's benchmark (plain build): figures as ratios to C++.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
python=$(find_python312)
configure_and_build build "" "$python"
set -a; source build/python/pytest.env; set +a
exec "$python" bench/bench_python.py build
