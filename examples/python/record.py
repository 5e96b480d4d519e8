"""Records a camera's raw stream to a RAW file for a few seconds.

    python3.12 record.py <serial> <file.raw> [seconds]
"""
import os
import sys
import time

import quorvix_core as qc


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    path = sys.argv[2]
    seconds = int(sys.argv[3]) if len(sys.argv) == 4 else 2

    camera = qc.EvCameraService().open(sys.argv[1])
    if camera is None:
        print(f"cannot open camera {sys.argv[1]}", file=sys.stderr)
        return 1
    if not camera.start():
        print("cannot start the camera", file=sys.stderr)
        return 1
    # The file gets a text header, the few words that restate the stream's state where it begins,
    # then the sensor's EVT 3.0 words as they arrive.
    if not camera.start_recording(path):
        print(f"cannot record to {path}", file=sys.stderr)
        return 1
    time.sleep(seconds)
    complete = camera.stop_recording()
    camera.stop()
    camera.close()
    print(f"recorded {seconds} s to {path}: {os.path.getsize(path)} bytes")
    return 0 if complete else 1


if __name__ == "__main__":
    sys.exit(main())
