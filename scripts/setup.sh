#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (run as root) and builds everything:
# library, tests, simulated camera, benchmarks, examples and the Python module.
# Safe to run again: installed packages are skipped and the build is incremental.
#   scripts/setup.sh            plain build in build/
#   scripts/setup.sh --asan     AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/setup.sh --tsan     ThreadSanitizer build in build-tsan/
#   scripts/setup.sh -j 4       builds with 4 jobs (or JOBS=4; every core by default)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
parse_jobs "--asan --tsan" "$@"
set -- "${REST[@]+"${REST[@]}"}"
[ $# -le 1 ] || { echo "usage: scripts/setup.sh [--asan|--tsan] [-j N]" >&2; exit 2; }

debian_packages=(
  build-essential cmake ninja-build pkg-config
  libusb-1.0-0-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev valgrind binutils
)
missing=()
for p in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

python=$(find_python312)
if [ -n "$python" ] && ! "$python" -c 'import pybind11, numpy, pytest, matplotlib, mypy, pybind11_stubgen; assert tuple(map(int, pybind11.__version__.split(".")[:1])) >= (3,)' 2>/dev/null; then
  # matplotlib only for the example that draws events; mypy and pybind11-stubgen for the stub file's test.
  echo "setup: installing pybind11, numpy, pytest, matplotlib, mypy and pybind11-stubgen for $python"
  "$python" -m pip install --quiet --disable-pip-version-check --root-user-action=ignore 'pybind11>=3.0' numpy pytest matplotlib mypy 'pybind11-stubgen==3.0.0'
fi

configure_and_build "$(build_dir_for "${1:-}")" "$(sanitizer_for "${1:-}")" "$python"
