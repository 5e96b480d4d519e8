#!/usr/bin/env bash
# Runs pytest on the given files in the environment the module's build wrote
# (module path, simulated camera in place of libusb, sanitizer preload), with a
# scratch directory and no cache of its own, so that runs go side by side.
#   tests/run_pytest.sh <pytest.env> <python3.12> <scratch dir> <test file>...
set -euo pipefail
env_file=$1 python=$2 scratch=$3
shift 3
if [ ! -f "$env_file" ]; then
  echo "$env_file is missing: the module's build wrote no test environment" >&2
  exit 1
fi
mkdir -p "$(dirname "$scratch")"  # pytest makes the scratch directory itself, not its parents
set -a
source "$env_file"
set +a
exec "$python" -m pytest -q -p no:cacheprovider --basetemp="$scratch" "$@"
