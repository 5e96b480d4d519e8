"""The README's Python quick start, taken from README.md as it stands (by the
same rule that builds the C++ one) and run as a user runs it, in its own
interpreter, on the simulated camera."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def readme_block(heading, out):
    cmake = shutil.which("cmake")
    assert cmake, "cmake takes the block out of README.md"
    subprocess.run([cmake, f"-DREADME={ROOT / 'README.md'}", f"-DHEADING={heading}", f"-DOUT={out}", "-P",
                    str(ROOT / "tests" / "examples" / "readme_code_block.cmake")], check=True, timeout=60)
    return out


def test_the_python_block_streams_records_and_reads_back(tmp_path):
    script = readme_block("## Quick start in Python", tmp_path / "quick_start.py")
    env = os.environ.copy()
    env.pop("QUORVIX_SIM_REPORT", None)
    env["QUORVIX_SIM_SCENE"] = "serial=QVXSIM0001,rate=1e5"
    r = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=120,
                       env=env)
    assert r.returncode == 0, r.stderr[-3000:]
    streamed = re.search(r"^(\d+) events in batches$", r.stdout, re.M)
    recorded = re.search(r"^(\d+) events recorded from (\d+) us$", r.stdout, re.M)
    assert streamed and recorded, r.stdout
    assert int(streamed[1]) > 0 and int(recorded[1]) > 0, r.stdout
    assert (tmp_path / "quick_start.raw").is_file() and (tmp_path / "quick_start.qvxidx").is_file()
    # The three events read after the seek, each 100 ms or more into the recording.
    events = re.findall(r"\((\d+), (\d+), (\d+), (\d+)\)", r.stdout)
    assert len(events) == 3, r.stdout
    assert all(int(t) >= int(recorded[2]) + 100_000 for *_, t in events), r.stdout
