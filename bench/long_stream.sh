#!/usr/bin/env bash
# A long stream at a high rate from the simulated camera; not one byte may be lost.
#   bench/long_stream.sh [seconds] [MB/s] (default 600 s at 400 MB/s)
# Outside CI; the last line printed is the figure.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
configure_and_build build "" "$(find_python312)" > /dev/null
exec build/bench/long_runs stream "${1:-600}" "${2:-400}"
