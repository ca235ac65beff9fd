"""Runs the tests on the simulator build of the library.

$ZEL_FILTER_LIBRARY names the library under test (the simulator build);
$ZEL_FILTER_SHIPPED_LIBRARY the shipped build, for the one test on the real
backend. Either defaults to the CI build in build/python.
"""

import atexit
import os
import pathlib
import shutil
import tempfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "python"

os.environ.setdefault("ZEL_FILTER_LIBRARY", str(BUILD / "tools" / "sim_lib" / "libZEL_filter_sim.so.1"))
os.environ.setdefault("ZEL_FILTER_SHIPPED_LIBRARY", str(BUILD / "src" / "libZEL_filter.so.1"))
# simulate() is to use the library under test.
os.environ.pop("ZEL_FILTER_SIM_LIBRARY", None)
# The tests never touch the user's settings file.
_scratch = tempfile.mkdtemp(prefix="zel-py-tests-")
atexit.register(shutil.rmtree, _scratch, True)
os.environ["ZEL_FILTER_CONFIG"] = os.path.join(_scratch, "wheels.json")

import zel_filter  # noqa: E402

# Fast wheels: a slot in 20 ms.
FAST = 20


@pytest.fixture
def sim() -> zel_filter.Simulator:
    """A fresh bus with two wheels: ID 0 with 7 slots and alias LRGB, ID 1 with 5 slots."""
    return zel_filter.simulate(2, [7, 5], aliases=["LRGB", ""], ms_per_slot=FAST)


@pytest.fixture
def wheel(sim):
    with zel_filter.open(0) as w:
        yield w
