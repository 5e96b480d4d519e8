"""EvCameraService over the simulated bus."""

import pytest

METHODS = [
    ("refresh", [], "Refresh the list of connected cameras and return the count"),
    ("list", [], "Get the list of camera descriptions"),
    ("list_cameras", [], "Get the list of camera descriptions"),
    ("open", ["serial"], "Open a camera by its serial number and return ICamera"),
]


def test_methods_names_keywords_and_docstrings(qc):
    declared = [k for k in vars(qc.EvCameraService) if not k.startswith("_")]
    assert declared == [name for name, _, _ in METHODS]
    for name, keywords, doc in METHODS:
        signature, _, docstring = getattr(qc.EvCameraService, name).__doc__.partition("\n\n")
        assert docstring.strip() == doc, name
        for keyword in keywords:
            assert keyword + ":" in signature
    assert "-> quorvix_core.ICamera" in qc.EvCameraService.open.__doc__


def test_list_open_and_identity(qc, sim, camera_bus):
    service, camera, _ = camera_bus
    serials = [d.serial for d in service.list()]
    assert serials == ["QVX-PY-0001", "QVX-PY-0002"]
    assert [d.serial for d in service.list_cameras()] == serials
    assert all(isinstance(d, qc.CameraDescription) for d in service.list())
    assert service.refresh() == 2
    assert service.open("QVX-NOT-THERE") is None
    assert service.open(serial="QVX-PY-0001") is camera
    sim.add_camera("QVX-PY-0000")
    assert [d.serial for d in service.list()][0] == "QVX-PY-0000"   # listing refreshes first
    with pytest.raises(TypeError):
        service.open(None)


# An application object (its own service, camera and callback) dropped while
# another callback of the same camera runs the collector: the camera cannot
# close on that thread, yet once the object is gone its device opens again,
# and an open that answers None says why.
COLLECTED_ON_A_CAMERA_THREAD = """
import gc, threading, time, weakref
asked, collected = threading.Event(), threading.Event()

def collect(*_):
    if asked.is_set() and not collected.is_set():
        gc.collect()
        collected.set()

class App:
    def __init__(self):
        self.service = quorvix_core.EvCameraService()
        self.cam = self.service.open("QVX-GC-0001")
        self.n = 0
        self.cb = self.on_events
        self.cam.register_event_batch_callback(self.cb)
        if %r == "statistics":
            self.cam.set_statistics_callback(collect)
        else:
            self.cam.register_event_batch_callback(collect)
        assert self.cam.start()

    def on_events(self, events):
        self.n += len(events)

app = App()
sim.stream(device, evt3.pattern(5000, start=1000, step=1).bytes(), loop=True, bytes_per_second=20e6)
while app.n == 0:
    time.sleep(0.01)
alive = weakref.ref(app)
gc.disable()
del app
asked.set()
end = time.monotonic() + 30
while alive() is not None and time.monotonic() < end:
    time.sleep(0.001)
assert alive() is None, "never collected"
again = quorvix_core.EvCameraService().open("QVX-GC-0001")
assert again is not None, "the device is still held"
assert again.start() and again.stop()
again.close()
assert quorvix_core.EvCameraService().open("QVX-GC-0009") is None
print("opened again", flush=True)
"""


@pytest.mark.parametrize("where", ["events", "statistics"])
def test_open_after_an_application_collected_on_a_camera_thread(where):
    from conftest import run_python, script_prelude
    result = run_python(script_prelude("QVX-GC-0001") + COLLECTED_ON_A_CAMERA_THREAD % where, timeout=120)
    assert result.returncode == 0 and "opened again" in result.stdout, result.stderr[-3000:]
    assert "Camera QVX-GC-0009 could not be opened: no such camera is attached" in result.stderr


# An open waits only for a collection that may release a camera of its serial:
# a pass elsewhere that holds none (its finalizer blocks until the opens are
# done) delays no open. Waiting for it would cost each open 5 s, the eight
# opens more than the finalizer waits.
OPEN_BESIDE_AN_UNRELATED_PASS = """
import gc, threading
service = quorvix_core.EvCameraService()
held = service.open("QVX-GC-0002")                 # Python holds a camera: the module watches collections
assert held is not None
inside, opened, released = threading.Event(), threading.Event(), []

class SlowFinalizer:
    def __del__(self):
        inside.set()
        released.append(opened.wait(20))

def collect():
    slow = SlowFinalizer(); slow.cycle = slow; del slow
    gc.collect()

gc.disable()
collector = threading.Thread(target=collect)
collector.start()
assert inside.wait(30)
answers = [service.open("QVX-GC-0098") for _ in range(8)]
opened.set()
collector.join()
assert answers == [None] * 8
assert released == [True], "the opens waited for a pass that held no camera of their serial"
held.close()
print("ok")
"""


def test_open_does_not_wait_for_an_unrelated_collection():
    from conftest import run_python, script_prelude
    result = run_python(script_prelude("QVX-GC-0002") + OPEN_BESIDE_AN_UNRELATED_PASS, timeout=120)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr[-3000:]


# A pass of the collector on another thread, held inside a finalizer that
# waits (up to 4 s, less than the 5 s that an open waits at most) for the
# reopen's register traffic. The reopen of a serial whose camera the
# application closed goes ahead during that pass, also when the pass releases
# an open camera of another serial; only a pass that releases an open camera
# of its serial holds it up (then the device is free once the pass ends).
REOPEN_BESIDE_A_PASS = """
import ctypes, gc, threading, time
sim.lib.qvxsim_access_log_size.argtypes = [ctypes.c_int]
sim.add_camera("QVX-GC-0004")
service = quorvix_core.EvCameraService()
camera = service.open("QVX-GC-0003")
assert camera is not None and camera.start()
camera.close()

class App:
    def __init__(self, serial):
        self.service = quorvix_core.EvCameraService()
        self.camera = self.service.open(serial)
        assert self.camera is not None and self.camera.start()
        self.camera.register_event_batch_callback(self.on_events)

    def on_events(self, events):
        pass

inside, during = threading.Event(), []

class Finalizer:
    def __del__(self):
        before = sim.lib.qvxsim_access_log_size(device)
        inside.set()
        end = time.monotonic() + 4
        while sim.lib.qvxsim_access_log_size(device) == before and time.monotonic() < end:
            time.sleep(0.001)
        during.append(sim.lib.qvxsim_access_log_size(device) != before)

def collect():
    finalizer = Finalizer(); finalizer.cycle = finalizer; del finalizer
    gc.collect()

gc.disable()
if RELEASED is not None:
    App(RELEASED)                                  # garbage: only the pass lets go of it
collector = threading.Thread(target=collect)
collector.start()
assert inside.wait(30)
again = service.open("QVX-GC-0003")
collector.join()
print(during == [GOES_AHEAD], again is not None and again.start(), flush=True)
"""

REOPENS = {
    "nothing of its serial": (None, True),
    "an open camera of another serial": ("QVX-GC-0004", True),
    "an open camera of its serial": ("QVX-GC-0003", False),
}


@pytest.mark.parametrize("released,goes_ahead", REOPENS.values(), ids=list(REOPENS))
def test_a_reopen_waits_only_for_a_pass_that_releases_an_open_camera_of_its_serial(released, goes_ahead):
    from conftest import run_python, script_prelude
    code = script_prelude("QVX-GC-0003") + "RELEASED, GOES_AHEAD = %r, %r\n" % (released, goes_ahead)
    result = run_python(code + REOPEN_BESIDE_A_PASS, timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.split() == ["True", "True"], result.stderr[-3000:]
