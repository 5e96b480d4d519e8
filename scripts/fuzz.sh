#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer in build-fuzz/ and runs each
# for a bounded time from its seed corpus (the inputs its seeded twin checks)
# and what earlier runs added to it (build-fuzz/corpus/<target>/). Exits
# non-zero when a target does not build, or finds a fault, a leak, a time-out
# or an out-of-memory; the input is then in build-fuzz/artifacts/<target>/.
#   scripts/fuzz.sh [-j N] [seconds per target]      (default 60 s; N targets at once)
# CC and CXX choose the compiler (clang-14 and clang++-14 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
parse_jobs "" "$@"
set -- "${REST[@]+"${REST[@]}"}"
seconds=${1:-60}
case "$seconds" in ''|*[!0-9]*|0) echo "usage: scripts/fuzz.sh [-j N] [seconds per target]" >&2; exit 2 ;; esac

dir=build-fuzz
# Each target with the options its inputs need: <path in the tree> <libFuzzer options>...
targets=(
  "tests/hal/data_stream/fuzz/evt3_decoder_fuzzer"
  "tests/base/utility/fuzz/ev_file_header_fuzzer -rss_limit_mb=2048"
  "tests/driver/file_reader/fuzz/raw_file_reader_fuzzer -max_len=8192 -rss_limit_mb=2048 -malloc_limit_mb=512"
  "tests/driver/camera/fuzz/camera_config_fuzzer -max_len=4096"
)

if [ ! -f "$dir/build.ninja" ]; then
  CC=${CC:-clang-14} CXX=${CXX:-clang++-14} cmake -S . -B "$dir" -G Ninja -DQUORVIX_BUILD_FUZZ=ON \
    -DQUORVIX_BUILD_PYTHON=OFF -DQUORVIX_BUILD_BENCH=OFF -DQUORVIX_BUILD_EXAMPLES=OFF
fi
names=()
for target in "${targets[@]}"; do names+=("$(basename "${target%% *}")"); done
cmake --build "$dir" -j "$(jobs)" --target "${names[@]}"

# fuzz <path> <options>...: one target's run, its log kept; what it found or
# its final figures go to <log>.summary.
fuzz() {
  local path=$1 name
  shift
  name=$(basename "$path")
  local corpus=$dir/corpus/$name artifacts=$dir/artifacts/$name log=$dir/logs/$name.log
  mkdir -p "$corpus" "$artifacts" "$dir/logs"
  if ! QUORVIX_FUZZ_SEEDS=$corpus "$dir/$path" > "$log" 2>&1; then
    { echo "fuzz: $name FAILED: its seeds could not be written"; cat "$log"; } > "$log.summary"
    return 1
  fi
  # A time-out bounds an input that hangs, far above any input's own time on a busy machine.
  if "$dir/$path" "$@" -max_total_time="$seconds" -timeout=120 -print_final_stats=1 \
       -artifact_prefix="$artifacts/" "$corpus" > "$log" 2>&1; then
    { echo "fuzz: $name: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1)"
      grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$log" |
        sed "s/^/fuzz: $name: /"; } > "$log.summary"
  else
    # What it found and the input are at the log's end; the progress lines before are many.
    { echo "fuzz: $name FAILED; the end of its log ($log):"; tail -n 60 "$log"; } > "$log.summary"
    return 1
  fi
}

failed=0
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$(jobs)" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  # shellcheck disable=SC2086  # the options are words
  fuzz $target &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
for name in "${names[@]}"; do cat "$dir/logs/$name.log.summary"; done
exit "$failed"
