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
