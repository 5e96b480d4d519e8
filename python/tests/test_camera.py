"""ICamera end to end over the simulated camera: callbacks, batches,
statistics, recording, tools, configuration, and the hazards of library
threads calling Python."""

import os
import pathlib
import signal
import threading
import time
import weakref

import numpy as np
import pytest

import evt3
from conftest import FINALISATION_WAKER, exit_statuses, run_python, sanitizer_report, script_prelude

SERIAL = "QVX-PY-0001"
NO_ID = 4294967295

METHODS = [
    ("is_connected", [], "Check if the camera is physically connected"),
    ("get_description", [], "Get camera description"),
    ("register_event_batch_callback", ["callback"],
     "Register event batch callback (copy). The events array is an owning copy and may be safely stored or used "
     "outside the callback. Returns callback id."),
    ("register_event_batch_callback_nocopy", ["callback"],
     "Register event batch callback (no-copy). The events array is a read-only zero-copy view into the SDK buffer. "
     "It is only valid inside the callback; storing it and accessing it afterwards is undefined behaviour and may "
     "crash the process. Returns the same callback id as the copy variant."),
    ("unregister_event_batch_callback", ["callback_id"], "Unregister event batch callback by id"),
    ("register_trigger_in_callback", ["callback"], "Register trigger-in callback, returns callback id"),
    ("unregister_trigger_in_callback", ["callback_id"], "Unregister trigger-in callback by id"),
    ("set_statistics_callback", ["callback"], "Set statistics callback"),
    ("get_next_batch", [], "Get next event batch as structured numpy array with fields: x, y, polarity, timestamp. "
     "None once no batch can come: before the first start, after stop, once the batches queued before it are taken "
     "(until the next start), after the stream ended, and on a camera closed before the call (a call waiting when "
     "another thread closes the camera returns an empty array)"),
    ("set_batch_events_num", ["n"], "Set the number of events per batch"),
    ("set_batch_events_time", ["n"], "Set the time interval (us) for event batching"),
    ("start", [], "Start the camera (returns true on success)"),
    ("stop", [], "Stop the camera (returns true on success)"),
    ("close", [], "Close the camera and release all resources"),
    ("start_recording", ["file_path"], "Start recording events to file"),
    ("stop_recording", [], "Stop recording events"),
    ("get_width", [], "Get sensor width in pixels"),
    ("get_height", [], "Get sensor height in pixels"),
    ("get_tools_info", [], "Get info of all available tools"),
    ("get_tool_info", ["type"], "Get tool info by ToolType"),
    ("get_tool", ["type"], "Get camera tool by ToolType"),
    ("get_tool_by_name", ["tool_name"], "Get camera tool by name"),
    ("export_camera_config", ["json_file_path"], "Export camera config to JSON file"),
    ("import_camera_config", ["json_file_path"], "Import camera config from JSON file"),
]


def as_tuples(array):
    return list(zip(array["x"].tolist(), array["y"].tolist(), array["polarity"].tolist(),
                    array["timestamp"].tolist()))


def wait_for(condition, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.01)
    return condition()


@pytest.fixture
def streaming(camera_bus):
    """The shared camera, initialised and started; stopped afterwards."""
    service, camera, device = camera_bus
    if service.open(SERIAL) is not camera:
        pytest.fail("open of an initialised camera must return the same object")
    try:
        assert camera.start()
    except RuntimeError:                      # stopped earlier: initialise again
        assert service.open(SERIAL) is camera
        assert camera.start()
    yield camera, device
    camera.stop()
    service.open(SERIAL)


def test_methods_names_keywords_and_docstrings(qc):
    declared = [k for k in vars(qc.ICamera) if not k.startswith("_")]
    assert declared == [name for name, _, _ in METHODS]
    for name, keywords, doc in METHODS:
        signature, _, docstring = getattr(qc.ICamera, name).__doc__.partition("\n\n")
        assert docstring.strip() == doc, name
        for keyword in keywords:
            assert keyword + ":" in signature, (name, keyword)
    assert "-> quorvix_core.CameraTool" in qc.ICamera.get_tool.__doc__
    assert "-> numpy.ndarray" in qc.ICamera.get_next_batch.__doc__
    assert "callback: collections.abc.Callable" in qc.ICamera.set_statistics_callback.__doc__
    with pytest.raises(TypeError):
        qc.ICamera()


def test_description_size_and_tools(qc, camera_bus):
    _, camera, _ = camera_bus
    assert camera.get_description().serial == SERIAL
    assert camera.is_connected()
    assert (camera.get_width(), camera.get_height()) == (1280, 720)
    infos = camera.get_tools_info()
    types = [int(i.tool_type) for i in infos]
    assert types == sorted(set(types)) and len(types) >= 3
    sync = camera.get_tool(qc.TOOL_SYNC)
    assert camera.get_tool(type=qc.ToolType.TOOL_SYNC) is sync
    assert camera.get_tool_by_name("Sync") is sync
    assert camera.get_tool_by_name("sync") is None
    assert camera.get_tool_info(qc.TOOL_SYNC).tool_name == "Sync"
    with pytest.raises(TypeError):
        camera.get_tool(6)


@pytest.mark.parametrize("call", [
    lambda c: c.set_statistics_callback("not callable"),         # None removes it
    lambda c: c.register_event_batch_callback(None),
    lambda c: c.register_trigger_in_callback("not callable"),
    lambda c: c.unregister_event_batch_callback(-1),
    lambda c: c.unregister_trigger_in_callback(2**32),
    lambda c: c.set_batch_events_num(-1),
    lambda c: c.set_batch_events_num(2**64),          # the count is unsigned 64-bit: both ends alike
    lambda c: c.set_batch_events_time(-1),
    lambda c: c.set_batch_events_time(2**64),
    lambda c: c.start_recording(3),
])
def test_refused_arguments(camera_bus, call):
    with pytest.raises(TypeError):
        call(camera_bus[1])


def test_batching_off_answers_at_once(camera_bus):
    batch = camera_bus[1].get_next_batch()
    assert batch.shape == (0,) and batch.dtype.names == ("x", "y", "polarity", "timestamp")


def test_no_batch_before_the_first_start(qc, sim):
    device = sim.add_camera("QVX-PY-UNSTARTED")
    service = qc.EvCameraService()
    camera = service.open("QVX-PY-UNSTARTED")
    try:
        camera.set_batch_events_num(100)
        get_descriptor = 6                     # the next device request fails, once
        assert sim.lib.qvxsim_inject_control_fault(device, 0, -9, get_descriptor, 0, 1) == 0
        try:
            assert [camera.get_next_batch() for _ in range(3)] == [None] * 3
            assert camera.is_connected() is False      # the failure was still waiting: no request was made
        finally:
            sim.lib.qvxsim_clear_faults(device)
        assert camera.start()
        sim.push(device, evt3.pattern(300, start=1000, step=1).bytes())
        assert len(camera.get_next_batch()) == 100
    finally:
        camera.close()


def test_callbacks_see_the_stream(sim, streaming, unraisable):
    camera, device = streaming
    stream = evt3.pattern(3000, start=5000, step=3, triggers_every=500)
    copies, view_checks, viewed, triggers = [], [], [], []

    def on_view(view):
        view_checks.append((view.flags.writeable, len(view)))
        viewed.append(view.copy())               # its values, read while the view is valid
        with pytest.raises(ValueError):
            view["x"][0] = 1
        with pytest.raises(ValueError):
            view.flags.writeable = True

    ids = [camera.register_event_batch_callback(copies.append),
           camera.register_event_batch_callback_nocopy(on_view),
           camera.register_trigger_in_callback(triggers.append)]
    sim.push(device, stream.bytes())
    assert wait_for(lambda: sum(map(len, copies)) >= 3000)
    got = np.concatenate(copies)
    assert as_tuples(got) == stream.events
    assert all(c.flags.writeable and c.flags.owndata for c in copies)
    assert wait_for(lambda: len(triggers) >= len(stream.triggers))
    assert [(t.id, t.polarity, t.timestamp) for t in triggers] == stream.triggers
    assert sum(n for _, n in view_checks) == 3000 and not any(w for w, _ in view_checks)
    assert as_tuples(np.concatenate(viewed)) == stream.events
    assert camera.unregister_event_batch_callback(ids[0]) and camera.unregister_event_batch_callback(ids[1])
    assert camera.unregister_trigger_in_callback(callback_id=ids[2])
    assert not unraisable


@pytest.mark.parametrize("count,size", [(1000, 1000), (0, 1)], ids=["1000", "0 counts as 1"])
def test_batches_by_count(sim, streaming, count, size):
    camera, device = streaming
    camera.set_batch_events_num(count)
    stream = evt3.pattern(5000, start=100000, step=2)
    generator = sim.stream(device, stream.bytes(), loop=True, bytes_per_second=20e6)
    try:
        # What an earlier streaming period queued in its own mode comes first.
        assert any(len(camera.get_next_batch()) == size for _ in range(10000))
        batches = [camera.get_next_batch() for _ in range(3)]
    finally:
        sim.stop_stream(generator)
    assert [b.shape for b in batches] == [(size,)] * 3
    assert batches[0].dtype.itemsize == 16 and batches[0].flags.owndata


def test_batches_ask_nothing_of_the_device(sim, streaming):
    camera, device = streaming
    camera.set_batch_events_num(100)
    sim.push(device, evt3.pattern(1000, start=150000, step=2).bytes())
    assert len(camera.get_next_batch()) > 0
    # The next device request fails, once: taking batches makes none (it would
    # hold every Python thread for the wire time), so is_connected meets it.
    get_descriptor = 6
    assert sim.lib.qvxsim_inject_control_fault(device, 0, -9, get_descriptor, 0, 1) == 0
    try:
        assert all(len(camera.get_next_batch()) > 0 for _ in range(5))
        assert camera.is_connected() is False
        assert camera.is_connected() is True
    finally:
        sim.lib.qvxsim_clear_faults(device)


def test_lock_released_while_waiting_for_a_batch(streaming):
    camera, _ = streaming
    camera.set_batch_events_time(10000)
    ticks = []
    waiter = threading.Thread(target=lambda: ticks.append(camera.get_next_batch()))
    waiter.start()
    time.sleep(0.2)
    counted = 0
    while waiter.is_alive() and counted < 50:
        counted += 1
        time.sleep(0.001)
    assert counted == 50                 # this thread ran while the other one waited
    camera.stop()                        # wakes the waiter
    waiter.join(10)
    assert not waiter.is_alive() and ticks == [None]


def taken_until_none(camera, bound=100000):
    """The sizes of the batches that get_next_batch answers before its first None."""
    sizes = []
    for _ in range(bound):
        batch = camera.get_next_batch()
        if batch is None:
            return sizes
        sizes.append(len(batch))
    pytest.fail("get_next_batch never answered None; its last answers: %r" % sizes[-5:])


def gapped_stream():
    """2000 events, a gap of 17 ms, 3000 events, and a marker event pushed last."""
    s = evt3.Evt3()
    for t in list(range(1000, 3000)) + list(range(20000, 23000)):
        s.time(t).event(t % 1280, t % 720, t & 1)
    body = s.bytes()
    s.time(23000).event(1, 2, 1)
    return body, s.bytes()[len(body):], len(s.events)


# What the batches of the stream are, up to its last event, which completes the
# batch before it: by count, whole batches; by spans of 1 ms, one empty batch
# stands for the gap.
STOPPED_STREAMS = [
    ("count", 1000, [1000, 1000, 1000, 1000, 1000]),
    ("time", 1000, [1000, 1000, 0, 1000, 1000, 1000]),
]


def test_batches_after_stop_are_taken_then_none(qc, sim):
    device = sim.add_camera("QVX-PY-STOP")
    service = qc.EvCameraService()
    camera = service.open("QVX-PY-STOP")
    counted = []
    try:
        for mode, n, expected in STOPPED_STREAMS:
            assert service.open("QVX-PY-STOP") is camera      # a new start needs init after a stop
            (camera.set_batch_events_num if mode == "count" else camera.set_batch_events_time)(n)
            counted.clear()
            camera.register_event_batch_callback(lambda events: counted.append(len(events)))
            assert camera.start()
            body, marker, total = gapped_stream()
            sim.push(device, body)
            assert wait_for(lambda: sum(counted) == total - 1)
            sim.push(device, marker)             # decoded after every event before it has been batched
            assert wait_for(lambda: sum(counted) == total)
            assert camera.stop()
            assert taken_until_none(camera) == expected, mode
            assert camera.get_next_batch() is None
    finally:
        camera.close()


def test_a_batch_loop_ends_at_stop_and_a_new_start_streams_again(qc, sim):
    device = sim.add_camera("QVX-PY-LOOP")
    service = qc.EvCameraService()
    camera = service.open("QVX-PY-LOOP")
    camera.set_batch_events_num(1000)

    def loop(sizes):
        while (batch := camera.get_next_batch()) is not None:
            sizes.append(len(batch))
            assert len(sizes) < 10**6, "the loop spins"

    try:
        for period in range(2):
            if period:
                assert service.open("QVX-PY-LOOP") is camera
            assert camera.start()
            generator = sim.stream(device, evt3.pattern(5000, start=1000, step=1).bytes(), loop=True,
                                   bytes_per_second=20e6)
            sizes = []
            taker = threading.Thread(target=loop, args=(sizes,))
            taker.start()
            assert wait_for(lambda: len(sizes) >= 3)
            camera.stop()
            sim.stop_stream(generator)
            taker.join(30)
            assert not taker.is_alive(), "the loop did not end at stop"
            assert set(sizes) == {1000}, sizes[-5:]
            assert camera.get_next_batch() is None
    finally:
        camera.close()


def raise_timeout(signum, frame):
    raise TimeoutError


@pytest.mark.parametrize("handler,raised", [(raise_timeout, TimeoutError),
                                            (signal.default_int_handler, KeyboardInterrupt)])
def test_a_wait_that_a_signal_ended_leaves_the_next_stream_whole(qc, sim, handler, raised):
    serial = "QVX-PY-SIGNAL-" + raised.__name__
    device = sim.add_camera(serial)
    service = qc.EvCameraService()
    camera = service.open(serial)
    camera.set_batch_events_num(1000)
    previous = signal.signal(signal.SIGALRM, handler)
    try:
        assert camera.start()
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(raised):
            camera.get_next_batch()               # nothing streams: only the signal ends it
        # The wait goes on without its caller: the stop ends it, finding nothing queued.
        assert camera.stop()
        assert service.open(serial) is camera
        assert camera.start()
        sim.push(device, evt3.pattern(3000, start=1000, step=1).bytes())
        batch = camera.get_next_batch()
        assert batch is not None and len(batch) == 1000
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        camera.close()


def test_raising_callback_is_reported_each_time(sim, streaming, unraisable):
    camera, device = streaming
    calls = []

    def bad(events):
        calls.append(len(events))
        raise KeyError("batch %d" % len(calls))

    camera.register_event_batch_callback(bad)
    sim.push(device, evt3.pattern(2000, start=300000, step=4).bytes())
    assert wait_for(lambda: sum(calls) >= 2000)
    assert len(calls) > 1
    assert wait_for(lambda: len(unraisable) == len(calls))
    assert [str(v) for _, v, _ in unraisable] == ["'batch %d'" % (i + 1) for i in range(len(calls))]


def test_registration_while_a_callback_runs(sim, streaming):
    camera, device = streaming
    inside = threading.Event()
    release = threading.Event()

    def slow(events):
        inside.set()
        release.wait(5)

    first = camera.register_event_batch_callback(slow)
    sim.push(device, evt3.pattern(100, start=400000).bytes())
    assert inside.wait(10)
    timer = threading.Timer(0.3, release.set)
    timer.start()
    second = camera.register_event_batch_callback(lambda e: None)   # waits for the registry, not the lock
    assert second != first
    assert camera.unregister_event_batch_callback(first) and camera.unregister_event_batch_callback(second)
    timer.join()


def test_callbacks_cannot_drive_their_own_camera(sim, streaming, unraisable):
    camera, device = streaming
    errors = []

    def callback(events):
        for call in (camera.stop, camera.close, camera.get_next_batch, lambda: camera.set_statistics_callback(print)):
            try:
                call()
                errors.append("ran")
            except RuntimeError as e:
                errors.append(str(e))

    cid = camera.register_event_batch_callback(callback)
    sim.push(device, evt3.pattern(10, start=500000).bytes())
    assert wait_for(lambda: len(errors) >= 4)
    camera.unregister_event_batch_callback(cid)
    assert errors[:4] == ["ICamera.%s cannot be called from a callback of the same camera" % m
                          for m in ("stop", "close", "get_next_batch", "set_statistics_callback")]


def test_statistics_and_reference_counts(sim, streaming):
    camera, device = streaming
    reports = []

    class Report:
        def __call__(self, info):
            reports.append((info.bandwidth_byte, info.events_count))

    first = Report()
    ref = weakref.ref(first)
    camera.set_statistics_callback(first)
    del first
    assert ref() is not None             # the camera holds it
    sim.push(device, evt3.pattern(1000, start=600000).bytes())
    assert wait_for(lambda: any(e for _, e in reports), timeout=5)
    camera.set_statistics_callback(lambda info: None)
    assert wait_for(lambda: ref() is None, timeout=5)     # replaced: released
    second = Report()
    ref = weakref.ref(second)
    camera.set_statistics_callback(second)
    del second
    camera.set_statistics_callback(None)                  # removed, as by an empty function in C++
    assert ref() is None
    decoded, reported = [], len(reports)
    cid = camera.register_event_batch_callback(lambda events: decoded.append(len(events)))
    sim.push(device, evt3.pattern(1000, start=700000).bytes())
    assert wait_for(lambda: sum(decoded) >= 1000, timeout=5)
    assert camera.unregister_event_batch_callback(cid)
    assert camera.stop() and len(reports) == reported     # no last report: nobody to take it

    class Batch:
        def __call__(self, events):
            pass

    batch = Batch()
    ref = weakref.ref(batch)
    cid = camera.register_event_batch_callback(batch)
    del batch
    assert ref() is not None
    assert camera.unregister_event_batch_callback(cid)
    assert ref() is None


def test_recording_reads_back(qc, sim, streaming, tmp_path):
    camera, device = streaming
    path = tmp_path / "camera.raw"                 # paths in any form that open() takes
    got = []
    camera.register_event_batch_callback(got.append)
    assert camera.start_recording(file_path=path)
    stream = evt3.pattern(4000, start=700000, step=5)
    sim.push(device, stream.bytes())
    assert wait_for(lambda: sum(map(len, got)) >= 4000)
    time.sleep(0.2)
    assert camera.stop_recording()
    reader = qc.EvFileReader.create_file_reader(path)
    assert reader.open()
    recorded = as_tuples(reader.read_events(10**6))
    assert recorded[-4000:] == stream.events
    assert reader.get_file_metadata().serial_number == SERIAL


@pytest.mark.parametrize("form", [str, pathlib.Path, os.fsencode], ids=["str", "pathlib.Path", "bytes"])
def test_configuration_round_trip(qc, camera_bus, tmp_path, form):
    _, camera, _ = camera_bus
    path = form(os.path.join(str(tmp_path), os.fsdecode(b"config-\xff.json")))
    sync = camera.get_tool(qc.TOOL_SYNC)
    assert sync.set_param_string("mode", "MASTER")
    assert camera.export_camera_config(json_file_path=path)
    assert sync.set_param_string("mode", "STANDALONE")
    assert camera.import_camera_config(path)
    assert sync.get_param_string("mode") == "MASTER"
    assert sync.set_param_string("mode", "STANDALONE")
    bad = tmp_path / "bad.json"
    bad.write_text("{ not json")
    with pytest.raises(RuntimeError):
        camera.import_camera_config(str(bad))


@pytest.mark.parametrize("method,suffix", [("start_recording", ".raw"), ("export_camera_config", ".json"),
                                           ("import_camera_config", ".json")])
def test_a_path_with_an_embedded_nul_is_refused(camera_bus, tmp_path, method, suffix):
    _, camera, _ = camera_bus
    victim = tmp_path / "victim.txt"
    victim.write_text("{}")                     # also a configuration that an import would take
    with pytest.raises(ValueError, match="embedded null byte"):
        getattr(camera, method)(str(victim) + "\0" + suffix)
    assert victim.read_text() == "{}"


def test_start_after_stop_needs_init(camera_bus):
    service, camera, _ = camera_bus
    service.open(SERIAL)
    assert camera.start() and camera.stop()
    with pytest.raises(RuntimeError, match="Camera is not inited"):
        camera.start()
    assert service.open(SERIAL) is camera


def test_a_start_the_device_refuses_answers_false_and_one_after_init_streams(camera_bus, sim):
    service, camera, device = camera_bus
    assert service.open(SERIAL) is camera
    libusb_error_io = -1
    assert sim.lib.qvxsim_data_fail_submissions(device, sim.DATA_ENDPOINT, libusb_error_io, 0, 1) == 0
    assert camera.start() is False
    with pytest.raises(RuntimeError, match="Camera is not inited"):
        camera.start()
    assert service.open(SERIAL) is camera   # the init after it
    assert camera.start() is True
    assert camera.stop()
    assert service.open(SERIAL) is camera


def test_closed_camera(qc, camera_bus):
    service, camera, _ = camera_bus
    sync = camera.get_tool(qc.TOOL_SYNC)
    waiter_result = []
    camera.set_batch_events_num(10**6)
    assert camera.start()
    waiter = threading.Thread(target=lambda: waiter_result.append(camera.get_next_batch()))
    waiter.start()
    time.sleep(0.2)
    assert camera.close() is None
    waiter.join(10)
    assert waiter_result and waiter_result[0].dtype.itemsize == 16     # woken, not left waiting
    assert camera.close() is None
    assert camera.get_tools_info() == []
    assert camera.get_tool(qc.TOOL_BIAS) is None
    with pytest.raises(RuntimeError, match="Tool not found"):
        camera.get_tool_info(qc.TOOL_BIAS)
    assert camera.register_trigger_in_callback(lambda e: None) == NO_ID
    assert camera.unregister_trigger_in_callback(0) is False
    with pytest.raises(RuntimeError, match="Camera is not inited"):
        camera.start_recording("x.raw")
    assert sync.get_tool_info().tool_name == "Sync"     # a tool held by Python outlives the close
    again = service.open(SERIAL)
    assert again is not None and again is not camera


def test_a_camera_in_a_cycle_through_its_callbacks_is_collected(qc, sim, camera_bus):
    import gc
    serial = "QVX-PY-0002"
    calls = [0]

    class Viewer:
        def __init__(self, service):
            self.camera = service.open(serial)
            self.camera.register_event_batch_callback(self.on_events)
            self.camera.register_trigger_in_callback(self.on_events)
            self.camera.set_statistics_callback(self.on_events)

        def on_events(self, events):
            calls[0] += 1

    service = qc.EvCameraService()
    viewer = Viewer(service)
    assert viewer.camera.start()
    generator = sim.stream(camera_bus[2] + 1,        # the second camera the fixture plugged in
                           evt3.pattern(2000, start=1000, step=1).bytes(), loop=True, bytes_per_second=5e6)
    try:
        assert wait_for(lambda: calls[0] > 0)
        ref = weakref.ref(viewer)
        del viewer
        gc.collect()
        assert ref() is not None             # the service still holds the camera: its callables are live
        before = calls[0]
        assert wait_for(lambda: calls[0] > before)
        del service
        # A call in progress holds its object until it returns: collected at a later pass.
        assert wait_for(lambda: gc.collect() >= 0 and ref() is None)
        stopped = calls[0]
        time.sleep(0.3)
        assert calls[0] == stopped           # closed as on a last release
        again = qc.EvCameraService().open(serial)
        assert again is not None and again.start() and again.stop()
    finally:
        sim.stop_stream(generator)


# Without numpy, every use of an event array fails with one type: the
# callbacks' reports as the calls'.
WITHOUT_NUMPY = """
reports = []
sys.unraisablehook = lambda info: reports.append("%s: %s" % (info.exc_type.__name__, info.exc_value))
camera = quorvix_core.EvCameraService().open("QVX-NONP-1")
camera.register_event_batch_callback(lambda events: None)
camera.register_event_batch_callback_nocopy(lambda events: None)
camera.set_batch_events_num(10)
assert camera.start()
sim.push(device, evt3.pattern(100, start=1000).bytes())
try:
    camera.get_next_batch()
    reports.append("get_next_batch returned")
except Exception as e:
    reports.append("%s: %s" % (type(e).__name__, e))
for _ in range(1000):
    if len(reports) >= 3:
        break
    time.sleep(0.01)
camera.close()
print(len(reports) >= 3, sorted(set(r.partition(" when ")[0] for r in reports)))
"""


def test_event_arrays_without_numpy_raise_import_error_everywhere():
    code = "import sys, time\nsys.modules['numpy'] = None\n" + script_prelude("QVX-NONP-1") + WITHOUT_NUMPY
    result = run_python(code, timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.splitlines()[-1] == "True " + str(["ImportError: numpy could not be loaded"])


# Scripts run in their own interpreter: each must end, with exit code 0.
SCRIPT_HEAD = """
import os, time, threading, gc
service = quorvix_core.EvCameraService()
camera = service.open("QVX-SUB-1")
got = []
camera.register_event_batch_callback(lambda e: (got.append(len(e)), time.sleep(0.001)))
camera.set_statistics_callback(lambda info: time.sleep(0.01))
camera.start()
sim.stream(device, evt3.pattern(20000, start=1000, step=1).bytes(), loop=True, bytes_per_second=50e6)
while not got:
    time.sleep(0.01)
"""

SCRIPTS = {
    "exit while streaming": "",
    "exit while streaming, camera in a global": "keep = camera\n",
    "sys.exit from another thread": "threading.Thread(target=lambda: sys.exit(0)).start()\ntime.sleep(0.2)\n",
    "drop the last reference": "del service\ngc.collect()\ndel camera\ngc.collect()\nprint('dropped')\n",
    "list after an unplug": "sim.unplug(device)\nprint(len(service.list()))\nprint(len(service.list_cameras()))\n",
}


@pytest.mark.parametrize("tail", SCRIPTS.values(), ids=list(SCRIPTS))
def test_no_hang_and_no_crash(tail):
    result = run_python(script_prelude("QVX-SUB-1") + SCRIPT_HEAD + tail, timeout=90)
    assert result.returncode == 0, result.stderr[-3000:]


# Ctrl-C while the main thread waits for a batch: the script prints the time at
# which KeyboardInterrupt reached it; the batch that was being waited for is
# taken by the next call.
INTERRUPTED_WAIT = """
import time
import numpy  # the first batch imports it: a slow host must not take the signal inside that import
camera = quorvix_core.EvCameraService().open("QVX-SIG-1")
camera.set_batch_events_num(%d)
camera.start()
if %r:
    sim.stream(device, evt3.pattern(5000, start=1000, step=1).bytes(), loop=True, bytes_per_second=20e6)
for round in range(3):
    print("waiting", flush=True)
    try:
        camera.get_next_batch()
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted %%.6f" %% time.monotonic(), flush=True)
if not %r:
    camera.set_batch_events_num(1000)
    stream = evt3.pattern(1500, start=50000, step=2)     # a batch is complete once the next event comes
    sim.push(device, stream.bytes())
    batch = camera.get_next_batch()
    print("kept", len(batch), int(batch["timestamp"][0]) == stream.events[0][3], flush=True)
"""


# Under the thread sanitizer a SIGINT sent while every thread sleeps can stay
# queued in its runtime: with only the main thread taking SIGINT, Python's
# handler had still not run 8 s later on a loaded machine, where plain and
# address-sanitizer builds end each wait within a second.
@pytest.mark.skipif(os.environ.get("QUORVIX_SANITIZE") == "thread",
                    reason="the thread sanitizer's runtime can hold back a signal sent to a process that sleeps")
@pytest.mark.parametrize("with_data", [False, True], ids=["no data", "batch of 10**9 events"])
def test_ctrl_c_ends_a_wait_for_a_batch(with_data, tmp_path):
    import signal
    import subprocess
    import sys
    code = script_prelude("QVX-SIG-1") + INTERRUPTED_WAIT % (10**9 if with_data else 1000, with_data, with_data)
    errors = open(tmp_path / "stderr", "w+")
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=errors, text=True,
                             env=os.environ.copy())
    watchdog = threading.Timer(30, child.kill)            # a child deaf to the signal fails, not hangs
    watchdog.start()
    try:
        for _ in range(3):
            assert child.stdout.readline().strip() == "waiting"
            time.sleep(0.3)                                     # inside the wait
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            word, _, at = child.stdout.readline().partition(" ")
            assert word == "interrupted", (tmp_path / "stderr").read_text()[-3000:]
            assert float(at) - sent < 1.5                       # aimed at 100 ms; the machine is shared
        if not with_data:
            assert child.stdout.readline().split() == ["kept", "1000", "True"]
        assert child.wait(60) == 0, (tmp_path / "stderr").read_text()[-3000:]
        assert sanitizer_report((tmp_path / "stderr").read_text()) is None, (tmp_path / "stderr").read_text()[-3000:]
    finally:
        watchdog.cancel()
        child.kill()
        child.wait()
        errors.close()


# A daemon thread inside get_next_batch as the interpreter exits, waiting for
# data that never comes, or taking batches of a stream as fast as they come.
DAEMON_WAITER = """
import threading, time
service = quorvix_core.EvCameraService()
camera = service.open("QVX-EXIT-1")
camera.set_batch_events_num(100)
camera.register_event_batch_callback(lambda events: None)
camera.start()
if %r:
    sim.stream(device, evt3.pattern(5000, start=1000, step=1).bytes(), loop=True, bytes_per_second=20e6)
batches = []

def wait():
    while True:
        batches.append(len(camera.get_next_batch()))

threading.Thread(target=wait, daemon=True).start()
time.sleep(0.3)
"""


@pytest.mark.parametrize("with_data", [False, True], ids=["no data", "streaming"])
def test_exit_with_a_daemon_thread_waiting_for_batches(with_data):
    statuses, stderr = exit_statuses(script_prelude("QVX-EXIT-1") + DAEMON_WAITER % with_data, runs=5)
    assert statuses == [0] * 5, stderr


# Ctrl-C again and again while batches stream in. The batches are taken by a
# C loop (list.extend over itertools.starmap), so no Python code runs between two
# calls where a late KeyboardInterrupt could drop a returned batch.
INTERRUPTED_STREAM = """
import itertools, numpy, signal, threading

class Done(Exception):
    pass

done = threading.Event()

def handler(signum, frame):
    raise Done() if done.is_set() else KeyboardInterrupt()

signal.signal(signal.SIGINT, handler)
service = quorvix_core.EvCameraService()
camera = service.open("QVX-SIG-2")
camera.set_batch_events_num(1000)
camera.start()
stream = evt3.pattern(40000, start=1000, step=1)
sim.stream(device, stream.bytes(), loop=False, bytes_per_second=len(stream.bytes()) / 2.0, chunk=4096)

def acknowledge():
    sys.stdin.readline()
    done.set()
    print("ack", flush=True)

threading.Thread(target=acknowledge, daemon=True).start()
got, interrupts = [], 0
print("go", flush=True)
while True:
    try:
        got.extend(itertools.starmap(camera.get_next_batch, itertools.repeat(())))
    except KeyboardInterrupt:
        interrupts += 1
    except Done:
        break
events = numpy.concatenate(got)
truth = numpy.array([e[3] for e in stream.events[:len(events)]], dtype=numpy.uint64)
print(interrupts, len(events), bool((events["timestamp"] == truth).all()), flush=True)
"""


def test_ctrl_c_while_batches_stream_loses_none(tmp_path):
    import signal
    import subprocess
    import sys
    code = script_prelude("QVX-SIG-2") + INTERRUPTED_STREAM
    errors = open(tmp_path / "stderr", "w+")
    child = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=errors, text=True, env=os.environ.copy())
    watchdog = threading.Timer(60, child.kill)
    watchdog.start()
    try:
        assert child.stdout.readline().strip() == "go"
        for _ in range(8):                    # spread over the stream's two seconds
            time.sleep(0.25)
            child.send_signal(signal.SIGINT)
        time.sleep(0.5)                       # the rest of the stream
        child.stdin.write("done\n")
        child.stdin.flush()
        assert child.stdout.readline().strip() == "ack"
        child.send_signal(signal.SIGINT)
        interrupts, count, in_order = child.stdout.readline().split()
        assert child.wait(30) == 0
    finally:
        watchdog.cancel()
        child.kill()
        child.wait()
        errors.close()
    assert sanitizer_report((tmp_path / "stderr").read_text()) is None, (tmp_path / "stderr").read_text()[-3000:]
    assert interrupts == "8"
    assert int(count) >= 39000 and in_order == "True"       # every complete batch, each event once


# The camera's last reference goes inside its own callback, on its pipeline
# thread: no abort, no hang, and no thread left once the stream has stopped.
DROPPED_IN_CALLBACK = """
import gc, numpy, os, threading, time
tasks = lambda: len(os.listdir("/proc/self/task"))
baseline = tasks()
service = quorvix_core.EvCameraService()
box = [service.open("QVX-DROP-1")]
dropped = threading.Event()

def drop(events):
    if box:
        box.pop()                        # the last reference to the camera goes here
        dropped.set()

box[0].register_event_batch_callback(drop)
box[0].set_statistics_callback(lambda info: None)
box[0].start()
del service
gc.collect()
generator = sim.stream(device, evt3.pattern(5000, start=1000, step=1).bytes(), loop=True, bytes_per_second=20e6)
assert dropped.wait(10)
sim.stop_stream(generator)
end = time.monotonic() + 10
while tasks() > baseline and time.monotonic() < end:
    time.sleep(0.01)
assert tasks() <= baseline, "a thread was left behind"
"""


def test_camera_released_inside_its_own_callback():
    statuses, stderr = exit_statuses(script_prelude("QVX-DROP-1") + DROPPED_IN_CALLBACK, runs=3)
    assert statuses == [0] * 3, stderr


# Two cameras whose event callbacks, both in their calls at once, register
# and unregister a callback on each other; then both close.
CROSS_REGISTRATION = """
import threading
second = sim.add_camera("QVX-CROSS-2")
service = quorvix_core.EvCameraService()
cameras = [service.open("QVX-CROSS-1"), service.open("QVX-CROSS-2")]
both_inside = threading.Barrier(2)
done = [threading.Event(), threading.Event()]

def crossing(mine):
    other = cameras[1 - mine]
    def on_events(events):
        if done[mine].is_set():
            return
        both_inside.wait()
        callback_id = other.register_event_batch_callback(lambda events: None)
        assert other.unregister_event_batch_callback(callback_id)
        done[mine].set()
    return on_events

for mine, camera in enumerate(cameras):
    camera.register_event_batch_callback(crossing(mine))
    assert camera.start()
sim.push(device, evt3.pattern(100, start=1000, step=1).bytes())
sim.push(second, evt3.pattern(100, start=1000, step=1).bytes())
assert done[0].wait(30) and done[1].wait(30), "the callbacks wait for each other"
for camera in cameras:
    camera.close()
print("closed")
"""


def test_callbacks_of_two_cameras_register_on_each_other():
    result = run_python(script_prelude("QVX-CROSS-1") + CROSS_REGISTRATION, timeout=90)
    assert result.returncode == 0 and result.stdout.strip() == "closed", result.stderr[-3000:]


# Each camera's first event call waits until both cameras' stops have
# cancelled their transfers, so that each stop waits for that call; then it
# registers and unregisters a callback on the other camera.
CROSS_REGISTRATION_WHILE_STOPPING = """
import os, threading, time
devices = [device, sim.add_camera("QVX-STOP-2")]
service = quorvix_core.EvCameraService()
cameras = [service.open("QVX-STOP-1"), service.open("QVX-STOP-2")]
entered = [threading.Event(), threading.Event()]
answers = [None, None]

def both_stopping():
    return all(sim.cancellations(d) > before for d, before in zip(devices, cancelled))

def crossing(mine):
    other = cameras[1 - mine]
    def on_events(events):
        if entered[mine].is_set():
            return
        entered[mine].set()
        while not both_stopping():
            time.sleep(0.001)
        callback_id = other.register_event_batch_callback(lambda events: None)
        answers[mine] = other.unregister_event_batch_callback(callback_id)
    return on_events

for mine, camera in enumerate(cameras):
    camera.register_event_batch_callback(crossing(mine))
    assert camera.start()
cancelled = [sim.cancellations(d) for d in devices]
for d in devices:
    sim.push(d, evt3.pattern(100, start=1000, step=1).bytes())
assert entered[0].wait(30) and entered[1].wait(30)
stops = [threading.Thread(target=camera.stop) for camera in cameras]
for thread in stops:
    thread.start()
for thread in stops:
    thread.join(30)
if any(thread.is_alive() for thread in stops):
    print("each stop waits for a callback that waits for the other stop", flush=True)
    os._exit(1)
assert answers == [True, True], answers
for camera in cameras:
    camera.close()
print("closed")
"""


def test_callbacks_of_two_cameras_register_on_each_other_while_both_stop():
    result = run_python(script_prelude("QVX-STOP-1") + CROSS_REGISTRATION_WHILE_STOPPING, timeout=90)
    assert result.returncode == 0 and result.stdout.strip() == "closed", (result.stdout, result.stderr[-3000:])


# A callback that blocks until the interpreter finalises: garbage that only
# finalisation's collection frees writes to its pipe, and the read then asks
# for the interpreter lock while the interpreter finalises.
EXIT_BESIDE_A_CALLBACK = FINALISATION_WAKER + """
service = quorvix_core.EvCameraService()
box = [service.open("QVX-EXIT-1")]
inside = threading.Event()

def blocking(_):
    if box:
        box.pop()                      # the camera's last reference goes here
        inside.set()
        os.read(read_end, 1)           # returns at finalisation

if KIND == "events":
    box[0].register_event_batch_callback(blocking)
else:
    box[0].set_statistics_callback(blocking)
assert box[0].start()
del service
sim.stream(device, evt3.pattern(5000, start=1000, step=1).bytes(), loop=True, bytes_per_second=20e6)
assert inside.wait(30)
"""


@pytest.mark.parametrize("kind", ["events", "statistics"])
def test_exit_while_a_callback_blocks_after_dropping_its_camera(kind):
    statuses, stderr = exit_statuses(script_prelude("QVX-EXIT-1") + "KIND = %r\n" % kind + EXIT_BESIDE_A_CALLBACK,
                                     runs=3)
    assert statuses == [0] * 3, stderr


# A callback that waits for the main thread, which ends without stop: the
# exit's close of the camera waits for that callback only for a while, then
# leaves it to the interpreter's finalisation, and the interpreter exits with
# its own status.
WAITING_FOR_MAIN = """
import queue, threading, time
service = quorvix_core.EvCameraService()
camera = service.open("QVX-EXIT-1")
calls = []
taken = queue.Queue(maxsize=2)
never = threading.Event()

def callback(argument):
    calls.append(1)
    if KIND == "queue":
        taken.put(argument)            # once the queue is full, waits for a get that never comes
    else:
        never.wait()

if KIND == "statistics":
    camera.set_statistics_callback(callback)
else:
    camera.register_event_batch_callback(callback)
assert camera.start()
sim.stream(device, evt3.pattern(5000, start=1000, step=1).bytes(), loop=True, bytes_per_second=20e6)
if KIND == "queue":
    taken.get()                        # a batch or two taken, as a consumer would
while len(calls) < (4 if KIND == "queue" else 1):
    time.sleep(0.01)
sys.exit(STATUS)
"""


@pytest.mark.parametrize("kind,status", [("queue", 0), ("event", 3), ("statistics", 0)])
def test_exit_beside_a_callback_that_waits_for_the_main_thread(kind, status):
    code = script_prelude("QVX-EXIT-1") + "KIND, STATUS = %r, %d\n" % (kind, status) + WAITING_FOR_MAIN
    statuses, stderr = exit_statuses(code, runs=3)
    assert statuses == [status] * 3, stderr
