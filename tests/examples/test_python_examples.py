"""The Python examples run as a user runs them, each in its own interpreter, on
the simulated camera that QUORVIX_SIM_SCENE puts on the bus: a bar turning half
a turn a second at exactly one event per microsecond, with a trigger edge every
50 ms. The environment (module path, simulated camera) is the one
scripts/test.sh gives the module's tests.
"""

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
RATE = 1e6
SCENE = f"serial={SERIAL},rate=1e6,turns=0.5,triggers=100000"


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


def sent_by_simulator(report):
    """What the simulated camera sent and lost (QUORVIX_SIM_REPORT). A host starved
    by a busy machine or a sanitizer receives less sensor time than it waited, so
    outputs are checked against these counters, never against the wall clock."""
    values = dict(item.split("=", 1) for item in report.read_text().split())
    sent = {key: int(value) for key, value in values.items()}
    assert sent["stream_events_sent"] > 0, sent
    sent["lossless"] = sent["stream_events_dropped"] == 0 and sent["bytes_dropped"] == 0
    return sent


def test_list_cameras_shows_the_simulated_one_or_none():
    r = run("list_cameras.py")
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"{SERIAL}\tZarvo Vision S1 by Quorvix, USB 04b4:0101\n"
    none = run("list_cameras.py", scene=False)
    assert (none.returncode, none.stdout) == (1, "no camera found\n")


def test_stream_callbacks_counts_events_and_triggers(tmp_path):
    # Under the thread sanitizer on a loaded machine every buffer of a stream can
    # come after its stop: a starved host, run again.
    for _ in range(4):
        r = run("stream_callbacks.py", SERIAL, 2, report=tmp_path / "sent.txt")
        if not (r.returncode == 1 and "\n0 events (" in r.stdout):
            break
    assert r.returncode == 0, r.stdout + r.stderr
    sent = sent_by_simulator(tmp_path / "sent.txt")
    # One live line a second; a starved host may have received nothing in its first second.
    live = [(float(mev), float(mb)) for mev, mb in re.findall(r"([0-9.]+) Mev/s\s+([0-9.]+) MB/s", r.stdout)]
    assert live and max(mev for mev, _ in live) > 0, r.stdout
    # 2 bytes or more per event, over the lines together: a host behind decodes in a later second what
    # it received in an earlier one, never before it. Within the printed rounding.
    assert sum(mb for _, mb in live) >= 2 * sum(mev for mev, _ in live) - 0.01 * len(live), r.stdout
    totals = re.search(r"\n([0-9]+) events \(([0-9]+)% ON\) and ([0-9]+) trigger edges in 2 s", r.stdout)
    assert totals, r.stdout
    assert 0 < int(totals[1]) <= sent["events_sent"] and int(totals[3]) > 0
    assert 45 <= int(totals[2]) <= 55  # the leading edge is ON, the trailing one OFF
    unknown = run("stream_callbacks.py", "NOSUCHCAMERA", 1)
    assert unknown.returncode == 1 and "cannot open camera NOSUCHCAMERA" in unknown.stderr


def test_stream_batches_cuts_ten_milliseconds_of_sensor_time(tmp_path):
    r = run("stream_batches.py", SERIAL, 30, report=tmp_path / "sent.txt")
    assert r.returncode == 0, r.stdout + r.stderr
    sent = sent_by_simulator(tmp_path / "sent.txt")
    assert "30 batches" in r.stdout
    batches = re.findall(r"batch [0-9]+: ([0-9]+) events from ([0-9.]+) s to ([0-9.]+) s, "
                         r"mean x ([0-9.]+), mean y ([0-9.]+)", r.stdout)
    # Every tenth batch is shown unless it is empty, as a window the sensor dropped whole is.
    assert len(batches) == 3 if sent["lossless"] else len(batches) <= 3, r.stdout
    for count, first, last, mean_x, mean_y in batches:
        if sent["lossless"]:
            assert abs(int(count) - RATE * 0.01) <= 2  # one event per microsecond of the window
        else:
            # The sensor dropped what the host did not take in time: a window may have holes.
            assert 0 < int(count) <= RATE * 0.01 + 2
        assert float(last) - float(first) < 0.010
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
    # A host starved long enough receives nothing while it records: it then records longer.
    for seconds in (2, 8, 30):
        for stale in (raw, raw.with_suffix(".qvxidx")):
            stale.unlink(missing_ok=True)
        recorded = run("record.py", SERIAL, raw, seconds, report=tmp_path / "sent.txt")
        assert recorded.returncode == 0, recorded.stdout + recorded.stderr
        assert f"recorded {seconds} s to {raw}" in recorded.stdout
        sent = sent_by_simulator(tmp_path / "sent.txt")
        read = run("read_recording.py", raw, scene=False)
        if ", 0 events\n" not in read.stdout:
            break
    assert read.returncode == 0, read.stdout + read.stderr
    assert f"camera {SERIAL}, 1280 x 720" in read.stdout
    start, end, count = re.search(r"events from ([0-9.]+) s to ([0-9.]+) s, ([0-9]+) events", read.stdout).groups()
    span, count = float(end) - float(start), int(count)
    assert span > 0 and count > 0
    # No more than the camera sent; a step of 1 ms of sensor time may have reached the host in part.
    assert count <= sent["stream_events_sent"] + RATE * 1e-3, (count, sent)
    assert float(end) * 1e6 <= sent["last_us"] + 1000, (end, sent)
    if sent["lossless"]:
        # One event per microsecond (the start is where the recording began, not its first event).
        assert abs(count - span * RATE) <= 5e-3 * count + RATE * 0.005, read.stdout
    else:
        assert count <= span * RATE * 1.005 + RATE * 0.005, read.stdout
    window = re.search(r"10 ms from [0-9.]+ s: ([0-9]+) events, ([0-9]+) ON", read.stdout)
    assert window, read.stdout
    if sent["lossless"]:
        assert abs(int(window[1]) - RATE * 0.01) <= 2
    else:
        assert 0 < int(window[1]) <= RATE * 0.01 + 2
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
