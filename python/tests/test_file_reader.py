"""EvFileReader over generated recordings, and the event arrays it returns."""

import os
import pathlib
import re
import shutil
import signal
import textwrap
import threading
import time
import weakref

import numpy as np
import pytest

import evt3
from conftest import FINALISATION_WAKER, exit_statuses, run_python

METHODS = [
    # name, keyword names, docstring
    ("create_file_reader", ["filepath"], "Create a file reader from filepath"),
    ("open", [], "Load and index the file (may take time for large files)"),
    ("get_start_time", [], "Get start timestamp (returns None if unavailable)"),
    ("get_end_time", [], "Get end timestamp (returns None if unavailable)"),
    ("get_event_count", [], "Get total number of events (returns None if unavailable)"),
    ("get_file_metadata", [], "Get file metadata (returns None if unavailable)"),
    ("is_end_reached", [], "Check if all events have been read"),
    ("seek_to_timestamp", ["t"], "Seek to a specific timestamp"),
    ("seek_to_event_index", ["n_event"], "Seek to the n-th event"),
    ("get_current_timestamp", [], "Get timestamp at current position"),
    ("get_current_event_index", [], "Get event index at current position"),
    ("read_events", ["n"], "Read n events from current position"),
    ("read_events_from_timestamp", ["start", "n"], "Read n events starting from a given timestamp"),
    ("read_events_from_event_index", ["event_num", "n"], "Read n events starting from the event_num-th event"),
    ("read_events_by_time_interval", ["interval"], "Read events within a time interval (us) from current position"),
    ("read_events_by_time_interval_from_timestamp", ["start", "interval"],
     "Read events within a time interval starting from a given timestamp"),
    ("read_events_by_time_interval_from_event_index", ["event_num", "interval"],
     "Read events within a time interval starting from the event_num-th event"),
    ("export_events_to_raw", ["start", "end", "out_file_path"],
     "Extract event data in [start, end] to output raw file"),
    ("register_trigger_in_callback", ["callback"], "Register trigger-in callback for file reader"),
    ("unregister_trigger_in_callback", ["callback_id"], "Unregister trigger-in callback by id"),
    ("get_width", [], "Get sensor width in pixels"),
    ("get_height", [], "Get sensor height in pixels"),
]

COUNT = 6000          # events, one every 5 us: 30 ms, several bookmarks
TRIGGER_EVERY = 1000


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    stream = evt3.pattern(COUNT, start=1000, step=5, triggers_every=TRIGGER_EVERY)
    path = tmp_path_factory.mktemp("rec") / "pattern.raw"
    evt3.write_raw(path, stream, serial="QVX-REC", start=1000)
    return str(path), stream


@pytest.fixture
def reader(qc, recording):
    r = qc.EvFileReader.create_file_reader(recording[0])
    assert r.open()
    return r


def as_tuples(array):
    return list(zip(array["x"].tolist(), array["y"].tolist(), array["polarity"].tolist(),
                    array["timestamp"].tolist()))


def test_methods_names_keywords_and_docstrings(qc):
    declared = [k for k in vars(qc.EvFileReader) if not k.startswith("_")]
    assert declared == [name for name, _, _ in METHODS]
    for name, keywords, doc in METHODS:
        text = getattr(qc.EvFileReader, name).__doc__
        signature, _, docstring = text.partition("\n\n")
        assert docstring.strip() == doc, name
        for keyword in keywords:
            assert keyword + ":" in signature, (name, keyword)
    assert "-> object" in qc.EvFileReader.get_event_count.__doc__
    assert "-> numpy.ndarray" in qc.EvFileReader.read_events.__doc__
    assert "collections.abc.Callable" in qc.EvFileReader.register_trigger_in_callback.__doc__
    with pytest.raises(TypeError):
        qc.EvFileReader()


def test_event_arrays_have_the_layout_of_event2d(reader):
    events = reader.read_events(5)
    dtype = events.dtype
    assert dtype.itemsize == 16
    assert dtype.names == ("x", "y", "polarity", "timestamp")
    assert [dtype.fields[n][1] for n in dtype.names] == [8, 10, 12, 0]
    assert [dtype.fields[n][0].str for n in dtype.names] == ["<u2", "<u2", "|u1", "<u8"]
    assert events.shape == (5,) and events.strides == (16,)
    assert events.flags.writeable and events.flags.owndata
    empty = reader.read_events(0)
    assert empty.shape == (0,) and empty.dtype == dtype


def readme_save_recipe():
    """The README's lines that save an event array with numpy, as they stand."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        section = f.read().split("\n## Python\n", 1)[1].split("\n## ", 1)[0]
    blocks = [b for b in re.findall(r"(?:^    .*\n)+", section, re.M) if "numpy.save" in b]
    assert len(blocks) == 1, blocks
    return textwrap.dedent(blocks[0])


# In a fresh interpreter: one that imported numpy's submodules before would hide a missing import.
SAVED_BY_THE_README = """
import numpy, quorvix_core
reader = quorvix_core.EvFileReader.create_file_reader(%r)
assert reader.open()
events = reader.read_events(1000)
try:
    numpy.save("refused.npy", events)
    raise AssertionError("saved as it is")
except ValueError as e:
    assert "out-of-order" in str(e), e
%s
loaded = numpy.load("events.npy")
assert loaded.dtype.names == events.dtype.names and len(loaded) == 1000
numpy.savez("events.npz", events=loaded)
for name in events.dtype.names:
    assert (loaded[name] == events[name]).all() and (numpy.load("events.npz")["events"][name] == events[name]).all()
print("saved and loaded")
"""


def test_the_readme_saves_and_loads_events(recording, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    result = run_python(SAVED_BY_THE_README % (recording[0], readme_save_recipe()))
    assert result.returncode == 0 and "saved and loaded" in result.stdout, result.stderr[-3000:]


def test_reads_equal_the_ground_truth(reader, recording):
    _, stream = recording
    assert reader.get_event_count() == COUNT
    assert reader.get_start_time() == 1000
    assert reader.get_end_time() >= stream.events[-1][3]
    info = reader.get_file_metadata()
    assert (info.width, info.height, info.serial_number) == (1280, 720, "QVX-REC")
    assert (info.max_events, info.end_timestamp) == (COUNT, reader.get_end_time())
    assert (reader.get_width(), reader.get_height()) == (1280, 720)
    first = reader.read_events(1000)
    second = reader.read_events(COUNT)        # the rest
    assert as_tuples(first) == stream.events[:1000]
    assert as_tuples(second) == stream.events[1000:]
    assert reader.is_end_reached()
    assert reader.read_events(10).shape == (0,)


def test_arrays_never_share_the_readers_memory(reader):
    first = reader.read_events(100)
    kept = first.copy()
    second = reader.read_events(100)
    assert np.array_equal(first, kept)            # the next read did not change it
    first["x"][:] = 0
    assert second["timestamp"][0] > first["timestamp"][-1]
    assert not np.shares_memory(first, second)


def test_seeks_and_positioned_reads(reader, recording):
    _, stream = recording
    t = stream.events[2500][3]
    assert reader.seek_to_timestamp(t)
    assert as_tuples(reader.read_events(3)) == stream.events[2500:2503]
    assert as_tuples(reader.read_events_from_timestamp(start=t, n=2)) == stream.events[2500:2502]
    got = reader.read_events_from_event_index(event_num=4000, n=5)
    assert as_tuples(got)[0] in stream.events[4000:4010]
    span = reader.read_events_by_time_interval_from_timestamp(start=t, interval=50)
    assert as_tuples(span) == [e for e in stream.events if t <= e[3] < t + 50]
    assert reader.read_events_from_timestamp(10**9, 5).shape == (0,)
    assert reader.seek_to_event_index(n_event=10)
    assert reader.get_current_event_index() >= 10


@pytest.mark.parametrize("call", [
    lambda r: r.read_events(-1),
    lambda r: r.read_events(1.5),
    lambda r: r.seek_to_timestamp(2**64),
    lambda r: r.unregister_trigger_in_callback(2**32),
    lambda r: r.register_trigger_in_callback(None),
    lambda r: r.register_trigger_in_callback(42),
])
def test_refused_arguments(reader, call):
    with pytest.raises(TypeError):
        call(reader)


@pytest.mark.parametrize("path,made", [("x.raw", True), ("dir/none.raw", True), ("x.RAW", False),
                                       ("x.raw.bak", False), ("x", False), ("", False)])
def test_create_file_reader_by_extension(qc, tmp_path, path, made, capfd):
    reader = qc.EvFileReader.create_file_reader(str(tmp_path / path) if path else "")
    assert (reader is not None) is made
    # None comes with the reason, in one log line.
    assert ("only recordings named *.raw are read" in capfd.readouterr().err) is not made
    if made:
        assert reader.open() is False


def test_a_path_with_an_embedded_nul_is_refused(qc, reader, recording, tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    with pytest.raises(ValueError, match="embedded null byte"):
        qc.EvFileReader.create_file_reader(recording[0] + "\0.raw")
    with pytest.raises(ValueError, match="embedded null byte"):
        reader.export_events_to_raw(1000, 2000, str(victim) + "\0.raw")
    with pytest.raises(ValueError, match="embedded null byte"):
        reader.export_events_to_raw(1000, 2000, FsPath(os.fsencode(victim) + b"\0.raw"))
    assert victim.read_text() == "keep me"


class FsPath:
    """An os.PathLike that is neither str nor pathlib: what any path class of an application is."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


# Every form that open() takes, for names that are not UTF-8 too (a str
# carries their bytes as surrogate escapes).
PATH_FORMS = {"str": str, "bytes": os.fsencode, "pathlib.Path": pathlib.Path,
              "os.PathLike of str": FsPath, "os.PathLike of bytes": lambda p: FsPath(os.fsencode(p))}


@pytest.mark.parametrize("form", PATH_FORMS.values(), ids=list(PATH_FORMS))
def test_paths_in_every_form_that_open_takes(qc, recording, tmp_path, form):
    source = os.path.join(str(tmp_path), os.fsdecode(b"rec-\xff.raw"))
    shutil.copy(recording[0], source)
    reader = qc.EvFileReader.create_file_reader(form(source))
    assert reader.open() and reader.get_event_count() == COUNT
    part = os.path.join(str(tmp_path), os.fsdecode(b"part-\xfe.raw"))
    assert reader.export_events_to_raw(1000, 2000, form(part))
    exported = qc.EvFileReader.create_file_reader(part)
    assert exported.open() and exported.get_event_count() == 200
    for refused in (3, None, [source]):
        with pytest.raises(TypeError):
            qc.EvFileReader.create_file_reader(refused)


def test_unopened_reader_answers_zeros(qc, tmp_path):
    reader = qc.EvFileReader.create_file_reader(str(tmp_path / "later.raw"))
    assert (reader.get_start_time(), reader.get_end_time(), reader.get_event_count()) == (0, 0, 0)
    assert repr(reader.get_file_metadata()) == "<EvFileInfo events=0 size=0x0 serial=''>"


def test_metadata_of_a_serial_that_is_not_utf8_is_escaped_text(qc, tmp_path):
    path = tmp_path / "bytes.raw"
    evt3.write_raw(path, evt3.pattern(10), serial="SN-@")
    path.write_bytes(path.read_bytes().replace(b"SN-@", b"SN-\xff\xfe"))
    reader = qc.EvFileReader.create_file_reader(str(path))
    assert reader.open()
    info = reader.get_file_metadata()
    assert info.serial_number == "SN-\\xff\\xfe"
    assert repr(info) == "<EvFileInfo events=10 size=1280x720 serial='SN-\\xff\\xfe'>"


def test_trigger_callbacks_during_reads(reader, recording):
    _, stream = recording
    seen = []
    threads = set()
    assert reader.register_trigger_in_callback(lambda e: (seen.append((e.id, e.polarity, e.timestamp)),
                                                          threads.add(threading.get_ident()))) == 0
    assert reader.register_trigger_in_callback(callback=lambda e: None) == 1
    assert reader.unregister_trigger_in_callback(7) is False
    reader.read_events(COUNT)
    assert seen == stream.triggers
    assert threads == {threading.get_ident()}
    assert reader.unregister_trigger_in_callback(callback_id=0)


def test_trigger_objects_are_copies_and_errors_go_to_the_hook(reader, recording, unraisable):
    _, stream = recording
    seen = []

    def callback(edge):
        seen.append(edge)
        edge.timestamp = 0
        raise ValueError("bad trigger %d" % len(seen))

    reader.register_trigger_in_callback(callback)
    events = reader.read_events(COUNT)
    assert len(events) == COUNT                        # the read went on
    assert len(seen) == len(stream.triggers)
    assert [(t, str(v)) for t, v, _ in unraisable] == [
        (ValueError, "bad trigger %d" % (i + 1)) for i in range(len(seen))]
    assert all(tb is not None for _, _, tb in unraisable)


def test_reentry_from_a_trigger_callback_is_refused(reader, unraisable):
    results = []

    def callback(edge):
        for call in (lambda: reader.read_events(1), lambda: reader.seek_to_timestamp(0),
                     lambda: reader.get_current_timestamp()):
            try:
                call()
                results.append("ran")
            except RuntimeError as e:
                results.append(str(e))
        results.append(reader.register_trigger_in_callback(lambda e: None))
        results.append(reader.unregister_trigger_in_callback(0))

    reader.register_trigger_in_callback(callback)
    reader.read_events(TRIGGER_EVERY + 1)
    assert results[:3] == ["EvFileReader is busy: another call on this reader has not returned"] * 3
    assert results[3] == 1 and results[4] is True     # registrations are taken during a read
    assert not unraisable


class Stop(BaseException):
    pass


def raising(error):
    def handler(signum, frame):
        raise error
    return handler


# A signal whose handler raises, handled inside a trigger callback (as a
# Ctrl-C there is): the read ends at once, no callback runs after it, and the
# handler's exception comes up from the read, whatever its type; a callback's
# own exception is only reported. The reader reads on afterwards.
SIGNALLED = {
    "Ctrl-C": (signal.SIGINT, signal.default_int_handler, KeyboardInterrupt),
    "handler raising TimeoutError": (signal.SIGUSR1, raising(TimeoutError("late")), TimeoutError),
    "handler raising a BaseException": (signal.SIGUSR1, raising(Stop()), Stop),
}


@pytest.mark.parametrize("number,handler,raised", SIGNALLED.values(), ids=list(SIGNALLED))
def test_a_signal_in_a_trigger_callback_ends_the_read(reader, recording, unraisable, number, handler, raised):
    edges = []

    def on_edge(edge):
        edges.append(edge.timestamp)
        if len(edges) == 1:
            signal.raise_signal(number)          # its handler runs in this callback
        if len(edges) == 2:
            raise ValueError("the callback's own")

    previous = signal.signal(number, handler)
    try:
        reader.register_trigger_in_callback(on_edge)
        with pytest.raises(raised):
            reader.read_events(COUNT)
        assert len(edges) == 1 and unraisable == []
        assert reader.seek_to_event_index(0)
        assert len(reader.read_events(COUNT)) == COUNT
        assert len(edges) == 1 + COUNT // TRIGGER_EVERY
        assert [str(e) for _, e, _ in unraisable] == ["the callback's own"]
    finally:
        signal.signal(number, previous)


def test_two_threads_on_one_reader(reader):
    blocked = threading.Event()
    release = threading.Event()
    outcome = []

    def slow(edge):
        blocked.set()
        release.wait(10)

    reader.register_trigger_in_callback(slow)
    worker = threading.Thread(target=lambda: outcome.append(len(reader.read_events(COUNT))))
    worker.start()
    assert blocked.wait(10)
    with pytest.raises(RuntimeError, match="busy"):
        reader.read_events(1)
    release.set()
    worker.join(10)
    assert outcome == [COUNT]


def test_dropping_a_reader_releases_its_callables(qc, recording):
    reader = qc.EvFileReader.create_file_reader(recording[0])
    assert reader.open()

    class Callable:
        def __call__(self, edge):
            pass

    callables = [Callable() for _ in range(3)]
    refs = [weakref.ref(c) for c in callables]
    for c in callables:
        reader.register_trigger_in_callback(c)
    assert reader.unregister_trigger_in_callback(0)
    del callables, c
    assert refs[0]() is None and refs[1]() is not None
    del reader
    assert all(r() is None for r in refs)


def test_a_reader_in_a_cycle_through_its_callbacks_is_collected(qc, recording):
    import gc

    class Player:
        def __init__(self):
            self.reader = qc.EvFileReader.create_file_reader(recording[0])
            assert self.reader.open()
            self.edges = []
            self.reader.register_trigger_in_callback(self.on_edge)

        def on_edge(self, edge):
            self.edges.append(edge)

    player = Player()
    player.reader.read_events(10**6)
    assert player.edges
    ref = weakref.ref(player)
    del player
    gc.collect()
    assert ref() is None


def test_export_round_trip(reader, recording, tmp_path):
    _, stream = recording
    out = str(tmp_path / "part.raw")
    t0, t1 = stream.events[1000][3], stream.events[2000][3]
    assert reader.export_events_to_raw(start=t0, end=t1, out_file_path=out)
    part = type(reader).create_file_reader(out)
    assert part.open()
    got = as_tuples(part.read_events(COUNT))
    assert got and all(t0 <= e[3] <= t1 for e in got)
    assert set(got) <= set(stream.events)


def test_lock_released_while_reading(qc, tmp_path):
    stream = evt3.pattern(400000, start=1000, step=1)
    path = str(tmp_path / "big.raw")
    evt3.write_raw(path, stream)
    reader = qc.EvFileReader.create_file_reader(path)
    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.0005)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = len(ticks)
        assert reader.open()             # builds the index
        for _ in range(20):
            reader.seek_to_event_index(0)
            reader.read_events(400000)
        during = len(ticks) - before
    finally:
        done.set()
        counter.join()
    assert during > 5


def test_event_methods_without_numpy_at_import_raise(recording):
    result = run_python("""
        import sys
        sys.modules["numpy"] = None
        import quorvix_core
        del sys.modules["numpy"]
        reader = quorvix_core.EvFileReader.create_file_reader(%r)
        assert reader.open()
        for _ in range(2):
            try:
                reader.read_events(3)
            except ImportError as e:
                print("ImportError", "numpy could not be loaded when quorvix_core was imported" in str(e))
        print(reader.get_event_count() > 0)
    """ % recording[0])
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ImportError", "True"] * 2 + ["True"]


def test_exit_with_a_reader_holding_callbacks(recording):
    result = run_python("""
        import quorvix_core
        reader = quorvix_core.EvFileReader.create_file_reader(%r)
        reader.open()
        reader.register_trigger_in_callback(lambda e: None)
        keep = [reader]
    """ % recording[0], timeout=30)
    assert result.returncode == 0, result.stderr


def test_exit_with_a_daemon_thread_looping_reads(recording):
    statuses, stderr = exit_statuses("""
        import threading, time
        import quorvix_core
        reader = quorvix_core.EvFileReader.create_file_reader(%r)
        reader.open()
        edges = []
        reader.register_trigger_in_callback(edges.append)

        def loop():
            while True:
                reader.seek_to_event_index(0)
                while len(reader.read_events(997)):
                    pass

        threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.3)
        assert edges
    """ % recording[0], runs=6)
    assert statuses == [0] * 6, stderr


def test_exit_while_a_daemon_threads_trigger_callback_blocks(recording):
    # The callback returns when garbage that only finalisation's collection frees writes to its pipe.
    statuses, stderr = exit_statuses(FINALISATION_WAKER + textwrap.dedent("""
        import quorvix_core
        reader = quorvix_core.EvFileReader.create_file_reader(%r)
        assert reader.open()
        inside = threading.Event()

        def blocking(edge):
            inside.set()
            os.read(read_end, 1)

        reader.register_trigger_in_callback(blocking)
        threading.Thread(target=lambda: reader.read_events(10**6), daemon=True).start()
        assert inside.wait(30)
    """) % recording[0], runs=3)
    assert statuses == [0] * 3, stderr
