"""Reads a RAW recording back without a camera: its time range and event
count, a few events from its middle event on, and 10 ms of events from there.

    python3.12 read_recording.py <file.raw>
"""
import sys

import numpy as np

import quorvix_core as qc


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    # Opening reads the header and loads the bookmark index beside the file
    # (.qvxidx), building it on the first open. A header cut short (a file
    # copied in part) raises, naming the file and the line.
    reader = qc.EvFileReader.create_file_reader(sys.argv[1])
    try:
        opened = reader is not None and reader.open()
    except (RuntimeError, ValueError) as e:
        print(e, file=sys.stderr)
        return 1
    if not opened:
        print(f"cannot read {sys.argv[1]}", file=sys.stderr)
        return 1
    info = reader.get_file_metadata()
    start, end, count = reader.get_start_time(), reader.get_end_time(), reader.get_event_count()
    print(f"camera {info.serial_number}, {info.width} x {info.height}")
    print(f"events from {start / 1e6:.6f} s to {end / 1e6:.6f} s, {count} events")

    # Reads return numpy arrays of their own: they stay valid after the next read.
    few = reader.read_events_from_event_index(count // 2, 3)
    print(f"{len(few)} events from event {count // 2} on:")
    for e in few:
        print(f"  t={e['timestamp']} us x={e['x']} y={e['y']} polarity={e['polarity']}")
    # From the middle event rather than the middle of the time range, which may
    # fall in a quiet stretch of the scene.
    middle = int(few["timestamp"][0]) if len(few) else start + (end - start) // 2
    window = reader.read_events_by_time_interval_from_timestamp(middle, 10000)
    print(f"10 ms from {middle / 1e6:.6f} s: {len(window)} events, {np.count_nonzero(window['polarity'])} ON")
    return 0 if len(window) > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
