"""Open, stream, stop and close, round after round: the process's heap stays
flat. Long (about 3 s a round): labelled long, left out of the test command."""

import os

import pytest

from conftest import run_python, script_prelude

ROUNDS = int(os.environ.get("QUORVIX_PY_CYCLES", "200"))

# Heap in use (malloc's count, not the resident size, which the allocator's
# caching blurs) after each round. A round streams through every consumer: an
# event callback, the statistics callback (the last report of stop at least)
# and a batch. The simulator's request logs, which grow with every register
# access, are cleared each round.
CYCLES = """
import ctypes, gc, time
class MallInfo(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]
libc = ctypes.CDLL("libc.so.6")
libc.mallinfo2.restype = MallInfo
sim.lib.qvxsim_clear_request_logs.argtypes = [ctypes.c_int]
stream = evt3.pattern(5000, start=1000, step=1)
service = quorvix_core.EvCameraService()
heap = []
for _ in range(%d):
    camera = service.open("QVX-CYCLE-1")
    assert camera is not None
    events, reports = [], []
    camera.register_event_batch_callback(lambda e: events.append(len(e)))
    camera.set_statistics_callback(reports.append)
    camera.set_batch_events_num(1000)
    assert camera.start()
    sim.push(device, stream.bytes())
    assert len(camera.get_next_batch()) == 1000
    deadline = time.monotonic() + 60
    while sum(events) < len(stream.events) and time.monotonic() < deadline:
        time.sleep(0.005)
    assert sum(events) == len(stream.events), sum(events)
    assert camera.stop() and reports
    camera.close()
    del camera, events, reports
    gc.collect()
    sim.lib.qvxsim_clear_access_log(device)
    sim.lib.qvxsim_clear_request_logs(device)
    info = libc.mallinfo2()
    heap.append(info.uordblks + info.hblkhd)
settled = len(heap) // 4                  # the first rounds fill caches that stay
print("growth per round", (heap[-1] - heap[settled]) // (len(heap) - 1 - settled), flush=True)
"""


# A round takes about 3 s: the child's own time-out bounds the rounds, this the test.
@pytest.mark.bound(60 * ROUNDS + 120)
def test_heap_stays_flat_over_streaming_rounds():
    result = run_python(script_prelude("QVX-CYCLE-1") + CYCLES % ROUNDS, timeout=60 * ROUNDS)
    assert result.returncode == 0, result.stderr[-3000:]
    growth = int(result.stdout.split()[-1])
    print("heap growth per open/stream/stop/close round: %d bytes" % growth)
    assert growth < 4096, result.stdout      # the simulator's logs alone added about 10 kB a round
