"""Staged faults, the fault script, the speed and the replay of a recording,
from Python: each fault ends in the error a real wheel's fault gives."""

import os
import subprocess
import sys

import pytest

import zel_filter
import zel_filter.sim


@pytest.fixture
def fast():
    simulator = zel_filter.simulate(1, speed=0)
    yield simulator
    simulator.set_speed(100)


def _opened_and_settled():
    wheel = zel_filter.open(0)
    assert wheel.position == 0
    return wheel


# fault, value, count, what the next position read gives
STAGED = [
    ("fail-read", 0, 1, zel_filter.GeneralError),
    ("fail-write", 0, 1, zel_filter.GeneralError),
    ("vanish", 0, 1, zel_filter.RemovedError),
    ("busy", 20000, 1, None),
    ("state", 0, 1, None),
    ("zero-readings", 0, 1, None),
    ("fault", 12, 1, zel_filter.FaultError),
]


@pytest.mark.parametrize("fault,value,count,error", STAGED, ids=[row[0] for row in STAGED])
def test_a_staged_fault_gives_the_error_of_a_real_wheel(fast, fault, value, count, error):
    wheel = _opened_and_settled()
    fast.wheels[0].stage(fault, value, count)
    if error is None:
        assert wheel.position is None  # busy: no position yet
    else:
        with pytest.raises(error):
            wheel.position
    if fault != "vanish":
        wheel.close()


def test_a_step_waits_for_its_status_reads(fast):
    wheel = _opened_and_settled()
    fast.wheels[0].stage("fail-read", after_status_reads=2)
    assert wheel.position == 0 and wheel.position == 0
    with pytest.raises(zel_filter.GeneralError):
        wheel.position
    assert wheel.position == 0
    wheel.close()


def test_a_script_holds_the_wheel_for_another_program(fast):
    fast.run_script("# another program has it\nwheel %d held forever\n" % fast.wheels[0].handle)
    with pytest.raises(zel_filter.RemovedError):
        zel_filter.open(0)
    assert [w.id for w in zel_filter.wheels()] == [0]  # still listed
    fast.run_script("wheel %d released" % fast.wheels[0].handle)
    zel_filter.open(0).close()


def test_a_bad_script_line_says_where(fast, tmp_path):
    with pytest.raises(zel_filter.SimulatorError, match="line 2: no wheel step 'explode'"):
        fast.run_script("speed 0\nwheel 0 explode\n")
    script = tmp_path / "faults.txt"
    script.write_text("other-device 16C0:05DF\n")
    fast.load_script(script)
    assert len(zel_filter.wheels()) == 1  # the other device is not a wheel
    with pytest.raises(zel_filter.SimulatorError, match="cannot read"):
        fast.load_script(tmp_path / "missing.txt")
    with pytest.raises(zel_filter.SimulatorError, match="no fault 'explode'"):
        fast.wheels[0].stage("explode")


def test_speed_zero_takes_the_travel_out(fast):
    with zel_filter.open(0) as wheel:
        wheel.move(3, wait=False)
        # The move is over as soon as it is commanded: no travel time.
        assert fast.wheels[0].true_position == 3
        assert wheel.position == 3


_RECORD = """
import zel_filter
zel_filter.simulate(1, speed=0)
with zel_filter.open(0) as wheel:
    wheel.move({slot}, poll=0.001)
    print(wheel.position, wheel.firmware)
"""


def test_a_recording_replays_and_a_changed_program_is_told_where(tmp_path):
    trace = tmp_path / "trace.log"
    # The child imports the package this test runs on.
    package_dir = os.path.dirname(os.path.dirname(zel_filter.__file__))
    env = dict(os.environ, ZEL_TRACE=str(trace), PYTHONPATH=package_dir)
    recorded = subprocess.run(
        [sys.executable, "-c", _RECORD.format(slot=3)], env=env, check=True, capture_output=True, text=True
    ).stdout
    wheel = zel_filter.sim.replay(trace, speed=0)
    assert wheel.id == 0 and wheel.divergence is None
    with zel_filter.open(0) as opened:
        opened.move(3, poll=0.001)
        assert "%s %s\n" % (opened.position, opened.firmware) == recorded
    assert wheel.divergence is None

    wheel = zel_filter.sim.replay(trace, speed=0)
    opened = zel_filter.open(0)
    with pytest.raises(zel_filter.RemovedError):
        opened.move(4, poll=0.001)
    assert wheel.divergence is not None
    assert wheel.divergence.startswith("request ")
    assert "expected write 03 7e 5a 01 02 04" in wheel.divergence
    assert "got write 03 7e 5a 01 02 05" in wheel.divergence
    with pytest.raises(zel_filter.SimulatorError, match="cannot replay"):
        zel_filter.sim.replay(tmp_path / "none.log")
