#!/usr/bin/env bash
# The kit's main job in one command, on the camera attached to this machine or,
# when there is none, on the simulated camera (a turning bar): lists the
# cameras, streams one for a few seconds, records two seconds to a RAW file,
# reads the recording back, saves the camera's configuration to JSON and draws
# 10 ms of its events into a PNG. Everything it runs is an example program of
# examples/, unchanged whichever camera it talks to.
#   scripts/demo.sh [output directory]      (default: demo-output)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

out=$(mkdir -p "${1:-demo-output}" && cd "${1:-demo-output}" && pwd)
configure_and_build build "" "$(find_python312)" > "$out/build.log" 2>&1 || {
  cat "$out/build.log" >&2
  exit 1
}
examples=$PWD/build/examples

step() { printf '\n== %s\n' "$*"; }
# The library logs to standard error: kept in a file, shown when a step fails.
log=$out/library.log
: > "$log"
run() {
  "$@" 2>> "$log" || {
    echo "failed: $*" >&2
    tail -n 20 "$log" >&2
    exit 1
  }
}

step "Cameras on this machine"
if "$examples/list_cameras" > "$out/cameras.txt" 2>> "$log"; then
  echo "A camera is attached: the demo runs on it."
else
  # The simulator is a drop-in libusb-1.0.so.0 of the tests; QUORVIX_SIM_SCENE
  # makes it put one camera playing the scene on its bus as it loads.
  export LD_LIBRARY_PATH="$PWD/build/tests/sim${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  export QUORVIX_SIM_SCENE=${QUORVIX_SIM_SCENE:-serial=QVXSIM0001,rate=2e6,turns=0.5,triggers=100000}
  echo "No camera attached: the demo runs on the SIMULATED camera of tests/sim, loaded in place of"
  echo "libusb, which plays a bar turning half a turn a second at 2 million events per second, with"
  echo "a trigger edge every 50 ms."
  run "$examples/list_cameras" > "$out/cameras.txt"
fi
sed 's/\t/  /' "$out/cameras.txt"
serial=$(head -n 1 "$out/cameras.txt" | cut -f 1)

step "Streaming camera $serial for 4 seconds (the line shows each second's events and bytes)"
run "$examples/stream_callbacks" "$serial" 4

step "Recording 2 seconds to $out/recording.raw"
rm -f "$out/recording.raw" "$out/recording.qvxidx"
run "$examples/record" "$serial" "$out/recording.raw" 2

step "Reading the recording back"
run "$examples/read_recording" "$out/recording.raw" "$out/events_10ms.png"

step "Tools and configuration"
run "$examples/tools_and_config" "$serial" "$out/camera_config.json"

step "Done"
echo "recording:     $out/recording.raw"
echo "configuration: $out/camera_config.json"
echo "library log:   $log"
echo "picture:       $out/events_10ms.png"
