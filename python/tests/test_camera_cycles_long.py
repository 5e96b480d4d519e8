"""Open, start, stop and close, round after round: the process's heap stays
flat. Long (about 3 s a round): labelled long, left out of the test command."""

import os

from conftest import run_python, script_prelude

ROUNDS = int(os.environ.get("QUORVIX_PY_CYCLES", "200"))

# Heap in use (malloc's count, not the resident size, which the allocator's
# caching blurs) after each round; the simulator's request logs, which grow
# with every register access, are cleared each round.
CYCLES = """
import ctypes, gc
class MallInfo(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]
libc = ctypes.CDLL("libc.so.6")
libc.mallinfo2.restype = MallInfo
sim.lib.qvxsim_clear_request_logs.argtypes = [ctypes.c_int]
service = quorvix_core.EvCameraService()
heap = []
for _ in range(%d):
    camera = service.open("QVX-CYCLE-1")
    assert camera is not None and camera.start() and camera.stop()
    camera.close()
    del camera
    gc.collect()
    sim.lib.qvxsim_clear_access_log(device)
    sim.lib.qvxsim_clear_request_logs(device)
    info = libc.mallinfo2()
    heap.append(info.uordblks + info.hblkhd)
settled = len(heap) // 4                  # the first rounds fill caches that stay
print("growth per round", (heap[-1] - heap[settled]) // (len(heap) - 1 - settled), flush=True)
"""


def test_heap_stays_flat_over_open_to_close_rounds():
    result = run_python(script_prelude("QVX-CYCLE-1") + CYCLES % ROUNDS, timeout=60 * ROUNDS)
    assert result.returncode == 0, result.stderr[-3000:]
    growth = int(result.stdout.split()[-1])
    print("heap growth per open/start/stop/close round: %d bytes" % growth)
    assert growth < 4096, result.stdout      # the simulator's logs alone added about 10 kB a round
