#!/usr/bin/env bash
# 100 unplug and replug cycles of a streaming camera on the simulated bus, opening
# it again after each; every cycle must stream and nothing may stay alive.
#   bench/long_replug.sh [cycles]         (default 100)
# Outside CI; the last line printed is the figure.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
configure_and_build build "" "$(find_python312)" > /dev/null
exec build/bench/long_runs replug "${1:-100}"
