"""Streams a camera and takes its events in batches of 10 ms of sensor time,
waiting for each batch in this thread.

    python3.12 stream_batches.py <serial> [batches]
"""
import sys

import quorvix_core as qc


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    batches = int(sys.argv[2]) if len(sys.argv) == 3 else 100

    camera = qc.EvCameraService().open(sys.argv[1])
    if camera is None:
        print(f"cannot open camera {sys.argv[1]}", file=sys.stderr)
        return 1
    # Cut the stream every 10000 us; set_batch_events_num would cut it by event count instead.
    camera.set_batch_events_time(10000)
    if not camera.start():
        print("cannot start the camera", file=sys.stderr)
        return 1

    # get_next_batch blocks until the next batch is complete; completed batches
    # queue up, oldest first. An empty batch is a span without events. Once the
    # camera stops, is gone or its stream broke off, the queued batches come,
    # then None: that is the end.
    received = events = first = last = 0
    while received < batches:
        batch = camera.get_next_batch()
        if batch is None:
            print(f"{'stream ended' if camera.is_connected() else 'camera unplugged'} after {received} batches")
            camera.close()
            return 1
        received += 1
        if len(batch) > 0:
            if events == 0:
                first = int(batch["timestamp"][0])
            last = int(batch["timestamp"][-1])
            events += len(batch)
        if received % 10 == 0 and len(batch) > 0:
            t = batch["timestamp"]
            print(f"batch {received}: {len(batch)} events from {t[0] / 1e6:.6f} s to {t[-1] / 1e6:.6f} s, "
                  f"mean x {batch['x'].mean():.1f}, mean y {batch['y'].mean():.1f}")
    camera.stop()
    camera.close()
    print(f"{received} batches: {events} events from {first / 1e6:.6f} s to {last / 1e6:.6f} s")
    return 0 if received == batches else 1


if __name__ == "__main__":
    sys.exit(main())
