"""Shared fixtures of the module's tests.

The tests run with the environment that the build writes to
$build/python/pytest.env: the module on PYTHONPATH and the simulated camera
in place of libusb on LD_LIBRARY_PATH (scripts/test.sh sources it).
"""

import os
import subprocess
import sys
import textwrap

import pytest


def run_python(code, timeout=60):
    """Runs code in a fresh interpreter with the tests' environment."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=os.environ.copy())


# The head of a script whose callback blocks until the interpreter finalises:
# garbage that only finalisation's collection frees writes to `write_end`, so
# a read of `read_end` returns while the interpreter finalises.
FINALISATION_WAKER = """
import gc, os, threading
gc.disable()
read_end, write_end = os.pipe()

class Waker:
    def __del__(self):
        os.write(write_end, b"x")

waker = Waker(); waker.cycle = waker; del waker
"""


def exit_statuses(code, runs, timeout=60):
    """Runs code in `runs` fresh interpreters at once; their exit statuses, and the last stderr."""
    env = os.environ.copy()
    if "TSAN_OPTIONS" in env:
        # These interpreters exit beside library threads that CPython ends and nothing can
        # join; ThreadSanitizer would call each of them a leak and change the status.
        env["TSAN_OPTIONS"] += ":report_thread_leaks=0"
    children = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True, env=env) for _ in range(runs)]
    statuses, stderr = [], ""
    for child in children:
        try:
            _, stderr = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            child.kill()
            _, stderr = child.communicate()
            stderr += "\n(hung)"
        statuses.append(child.returncode)
    return statuses, stderr[-3000:]


def script_prelude(serial):
    """The head of a script run in its own interpreter: these tests' modules
    importable, a fresh simulator and one camera of `serial` plugged in as `device`."""
    here = os.path.dirname(os.path.abspath(__file__))
    return ("import sys\nsys.path.insert(0, %r)\nimport quorvix_core, evt3\nfrom conftest import Sim\n"
            "sim = Sim(); sim.reset()\ndevice = sim.add_camera(%r)\n" % (here, serial))


@pytest.fixture(scope="session")
def qc():
    import quorvix_core
    return quorvix_core


@pytest.fixture
def unraisable(monkeypatch):
    """Collects what reaches sys.unraisablehook during the test."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: seen.append(
        (info.exc_type, str(info.exc_value), info.exc_traceback)))
    return seen


class Sim:
    """The simulated camera through its C API (the library that stands in for libusb)."""

    EVK4, EVK5, HALO, DEZ3, ZARVO = range(5)
    DATA_ENDPOINT = 0x82

    def __init__(self):
        import ctypes
        self.lib = lib = ctypes.CDLL("libusb-1.0.so.0")
        lib.qvxsim_add_camera.argtypes = [ctypes.c_int, ctypes.c_char_p]
        lib.qvxsim_data_push.argtypes = [ctypes.c_int, ctypes.c_uint8, ctypes.c_char_p, ctypes.c_int64, ctypes.c_int]
        lib.qvxsim_data_start_buffer.argtypes = [ctypes.c_int, ctypes.c_uint8, ctypes.c_char_p, ctypes.c_int64,
                                                 ctypes.c_int, ctypes.c_double, ctypes.c_int]
        lib.qvxsim_data_stop_generator.restype = ctypes.c_int64
        lib.qvxsim_check_clean.restype = ctypes.c_char_p
        lib.qvxsim_data_cancellations.argtypes = [ctypes.c_int, ctypes.c_uint8]
        lib.qvxsim_data_cancellations.restype = ctypes.c_int64
        if not hasattr(lib, "qvxsim_reset"):
            pytest.skip("the simulated camera is not on the library path")

    def reset(self):
        assert self.lib.qvxsim_reset() == 0, "libusb contexts still alive"

    def add_camera(self, serial, model=EVK4):
        device = self.lib.qvxsim_add_camera(model, serial.encode())
        assert device >= 0
        return device

    def unplug(self, device):
        assert self.lib.qvxsim_unplug(device) == 0

    def push(self, device, data, short_packet=True):
        assert self.lib.qvxsim_data_push(device, self.DATA_ENDPOINT, data, len(data), int(short_packet)) == 0

    def stream(self, device, data, loop=True, bytes_per_second=0.0, chunk=65536):
        generator = self.lib.qvxsim_data_start_buffer(device, self.DATA_ENDPOINT, data, len(data), int(loop),
                                                      bytes_per_second, chunk)
        assert generator > 0
        return generator

    def cancellations(self, device):
        """Transfers the host cancelled on the data endpoint: a stop cancels those in flight."""
        return self.lib.qvxsim_data_cancellations(device, self.DATA_ENDPOINT)

    def stop_stream(self, generator):
        return self.lib.qvxsim_data_stop_generator(generator)


@pytest.fixture(scope="session")
def sim():
    return Sim()


@pytest.fixture(scope="module")
def camera_bus(sim, qc):
    """Two simulated cameras and a service that has opened the first one (one
    sensor bring-up per test module)."""
    sim.reset()
    first = sim.add_camera("QVX-PY-0001")
    sim.add_camera("QVX-PY-0002", Sim.EVK5)
    service = qc.EvCameraService()
    camera = service.open("QVX-PY-0001")
    assert camera is not None
    yield service, camera, first
    camera.close()
    del camera, service
    import gc
    gc.collect()
