"""Python module figures as ratios to the same C++ paths, measured in one run.

    scripts/bench_python.sh            (or, with build/python/pytest.env sourced:
    python3.12 bench/bench_python.py build)

Both sides do the same work on the same input: get_next_batch copies of
131072-event batches from the simulated camera streaming one looped stream,
EvFileReader.read_events(10**6) over one recording, and event callbacks that
count the events of each block while the main thread idles. The two sides
alternate, ROUNDS times (QUORVIX_BENCH_ROUNDS, at least 5); each line gives the
median rate of each side, the ratio of the medians, and the spread of the
per-round ratios (lowest to highest).
"""

import os
import statistics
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
    seen = [0]

    def callback(events):
        seen[0] += len(events)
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


def compare(name, cpp_run, python_run, rounds):
    """Alternates the two sides; returns the line of the table."""
    cpp, py = [], []
    for round_ in range(rounds):
        sides = [(cpp, cpp_run), (py, python_run)]
        for rates, run in (sides if round_ % 2 == 0 else sides[::-1]):
            rates.append(run())
    ratios = [p / c for p, c in zip(py, cpp)]
    median_py, median_cpp = statistics.median(py), statistics.median(cpp)
    return "%-38s %14.0f %14.0f %7.2f   %.2f-%.2f" % (name, median_py, median_cpp, median_py / median_cpp,
                                                    min(ratios), max(ratios))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    rounds = max(5, int(os.environ.get("QUORVIX_BENCH_ROUNDS", "5")))
    with tempfile.TemporaryDirectory() as work:
        pattern = evt3.pattern(1_000_000, start=1000, step=1)
        stream_path = os.path.join(work, "stream.evt3")
        with open(stream_path, "wb") as f:
            f.write(pattern.bytes())
        raw_path = evt3.write_raw(os.path.join(work, "bench.raw"), pattern)
        stream = pattern.bytes()
        sim = Sim()
        quorvix_core.EvFileReader.create_file_reader(raw_path).open()      # index built once for both

        lines = [
            compare("get_next_batch copy, events/s", lambda: reference(build, "batches", stream_path, 100),
                    lambda: python_batches(sim, stream, 100), rounds),
            compare("read_events(10**6), events/s", lambda: reference(build, "read", raw_path, 3),
                    lambda: python_read(raw_path, 3), rounds),
            compare("event callbacks/s, idle main thread", lambda: reference(build, "callbacks", stream_path, 1),
                    lambda: python_callbacks(sim, stream, 1), rounds),
        ]

    print("%d alternating rounds, medians" % rounds)
    print("%-38s %14s %14s %7s   %s" % ("path", "Python", "C++", "ratio", "spread"))
    for line in lines:
        print(line)


if __name__ == "__main__":
    main()
