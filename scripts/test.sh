#!/usr/bin/env bash
# Builds what is stale and runs the tests in one ctest run: the C++ tests and,
# side by side with them, the Python tests (label python). Tests labelled long
# (the 200 open-to-close cycles) are left out unless an argument names them,
# as `-L long` does. Exits non-zero on any failure.
#   scripts/test.sh [--asan|--tsan] [-j N] [extra ctest arguments]
# The job count of the build and of ctest: -j N, or JOBS=N, else every core.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

parse_jobs "--asan --tsan" "$@"
set -- "${REST[@]+"${REST[@]}"}"
flavour=""
case "${1:-}" in --asan|--tsan) flavour=$1; shift ;; esac
dir=$(build_dir_for "$flavour")
python=$(find_python312)
configure_and_build "$dir" "$(sanitizer_for "$flavour")" "$python"

selection=("$@")
case " $* " in *long*) ;; *) selection=(-LE long "$@") ;; esac
ctest --test-dir "$dir" --output-on-failure -j "$(jobs)" "${selection[@]}"
