"""How soon Ctrl-C ends a wait in get_next_batch, beside how soon it ends a
time.sleep in the same kind of child (the reference: Python's own handling).

    set -a; source build/python/pytest.env; set +a
    python3.12 bench/bench_python_interrupt.py [rounds]

A child waits for a batch that never completes; this process sends it SIGINT
at a random moment of the wait and reads back when KeyboardInterrupt reached
it (both clocks are the system's monotonic clock). Prints the median, the 90th
percentile and the largest delay of each kind, in milliseconds.
"""

import os
import random
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "python", "tests")

CHILD = """
import sys, time
sys.path.insert(0, %r)
import quorvix_core
from conftest import Sim
sim = Sim(); sim.reset()
sim.add_camera("QVX-BENCH-INT")
camera = quorvix_core.EvCameraService().open("QVX-BENCH-INT")
camera.set_batch_events_num(10**9)
camera.start()
wait = camera.get_next_batch if sys.argv[1] == "batch" else (lambda: time.sleep(3600))
while True:
    print("waiting", flush=True)
    try:
        wait()
    except KeyboardInterrupt:
        print("%%.6f" %% time.monotonic(), flush=True)
    if sys.stdin.readline().strip() != "again":
        break
""" % TESTS


def delays(kind, rounds):
    child = subprocess.Popen([sys.executable, "-c", CHILD, kind], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    found = []
    try:
        for i in range(rounds):
            assert child.stdout.readline().strip() == "waiting"
            time.sleep(random.uniform(0.05, 0.15))    # somewhere inside a slice
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            found.append(float(child.stdout.readline()) - sent)
            child.stdin.write("again\n" if i + 1 < rounds else "done\n")
            child.stdin.flush()
        child.wait(30)
    finally:
        child.kill()
        child.wait()
    return found


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    for kind in ("sleep", "batch"):
        ms = sorted(1000 * d for d in delays(kind, rounds))
        print("%-6s rounds %d  median %.2f ms  p90 %.2f ms  max %.2f ms" % (
            kind, rounds, statistics.median(ms), ms[int(0.9 * (len(ms) - 1))], ms[-1]))


if __name__ == "__main__":
    main()
