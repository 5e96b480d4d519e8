"""Shared fixtures of the module's tests.

The tests run with the environment that the build writes to
$build/python/pytest.env: the module on PYTHONPATH and the simulated camera
in place of libusb on LD_LIBRARY_PATH (scripts/test.sh sources it).
"""

import faulthandler
import os
import re
import subprocess
import sys
import textwrap

import pytest

# Every test ends within its bound, set-up and tear-down included: a hang
# ends the run there, with every thread's traceback, instead of at ctest's
# bound for the whole file. A test that needs longer says so with
# @pytest.mark.bound(seconds).
TEST_BOUND = 240
_real_stderr = []


def pytest_configure(config):
    config.addinivalue_line("markers", "bound(seconds): this test's own bound instead of TEST_BOUND")
    # Captured output is lost when the bound ends the process: the traceback goes to the real stderr.
    capture = config.pluginmanager.getplugin("capturemanager")
    if capture is not None:
        capture.suspend_global_capture()
    try:
        _real_stderr.append(os.dup(2))
    finally:
        if capture is not None:
            capture.resume_global_capture()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    marker = item.get_closest_marker("bound")
    bound = marker.args[0] if marker else TEST_BOUND
    faulthandler.dump_traceback_later(bound, exit=True, file=_real_stderr[0])
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


# The first line of a sanitizer's report: the child's status alone does not
# show one (the undefined-behaviour checks go on after reporting).
_SANITIZER_REPORT = re.compile(r"^.*(runtime error: |(Address|Thread|Leak|Memory|UndefinedBehavior)Sanitizer).*$",
                               re.MULTILINE)


def sanitizer_report(output):
    found = _SANITIZER_REPORT.search(output or "")
    return found.group(0) if found else None


def run_python(code, timeout=60):
    """Runs code in a fresh interpreter with the tests' environment; a sanitizer report in its output fails the test."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            timeout=timeout, env=os.environ.copy())
    report = sanitizer_report(result.stderr)
    if report is not None:
        pytest.fail("sanitizer report in the child: " + report + "\n" + result.stderr[-3000:])
    return result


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
    """Runs code in `runs` fresh interpreters at once; their exit statuses (a sanitizer report in a
    child's output in place of its status), and the stderr of the first failing child, else of the last."""
    env = os.environ.copy()
    if "TSAN_OPTIONS" in env:
        # These interpreters exit beside library threads that CPython ends and nothing can
        # join; ThreadSanitizer would call each of them a leak and change the status.
        env["TSAN_OPTIONS"] += ":report_thread_leaks=0"
    children = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True, env=env) for _ in range(runs)]
    statuses, stderr, failed = [], "", False
    for child in children:
        try:
            _, output = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            child.kill()
            _, output = child.communicate()
            output += "\n(hung)"
        report = sanitizer_report(output)
        statuses.append(child.returncode if report is None else "sanitizer report: " + report)
        if not failed:
            stderr, failed = output, report is not None or child.returncode != 0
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
