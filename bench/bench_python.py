"""Python module figures as ratios to the same C++ paths, measured in one run.

    scripts/bench_python.sh            (or, with build/python/pytest.env sourced:
    python3.12 bench/bench_python.py build)

Prints, for get_next_batch copies of 131072-event batches from the simulated
camera and for EvFileReader.read_events(10**6) over a recording, events per
second in Python and in C++ and their ratio; and Python event callbacks per
second with an idle main thread, next to the C++ callback rate.
"""

import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python", "tests"))

import evt3                      # noqa: E402
import quorvix_core              # noqa: E402
from conftest import Sim         # noqa: E402


def reference(build, mode, path, count):
    out = subprocess.run([os.path.join(build, "bench", "bench_python_reference"), mode, path, str(count)],
                         capture_output=True, text=True, check=True).stdout
    return float(out.split()[-1])


def streaming_camera(sim, stream):
    sim.reset()
    device = sim.add_camera("QVX-BENCH")
    service = quorvix_core.EvCameraService()
    camera = service.open("QVX-BENCH")
    generator = sim.stream(device, stream, loop=True, bytes_per_second=0.0, chunk=1 << 20)
    return service, camera, generator


def python_batches(sim, stream, count):
    service, camera, generator = streaming_camera(sim, stream)
    camera.set_batch_events_num(131072)
    camera.start()
    for _ in range(3):
        camera.get_next_batch()
    events = 0
    start = time.perf_counter()
    for _ in range(count):
        events += len(camera.get_next_batch())
    rate = events / (time.perf_counter() - start)
    camera.close()
    sim.stop_stream(generator)
    return rate


def python_callbacks(sim, stream, duration):
    service, camera, generator = streaming_camera(sim, stream)
    calls = [0]

    def callback(events):
        calls[0] += 1

    camera.register_event_batch_callback(callback)
    camera.start()
    time.sleep(0.3)
    before = calls[0]
    start = time.perf_counter()
    time.sleep(duration)                   # the main thread idles
    rate = (calls[0] - before) / (time.perf_counter() - start)
    camera.close()
    sim.stop_stream(generator)
    return rate


def python_read(path, passes):
    reader = quorvix_core.EvFileReader.create_file_reader(path)
    assert reader.open()
    events = 0
    start = time.perf_counter()
    for _ in range(passes):
        reader.seek_to_event_index(0)
        while True:
            got = reader.read_events(10**6)
            if not len(got):
                break
            events += len(got)
    return events / (time.perf_counter() - start)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    with tempfile.TemporaryDirectory() as work:
        pattern = evt3.pattern(1_000_000, start=1000, step=1)
        stream_path = os.path.join(work, "stream.evt3")
        with open(stream_path, "wb") as f:
            f.write(pattern.bytes())
        raw_path = evt3.write_raw(os.path.join(work, "bench.raw"), pattern)
        stream = pattern.bytes()
        sim = Sim()

        rows = []
        cpp = reference(build, "batches", stream_path, 200)
        py = python_batches(sim, stream, 200)
        rows.append(("get_next_batch copy, events/s", py, cpp))
        quorvix_core.EvFileReader.create_file_reader(raw_path).open()      # index built once for both
        cpp = reference(build, "read", raw_path, 5)
        py = python_read(raw_path, 5)
        rows.append(("read_events(10**6), events/s", py, cpp))
        cpp = reference(build, "callbacks", stream_path, 3)
        py = python_callbacks(sim, stream, 3)
        rows.append(("event callbacks/s, idle main thread", py, cpp))

    print("%-40s %15s %15s %8s" % ("path", "Python", "C++", "ratio"))
    for name, py, cpp in rows:
        print("%-40s %15.0f %15.0f %8.2f" % (name, py, cpp, py / cpp))


if __name__ == "__main__":
    main()
