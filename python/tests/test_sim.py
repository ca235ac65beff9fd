"""The simulator helper: its controls and what it refuses."""

import pytest

import zel_filter
from conftest import FAST


def test_each_call_starts_from_a_fresh_bus():
    first = zel_filter.simulate(3, ms_per_slot=FAST)
    assert [w.id for w in first.wheels] == [0, 1, 2]
    second = zel_filter.simulate(1, [5], aliases=["NB"], ms_per_slot=FAST)
    assert not any(w.plugged for w in first.wheels)
    assert [w.id for w in second.wheels] == [0]
    assert zel_filter.wheels() == [zel_filter.WheelInfo(0, "ZEL(NB)", "NB", 5)]


def test_added_wheels_get_ids_and_serials_of_their_own(sim):
    extra = sim.add_wheel(8, alias="Dual", firmware=(16, 0, 1), slots_b=4, ms_per_slot=FAST)
    assert extra.id == 2 and repr(extra) == "<zel_filter.SimWheel handle %d, id 2, 8 slots>" % extra.handle
    with zel_filter.open(extra.id) as wheel:
        assert (wheel.alias, wheel.firmware, wheel.serial) == ("Dual", (16, 0, 1), "123456789ABCDEF3")
    sim.unplug_all()
    assert zel_filter.wheels() == [] and all(w.id is None for w in sim.wheels)


@pytest.mark.parametrize(
    "call,error",
    [
        (lambda s: s.add_wheel(0), zel_filter.SimulatorError),
        (lambda s: s.add_wheel(256), zel_filter.SimulatorError),
        # Would wrap round to 7 slots in a C int.
        (lambda s: s.add_wheel(2**32 + 7), zel_filter.SimulatorError),
        (lambda s: s.add_wheel(7, firmware=(3, 256, 0)), zel_filter.SimulatorError),
        (lambda s: s.add_wheel(7, ms_per_slot=-1), zel_filter.SimulatorError),
        (lambda s: s.add_wheel(7, serial=b"short"), zel_filter.SimulatorError),
        (lambda s: s.add_wheel(7, alias="a.b"), zel_filter.AliasError),
        (lambda s: s.add_wheel(7.0), TypeError),
        (lambda s: s.wheels[0].inject_fault(300), zel_filter.SimulatorError),
        (lambda s: s.wheels[0].stop_off_target(-1), zel_filter.SimulatorError),
    ],
)
def test_refused_settings(sim, call, error):
    with pytest.raises(error):
        call(sim)
    assert len([w for w in sim.wheels if w.plugged]) == 2


def test_controls_on_an_unplugged_wheel_say_so(sim):
    gone = sim.wheels[1]
    gone.unplug()
    for control in (gone.unplug, lambda: gone.inject_fault(1), lambda: gone.stop_off_target(1)):
        with pytest.raises(zel_filter.SimulatorError, match="is not plugged in"):
            control()
    assert gone.true_position is None


@pytest.mark.parametrize("kwargs", [{"slots": [7]}, {"aliases": ["A"]}])
def test_lists_must_match_the_wheel_count(kwargs):
    with pytest.raises(zel_filter.SimulatorError):
        zel_filter.simulate(2, **kwargs)
