"""Streams a camera for a few seconds: events arrive as numpy arrays in a
callback, and the camera's statistics give a live line of events/s and MB/s.

    python3.12 stream_callbacks.py <serial> [seconds]
"""
import sys
import threading
import time

import numpy as np

import quorvix_core as qc


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    seconds = int(sys.argv[2]) if len(sys.argv) == 3 else 3

    # Opening brings the sensor up; that takes a few seconds.
    camera = qc.EvCameraService().open(sys.argv[1])
    if camera is None:
        print(f"cannot open camera {sys.argv[1]}", file=sys.stderr)
        return 1

    # The callbacks run on the camera's threads, one batch of events at a time;
    # the array has the fields x, y, polarity and timestamp (microseconds).
    lock = threading.Lock()
    totals = {"events": 0, "on": 0, "triggers": 0, "first": 0, "last": 0}

    def on_events(events):
        with lock:
            if totals["events"] == 0:
                totals["first"] = int(events["timestamp"][0])
            totals["last"] = int(events["timestamp"][-1])
            totals["events"] += len(events)
            totals["on"] += int(np.count_nonzero(events["polarity"]))

    def on_trigger(edge):
        with lock:
            totals["triggers"] += 1

    def on_statistics(info):
        print(f"\r{info.events_count / 1e6:10.3f} Mev/s {info.bandwidth_byte / 1e6:9.2f} MB/s", end="", flush=True)

    camera.register_event_batch_callback(on_events)
    camera.register_trigger_in_callback(on_trigger)
    camera.set_statistics_callback(on_statistics)
    if not camera.start():
        print("cannot start the camera", file=sys.stderr)
        return 1
    time.sleep(seconds)
    camera.stop()
    camera.close()
    with lock:
        share = totals["on"] / totals["events"] if totals["events"] else 0
        print(f"\n{totals['events']} events ({share:.0%} ON) and {totals['triggers']} trigger edges in {seconds} s, "
              f"from {totals['first'] / 1e6:.6f} s to {totals['last'] / 1e6:.6f} s of sensor time")
        return 0 if totals["events"] > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
