"""Lists the cameras attached to this machine, one line each:
<serial> TAB <product> by <manufacturer>, USB <vid>:<pid>

    python3.12 list_cameras.py
"""
import sys

import quorvix_core as qc


def main():
    # The service finds the supported cameras on the USB bus; it opens none of them.
    service = qc.EvCameraService()
    cameras = service.list()
    if not cameras:
        print("no camera found")
        return 1
    for camera in cameras:
        print(f"{camera.serial}\t{camera.product} by {camera.manufacturer}, USB {camera.vid:04x}:{camera.pid:04x}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
