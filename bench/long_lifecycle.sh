#!/usr/bin/env bash
# 1000 cycles of open, start, stop and close of a camera on the simulated bus; the
# simulator's counters and the process's thread count must end where they began.
#   bench/long_lifecycle.sh [cycles]      (default 1000, about an hour: each open brings the sensor up)
# Outside CI; the last line printed is the figure.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
configure_and_build build "" "$(find_python312)" > /dev/null
exec build/bench/long_runs lifecycle "${1:-1000}"
