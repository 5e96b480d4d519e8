"""The Python examples run as a user runs them, each in its own interpreter, on
the simulated camera that QUORVIX_SIM_SCENE puts on the bus: a bar turning half
a turn a second at exactly one event every 10 us, a rate the module's callbacks
follow on a busy machine too, with a trigger edge every 50 ms. What each example
received is checked exactly against what the simulator sent over the span of
sensor time it printed, less what the sensor's FIFO reported lost there. The
environment (module path, simulated camera) is the one scripts/test.sh gives
the module's tests.
"""

import ctypes
import importlib.util
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples" / "python"
SERIAL = "QVXSIM0001"
RATE = 1e5
SCENE = f"serial={SERIAL},rate=1e5,turns=0.5,triggers=100000"
EDGE_US = 50000


def run(example, *args, scene=True, timeout=120, fault=None, report=None):
    env = os.environ.copy()
    env.pop("QUORVIX_SIM_SCENE", None)
    env.pop("QUORVIX_SIM_REPORT", None)
    if scene:
        env["QUORVIX_SIM_SCENE"] = SCENE if fault is None else f"{SCENE},{fault}"
    if report is not None:
        env["QUORVIX_SIM_REPORT"] = str(report)
    return subprocess.run([sys.executable, str(EXAMPLES / example), *map(str, args)], capture_output=True,
                          text=True, timeout=timeout, env=env)


def us(seconds):
    """Seconds as an example prints them (to the microsecond), in microseconds."""
    return round(float(seconds) * 1e6)


class Sent:
    """What the simulated camera sent and lost (QUORVIX_SIM_REPORT). A host starved
    by a busy machine or a sanitizer shows as spans the sensor's FIFO lost, so
    outputs are checked against these counters, never against the wall clock."""

    def __init__(self, report):
        values = dict(item.split("=", 1) for item in report.read_text().split())
        spans = values.pop("gaps_us")
        self.gaps = [] if spans == "none" else [tuple(map(int, span.split("-"))) for span in spans.split(",")]
        self.counts = {key: int(value) for key, value in values.items()}
        assert self.counts["stream_events_sent"] > 0, self.counts
        self.lib = ctypes.CDLL("libusb-1.0.so.0")
        self.lib.qvxsim_scene_events_in.argtypes = [ctypes.c_double, ctypes.c_uint64, ctypes.c_uint64]
        self.lib.qvxsim_scene_events_in.restype = ctypes.c_uint64

    def __getitem__(self, key):
        return self.counts[key]

    def _less_gaps(self, count, first, last):
        return count(first, last) - sum(count(max(first, a), min(last, b)) for a, b in self.gaps)

    def events_in(self, first, last):
        """The scene's events in [first, last] us that the sensor did not lose."""
        return self._less_gaps(lambda a, b: self.lib.qvxsim_scene_events_in(RATE, a, b) if a <= b else 0, first, last)

    def edges_in(self, first, last):
        return self._less_gaps(lambda a, b: b // EDGE_US - (a - 1) // EDGE_US if a <= b else 0, first, last)

    def lost_any(self, first, last):
        return self.events_in(first, last) != self.lib.qvxsim_scene_events_in(RATE, first, last)


def test_list_cameras_shows_the_simulated_one_or_none():
    r = run("list_cameras.py")
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"{SERIAL}\tZarvo Vision S1 by Quorvix, USB 04b4:0101\n"
    none = run("list_cameras.py", scene=False)
    assert (none.returncode, none.stdout) == (1, "no camera found\n")


def test_stream_callbacks_counts_events_and_triggers(tmp_path):
    r = run("stream_callbacks.py", SERIAL, 2, report=tmp_path / "sent.txt")
    assert r.returncode == 0, r.stdout + r.stderr
    sent = Sent(tmp_path / "sent.txt")
    # One live line a second; a starved host may have received nothing in its first second.
    live = [(float(mev), float(mb)) for mev, mb in re.findall(r"([0-9.]+) Mev/s\s+([0-9.]+) MB/s", r.stdout)]
    assert live and max(mev for mev, _ in live) > 0, r.stdout
    # 2 bytes or more per event, over the lines together: a host behind decodes in a later second what
    # it received in an earlier one, never before it. Within the printed rounding.
    assert sum(mb for _, mb in live) >= 2 * sum(mev for mev, _ in live) - 0.01 * len(live), r.stdout
    totals = re.search(r"\n([0-9]+) events \(([0-9]+)% ON\) and ([0-9]+) trigger edges in 2 s, "
                       r"from ([0-9.]+) s to ([0-9.]+) s of sensor time", r.stdout)
    assert totals, r.stdout
    events, edges, first, last = int(totals[1]), int(totals[3]), us(totals[4]), us(totals[5])
    assert events > 0 and last <= sent["last_us"], (r.stdout, sent.counts)
    # Every event the camera sent from the first received to the last, once.
    assert events == sent.events_in(first, last), (r.stdout, sent.counts, sent.gaps)
    # The edges too; one may sit within the 10 us between events beyond either end.
    assert sent.edges_in(first, last) <= edges <= sent.edges_in(max(first - 9, 0), last + 9), r.stdout
    assert 45 <= int(totals[2]) <= 55  # the leading edge is ON, the trailing one OFF
    unknown = run("stream_callbacks.py", "NOSUCHCAMERA", 1)
    assert unknown.returncode == 1 and "cannot open camera NOSUCHCAMERA" in unknown.stderr


def test_stream_batches_cuts_ten_milliseconds_of_sensor_time(tmp_path):
    # A second of sensor time: the stream spans several transfers.
    r = run("stream_batches.py", SERIAL, 100, report=tmp_path / "sent.txt")
    assert r.returncode == 0, r.stdout + r.stderr
    sent = Sent(tmp_path / "sent.txt")
    total = re.search(r"\n100 batches: ([0-9]+) events from ([0-9.]+) s to ([0-9.]+) s", r.stdout)
    assert total and int(total[1]) > 0, r.stdout
    # Every event the camera sent from the first batch's first to the last one's last, once.
    assert int(total[1]) == sent.events_in(us(total[2]), us(total[3])), (r.stdout, sent.gaps)
    batches = re.findall(r"batch [0-9]+: ([0-9]+) events from ([0-9.]+) s to ([0-9.]+) s, "
                         r"mean x ([0-9.]+), mean y ([0-9.]+)", r.stdout)
    # Every tenth batch, unless the sensor lost a whole window.
    assert len(batches) == 10 if not sent.gaps else 0 < len(batches) <= 10, r.stdout
    for count, first, last, mean_x, mean_y in batches:
        first, last = us(first), us(last)
        assert int(count) == sent.events_in(first, last), (count, first, last, sent.gaps)
        assert last - first < 10000
        if not sent.lost_any(max(first - 10, 0), last + 10):
            assert last - first > 9980  # one event every 10 us from the window's start to its end
        # The bar turns about the centre of the array: its events balance there.
        assert abs(float(mean_x) - 640) < 40 and abs(float(mean_y) - 360) < 40


@pytest.mark.parametrize("fault, line", [("unplug", "camera unplugged"), ("stall", "stream ended")])
def test_stream_batches_ends_when_no_batch_can_come(fault, line):
    # Far more batches than the camera streams before it is pulled out or its stream breaks off.
    r = run("stream_batches.py", SERIAL, 1000000, fault=f"{fault}=3")
    assert r.returncode == 1, r.stdout + r.stderr
    ends = re.findall(r"(camera unplugged|stream ended) after ([0-9]+) batches", r.stdout)
    assert len(ends) == 1 and ends[0][0] == line and int(ends[0][1]) > 0, r.stdout


def test_record_then_read_the_recording_back(tmp_path):
    raw = tmp_path / "recording.raw"
    recorded = run("record.py", SERIAL, raw, 2, report=tmp_path / "sent.txt")
    assert recorded.returncode == 0, recorded.stdout + recorded.stderr
    assert f"recorded 2 s to {raw}" in recorded.stdout
    sent = Sent(tmp_path / "sent.txt")
    read = run("read_recording.py", raw, scene=False)
    assert read.returncode == 0, read.stdout + read.stderr
    assert f"camera {SERIAL}, 1280 x 720" in read.stdout
    start, end, count = re.search(r"events from ([0-9.]+) s to ([0-9.]+) s, ([0-9]+) events", read.stdout).groups()
    start, end, count = us(start), us(end), int(count)
    assert end > start and count > 0
    assert end <= sent["last_us"], (end, sent.counts)
    # Every event the camera sent from where the recording began to its last one.
    assert count == sent.events_in(start, end), (read.stdout, sent.counts, sent.gaps)
    window = re.search(r"10 ms from ([0-9.]+) s: ([0-9]+) events, ([0-9]+) ON", read.stdout)
    assert window, read.stdout
    assert int(window[2]) == sent.events_in(us(window[1]), us(window[1]) + 9999), read.stdout
    assert f"3 events from event {count // 2} on" in read.stdout
    assert run("read_recording.py", tmp_path / "missing.raw", scene=False).returncode == 1
    # A recording cut inside its header says which file and which line.
    cut = tmp_path / "cut.raw"
    cut.write_bytes(b"% evt 3.0\n% geometry 1280x")
    refused = run("read_recording.py", cut, scene=False)
    assert refused.returncode == 1, refused.stdout + refused.stderr
    assert f'Failed to read file header from: {cut} (line "% geometry 1280x": not a number)' in refused.stderr


def test_tools_and_config_saves_what_it_changed(tmp_path):
    path = tmp_path / "config.json"
    r = run("tools_and_config.py", SERIAL, path)
    assert r.returncode == 0, r.stdout + r.stderr
    for tool in ("Biases: bias_fo bias_hpf bias_diff_on bias_diff bias_diff_off bias_refr", "TriggerIn: enable",
                 "Sync: mode"):
        assert re.search(rf"^{tool}$", r.stdout, re.MULTILINE), r.stdout
    before, after = map(int, re.search(r"bias_diff_on: (-?[0-9]+) -> (-?[0-9]+)", r.stdout).groups())
    assert after == before + 10
    assert json.loads(path.read_text())["Biases"]["bias_diff_on"] == after


@pytest.mark.skipif(importlib.util.find_spec("matplotlib") is None, reason="matplotlib is not installed")
def test_draw_events_saves_a_picture(tmp_path):
    png = tmp_path / "events.png"
    r = run("draw_events.py", SERIAL, png)
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"picture: {png}" in r.stdout
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
