"""Draws 10 ms of a camera's events with matplotlib: ON events white, OFF
events blue, on grey; saves the picture, or shows it without a path.

    python3.12 draw_events.py <serial> [picture.png]
"""
import sys

import numpy as np

import quorvix_core as qc


def accumulate(events, width, height):
    """The last polarity seen at each pixel: 0 none, 1 ON, 2 OFF."""
    image = np.zeros((height, width), dtype=np.uint8)
    image[events["y"], events["x"]] = np.where(events["polarity"] == 1, 1, 2)
    return image


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    import matplotlib

    if len(sys.argv) == 3:
        matplotlib.use("Agg")  # a file only, no window
    import matplotlib.pyplot as plt
    from matplotlib.colors import ListedColormap

    camera = qc.EvCameraService().open(sys.argv[1])
    if camera is None:
        print(f"cannot open camera {sys.argv[1]}", file=sys.stderr)
        return 1
    width, height = camera.get_width(), camera.get_height()
    camera.set_batch_events_time(10000)
    camera.start()
    camera.get_next_batch()  # the first batch may start part-way
    events = camera.get_next_batch()
    # A run of spans without events (the sensor starting up, say) is one empty batch.
    for _ in range(100):
        if events is None or len(events) > 0:
            break
        events = camera.get_next_batch()
    camera.stop()
    camera.close()
    if events is None or len(events) == 0:
        print("no events", file=sys.stderr)
        return 1

    image = accumulate(events, width, height)
    figure, axes = plt.subplots(figsize=(12.8, 7.2), dpi=100)
    axes.imshow(image, cmap=ListedColormap(["#808080", "#ffffff", "#2040c0"]), vmin=0, vmax=2,
                interpolation="nearest")
    t = events["timestamp"]
    axes.set_title(f"{len(events)} events from {t[0] / 1e6:.3f} s to {t[-1] / 1e6:.3f} s")
    axes.set_axis_off()
    if len(sys.argv) == 3:
        figure.savefig(sys.argv[2])
        print(f"picture: {sys.argv[2]}")
    else:
        plt.show()
    return 0


if __name__ == "__main__":
    sys.exit(main())
