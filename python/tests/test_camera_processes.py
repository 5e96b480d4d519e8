"""A camera in the hazards of the process around it: a fork, a wait given up
on with Ctrl-C, and a second thread beside close. Each script runs in its own
interpreter, where a crash or a hang fails the test instead of the run."""

import os

import pytest

from conftest import run_python, script_prelude

INHERITED = "camera opened in the parent process; open it again in this process"

# A parent streams into callbacks and a thread that waits for batches, then
# forks; the child does CHILD and exits through sys.exit, so that the module's
# exit hook runs there. The parent must go on streaming afterwards.
FORKED = """
import gc, os, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)      # forking beside threads
service = quorvix_core.EvCameraService()
camera = service.open("QVX-FORK-1")
got = []
camera.register_event_batch_callback(lambda events: got.append(len(events)))
camera.register_trigger_in_callback(lambda trigger: None)
camera.set_statistics_callback(lambda info: None)
camera.set_batch_events_num(500)
camera.start()
sim.stream(device, evt3.pattern(5000, start=1000, step=1).bytes(), loop=True, bytes_per_second=20e6)
batches, stopping = [], threading.Event()

def take():
    while not stopping.is_set():
        batches.append(len(camera.get_next_batch()))

taker = threading.Thread(target=take)
taker.start()
while len(batches) < 3 or not got:
    time.sleep(0.01)
pid = os.fork()
if pid == 0:
%s
    sys.exit(0)
end = time.monotonic() + 60
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print("child", os.waitstatus_to_exitcode(status), flush=True)
        break
    if time.monotonic() > end:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        print("child hung", flush=True)
        break
    time.sleep(0.02)
before = len(batches)
while len(batches) < before + 3:
    time.sleep(0.01)
stopping.set()
camera.close()
taker.join()
print("parent streamed", camera.get_tools_info() == [], flush=True)
"""

# Every method of an inherited camera and service, with arguments it takes.
REFUSED_IN_CHILD = """
    ARGS = {"register_event_batch_callback": (print,), "register_event_batch_callback_nocopy": (print,),
            "register_trigger_in_callback": (print,), "set_statistics_callback": (print,),
            "unregister_event_batch_callback": (0,), "unregister_trigger_in_callback": (0,),
            "set_batch_events_num": (1,), "set_batch_events_time": (1,), "start_recording": ("x.raw",),
            "get_tool_info": (quorvix_core.TOOL_SYNC,), "get_tool": (quorvix_core.TOOL_SYNC,),
            "get_tool_by_name": ("Sync",), "export_camera_config": ("x.json",),
            "import_camera_config": ("x.json",), "open": ("QVX-FORK-1",)}
    for target, text in ((camera, %r), (service, "camera service made in the parent process")):
        for name in [k for k in vars(type(target)) if not k.startswith("_")]:
            try:
                getattr(target, name)(*ARGS.get(name, ()))
            except RuntimeError as e:
                assert str(e).startswith(text), (name, str(e))
            else:
                raise AssertionError(name + " ran on an inherited object")
""" % INHERITED

CHILDREN = {
    "exits": "    pass",
    "drops and collects": "    del camera, service\n    gc.collect()",
    "calls are refused": REFUSED_IN_CHILD,
}


@pytest.mark.parametrize("child", CHILDREN.values(), ids=list(CHILDREN))
def test_forked_child_forgets_the_parents_camera(child):
    result = run_python(script_prelude("QVX-FORK-1") + FORKED % child, timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.split("\n")[:2] == ["child 0", "parent streamed True"], result.stderr[-3000:]


# Ctrl-C (simulated: no real signal, which some sanitizer runtimes hold back)
# ends a wait for a batch that will not come soon; then Python lets go of the
# camera, and another service must open the same device at once.
INTERRUPTED_THEN_DROPPED = """
import _thread, gc, threading
service = quorvix_core.EvCameraService()
camera = service.open("QVX-INT-1")
camera.set_batch_events_num(10**9)
if %r:                                 # the camera is kept alive only by a cycle through its callback
    class Viewer:
        def __init__(self, camera):
            self.camera = camera
            camera.register_event_batch_callback(self.on_events)

        def on_events(self, events):
            pass

    Viewer(camera)
assert camera.start()
if %r:
    sim.stream(device, evt3.pattern(5000, start=1000, step=1).bytes(), loop=True, bytes_per_second=20e6)
threading.Timer(0.3, _thread.interrupt_main).start()
try:
    camera.get_next_batch()
    raise AssertionError("the wait ended without the interrupt")
except KeyboardInterrupt:
    pass
del %s
gc.collect()
again = quorvix_core.EvCameraService().open("QVX-INT-1")
assert again is not None, "the camera Python let go of still holds the device"
assert again.start() and again.stop()
print("opened again", flush=True)
"""

DROPS = {
    "no data, camera then service": (False, False, "camera, service"),
    "streaming, service then camera": (False, True, "service, camera"),
    "streaming, in a cycle": (True, True, "camera, service"),
}


@pytest.mark.parametrize("cycle,with_data,names", DROPS.values(), ids=list(DROPS))
def test_camera_let_go_after_an_interrupted_wait_is_closed(cycle, with_data, names):
    result = run_python(script_prelude("QVX-INT-1") + INTERRUPTED_THEN_DROPPED % (cycle, with_data, names),
                        timeout=120)
    assert result.returncode == 0 and "opened again" in result.stdout, result.stderr[-3000:]


# One thread looks tools up while another closes the camera and opens it
# again (which initialises it anew), round after round.
LOOK_UPS_BESIDE_CLOSE = """
import threading, time
service = quorvix_core.EvCameraService()
box = [service.open("QVX-LOOK-1")]
done = threading.Event()
looked = [0]

def look_up():
    while not done.is_set():
        camera = box[0]
        camera.get_tools_info()
        camera.get_tool(quorvix_core.TOOL_SYNC)
        camera.get_tool_by_name("Sync")
        camera.is_connected()
        try:
            camera.get_tool_info(quorvix_core.TOOL_BIAS)
        except RuntimeError as e:
            assert str(e) == "Tool not found", e
        looked[0] += 1

threads = [threading.Thread(target=look_up) for _ in range(2)]
for thread in threads:
    thread.start()
for round in range(%d):
    while looked[0] < 20 * (round + 1):           # look-ups run in every round
        time.sleep(0.001)
    box[0].close()
    box[0] = service.open("QVX-LOOK-1")
    assert box[0] is not None
done.set()
for thread in threads:
    thread.join()
print("rounds done", flush=True)
"""


def test_tool_look_ups_beside_close_and_init():
    result = run_python(script_prelude("QVX-LOOK-1") + LOOK_UPS_BESIDE_CLOSE % 15, timeout=300)
    assert result.returncode == 0 and "rounds done" in result.stdout, result.stderr[-3000:]


# Every method of the four classes with behaviour called unbound with None as
# self, its other arguments of the types its signature names.
NONE_AS_SELF = """
import re
VALUES = {"int": 1, "typing.SupportsInt": 1, "typing.SupportsFloat": 1.0, "str": "x", "float": 1.0, "bool": True, "collections.abc.Callable": print,
          "quorvix_core.ToolType": quorvix_core.TOOL_SYNC}
crossed = []
for cls in (quorvix_core.ICamera, quorvix_core.EvCameraService, quorvix_core.CameraTool,
            quorvix_core.EvFileReader):
    for name, member in vars(cls).items():
        if name.startswith("_") or isinstance(member, (staticmethod, property)):
            continue
        types = re.findall(r"[,(] *\\w+: ([\\w.]+)", member.__doc__.splitlines()[0])[1:]
        try:
            getattr(cls, name)(None, *[VALUES[t] for t in types])
        except TypeError:
            crossed.append(cls.__name__ + "." + name)
        else:
            raise AssertionError(cls.__name__ + "." + name + " took None as self")
print(*sorted({name.split(".")[0] for name in crossed}), "refused", flush=True)
"""


def test_none_as_self_is_refused_by_every_method():
    result = run_python(script_prelude("QVX-NONE-1") + NONE_AS_SELF)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.split() == ["CameraTool", "EvCameraService", "EvFileReader", "ICamera", "refused"]


# The usual application object: it holds its camera, whose callback is its
# own bound method, and the service or not. Once the application lets go of
# it, a cycle through the library is collected like any other and the camera
# closed; a camera that a live service still holds streams on into it.
APP_CYCLE = """
import gc, time, weakref
class App:
    def __init__(self, service, keep_service):
        if keep_service:
            self.service = service
        self.cam = service.open("QVX-CYC-1")
        self.n = 0
        self.cam.register_event_batch_callback(self.on_events)
        assert self.cam.start()

    def on_events(self, events):
        self.n += len(events)

service = quorvix_core.EvCameraService()
app = App(service, %r)
sim.stream(device, evt3.pattern(5000, start=1000, step=1).bytes(), loop=True, bytes_per_second=20e6)
while app.n == 0:
    time.sleep(0.01)
alive = weakref.ref(app)
del app
if %r:
    del service
# A call in progress holds its object until it returns: collected at a later pass.
end = time.monotonic() + 2
while gc.collect() >= 0 and alive() is not None and time.monotonic() < end:
    time.sleep(0.01)
if alive() is not None:
    counted = alive().n
    while alive().n == counted:          # its camera streams on into it
        time.sleep(0.01)
    print("kept by the service", flush=True)
else:
    again = quorvix_core.EvCameraService().open("QVX-CYC-1")
    assert again is not None, "the collected camera still holds the device"
    print("collected and closed", flush=True)
"""

APPS = {
    "service in the object": (True, True, "collected and closed"),
    "service outside, let go of": (False, True, "collected and closed"),
    "service in the object and kept outside": (True, False, "kept by the service"),
    "service outside, kept": (False, False, "kept by the service"),
}


@pytest.mark.parametrize("keep_service,drop_service,outcome", APPS.values(), ids=list(APPS))
def test_application_cycle_through_the_service(keep_service, drop_service, outcome):
    result = run_python(script_prelude("QVX-CYC-1") + APP_CYCLE % (keep_service, drop_service), timeout=120)
    assert result.returncode == 0 and outcome in result.stdout, result.stderr[-3000:]


# The camera's register accesses, as the simulator counts them.
ACCESSES = """
sim.lib.qvxsim_access_log_size.argtypes = [ctypes.c_int]
def accesses():
    return sim.lib.qvxsim_access_log_size(device)
"""


# A tool taken before a fork refuses every call in the child, before it
# reaches the device (the parent's), also while a parent thread is inside a
# register access at the fork (whose lock the child inherits taken).
INHERITED_TOOL = """
import ctypes, os, sys, threading, warnings
warnings.simplefilter("ignore", DeprecationWarning)      # forking beside threads
""" + ACCESSES + """
service = quorvix_core.EvCameraService()
camera = service.open("QVX-TOOL-1")
tool = camera.get_tool(quorvix_core.TOOL_BIAS)
ARGS = {"get_tool_info": (), "get_all_param_info": (), "set_param_int": ("bias_diff", 5),
        "set_param_float": ("bias_diff", 1.0), "set_param_bool": ("bias_diff", True),
        "set_param_string": ("bias_diff", "x")}
busy, config, done = %r, %r, threading.Event()

def read_on():                       # register reads without the interpreter lock, as at any fork
    while not done.is_set():
        camera.export_camera_config(config)

reader = threading.Thread(target=read_on)
if busy:
    reader.start()
for fork in range(%d):
    before = accesses()
    pid = os.fork()
    if pid == 0:
        for name in [k for k in vars(quorvix_core.CameraTool) if not k.startswith("_")]:
            try:
                getattr(tool, name)(*ARGS.get(name, ("bias_diff",)))
            except RuntimeError as e:
                assert str(e) == %r, (name, str(e))
            else:
                print(name, "ran in the child", flush=True)
                os._exit(1)
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
    assert busy or accesses() == before, "the child reached the device"
done.set()
if busy:
    reader.join()
assert tool.set_param_int("bias_diff", 5) and tool.get_param_int("bias_diff") == 5
print("tool refused in every child", flush=True)
"""

# A sanitizer's runtime can hang a child forked while another thread is
# inside it: its own locks (the thread sanitizer's, the address sanitizer's
# allocator) are copied taken.
TOOL_FORKS = {"quiet parent": (False, 3),
              "parent in register access": pytest.param(True, 40, marks=pytest.mark.skipif(
                  os.environ.get("QUORVIX_SANITIZE") in ("thread", "address"),
                  reason="forks beside a thread in the sanitizer's runtime"))}


@pytest.mark.parametrize("busy,forks", TOOL_FORKS.values(), ids=list(TOOL_FORKS))
def test_inherited_tool_refuses_in_the_child(busy, forks, tmp_path):
    script = INHERITED_TOOL % (busy, str(tmp_path / "config.json"), forks, INHERITED)
    result = run_python(script_prelude("QVX-TOOL-1") + script, timeout=300)
    assert result.returncode == 0 and "tool refused in every child" in result.stdout, \
        result.stdout[-1000:] + result.stderr[-3000:]


# A fork from inside an event callback: the child's only thread is the
# camera's, which goes on with the parent's stream; it must never call a
# callable registered in the parent. The child, which has nothing left to
# run, is ended by the parent after a while.
FORK_IN_CALLBACK = """
import os, signal, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)      # forking beside threads
parent, forked = os.getpid(), []

def on_events(events):
    if os.getpid() != parent:
        os._exit(3)                                   # an inherited callable ran in the child
    if not forked:
        forked.append(os.fork())

camera = quorvix_core.EvCameraService().open("QVX-CBF-1")
camera.register_event_batch_callback(on_events)
camera.register_trigger_in_callback(lambda trigger: on_events(None))
assert camera.start()
sim.stream(device, evt3.pattern(5000, start=1000, step=1).bytes(), loop=True, bytes_per_second=20e6)
while not forked:
    time.sleep(0.01)
end = time.monotonic() + 3                            # the child's thread calls at once, if at all
done, status = 0, 0
while time.monotonic() < end and not done:
    done, status = os.waitpid(forked[0], os.WNOHANG)
    time.sleep(0.02)
if not done:
    os.kill(forked[0], signal.SIGKILL)
    _, status = os.waitpid(forked[0], 0)
assert os.waitstatus_to_exitcode(status) == -signal.SIGKILL, "the child called an inherited callable"
camera.close()
print("child ended without calling", flush=True)
"""


def test_fork_inside_a_callback_calls_nothing_inherited():
    result = run_python(script_prelude("QVX-CBF-1") + FORK_IN_CALLBACK, timeout=120)
    assert result.returncode == 0 and "child ended without calling" in result.stdout, result.stderr[-3000:]


# A loop written to get_next_batch's `ndarray | None` ends once another thread
# closed the camera: the woken call gives its empty array, later ones None.
LOOP_AFTER_CLOSE = """
import threading, time
camera = quorvix_core.EvCameraService().open("QVX-LOOP-1")
camera.set_batch_events_num(1000)
assert camera.start()
sim.stream(device, evt3.pattern(5000, start=1000, step=1).bytes(), loop=True, bytes_per_second=20e6)
sizes = []

def loop():
    while (batch := camera.get_next_batch()) is not None:
        sizes.append(len(batch))
        assert len(sizes) < 10**6, "the loop spins"

taker = threading.Thread(target=loop)
taker.start()
while len(sizes) < 3:
    time.sleep(0.01)
camera.close()
taker.join(60)
assert not taker.is_alive(), "the loop did not end"
assert 0 not in sizes[:-1], sizes[-5:]
assert camera.get_next_batch() is None and camera.get_next_batch() is None
print("loop ended", flush=True)
"""


def test_batch_loop_ends_after_close_from_another_thread():
    result = run_python(script_prelude("QVX-LOOP-1") + LOOP_AFTER_CLOSE, timeout=120)
    assert result.returncode == 0 and "loop ended" in result.stdout, result.stderr[-3000:]



# Look-ups that never block in the library answer while another thread's open
# of the same serial runs the camera's init: before the init's last register
# access, as the simulator counts them.
LOOK_UPS_BESIDE_INIT = """
import ctypes, threading
""" + ACCESSES + """
service = quorvix_core.EvCameraService()
camera = service.open("QVX-INIT-1")
assert camera.start() and camera.stop()              # the next open brings the sensor up again
before = accesses()
opener = threading.Thread(target=service.open, args=("QVX-INIT-1",))
opener.start()
while accesses() == before:
    pass
assert camera.is_connected()
camera.get_tools_info()
camera.get_tool(quorvix_core.TOOL_BIAS)
answered = accesses()
opener.join()
assert answered < accesses(), (answered, accesses())
print("answered during init", flush=True)
"""


def test_look_ups_answer_during_another_threads_init():
    result = run_python(script_prelude("QVX-INIT-1") + LOOK_UPS_BESIDE_INIT, timeout=120)
    assert result.returncode == 0 and "answered during init" in result.stdout, result.stderr[-3000:]