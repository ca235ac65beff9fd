"""Every path of the wheel API, on the simulator build."""

import asyncio
import threading
import time

import pytest

import zel_filter
from conftest import FAST


def test_listing_gives_ids_names_aliases_and_slot_counts(sim):
    assert zel_filter.wheels() == [
        zel_filter.WheelInfo(0, "ZEL(LRGB)", "LRGB", 7),
        zel_filter.WheelInfo(1, "ZEL", "", 5),
    ]
    # Listing leaves the wheels closed; a wheel open here is read without closing it.
    with zel_filter.open(1) as wheel:
        assert [w.slot_count for w in zel_filter.wheels()] == [7, 5]
        assert wheel.position == 0


def test_library_level_values(sim):
    assert zel_filter.sdk_version() == "1, 7"
    assert zel_filter.product_ids() == (0x5A01, 0x5A02)


def test_properties_of_an_open_wheel(wheel):
    assert (wheel.id, wheel.slot_count, wheel.name, wheel.alias) == (0, 7, "ZEL(LRGB)", "LRGB")
    assert wheel.position == 0
    assert wheel.firmware == (3, 1, 0) and str(wheel.firmware) == "3.1.0"
    assert wheel.firmware.major == 3
    assert wheel.serial == "123456789ABCDEF1"
    assert wheel.hw_error == 0
    assert wheel.bidirectional is False
    assert repr(wheel) == "<zel_filter.Wheel 0, open>"


def test_move_waits_and_returns_the_settled_slot(sim, wheel):
    assert wheel.move(4) == 4
    assert sim.wheels[0].true_position == 4
    assert wheel.position == 4


def test_move_without_waiting(sim):
    slow = sim.add_wheel(7, ms_per_slot=300)
    with zel_filter.open(slow.id) as wheel:
        assert wheel.move(6, wait=False) is None
        assert wheel.position is None and slow.true_position is None  # on its way
        deadline = time.monotonic() + 60  # a safety net: the wait ends with the move
        while wheel.position is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert wheel.position == 6 == slow.true_position


def test_bidirectional_moves(sim, wheel):
    wheel.bidirectional = True
    assert wheel.bidirectional is True
    wheel.move(6)
    # Either way: 6 -> 0 is one slot on a 7-slot wheel.
    started = time.monotonic()
    assert wheel.move(0) == 0
    assert time.monotonic() - started < 0.2 + 3 * FAST / 1000 + 0.15
    wheel.bidirectional = False
    assert wheel.bidirectional is False


def test_calibrate(sim, wheel):
    wheel.move(3)
    settled = wheel.calibrate()
    assert settled == sim.wheels[0].true_position
    assert wheel.calibrate(wait=False) is None
    deadline = time.monotonic() + 60  # a safety net: the wait ends with the move
    while wheel.position is None and time.monotonic() < deadline:
        time.sleep(0.05)
    assert wheel.position == sim.wheels[0].true_position


def test_alias_is_stored_and_checked(sim, wheel):
    wheel.alias = "Ha-OIII"
    assert wheel.alias == "Ha-OIII" and wheel.name == "ZEL(Ha-OIII)"
    with pytest.raises(zel_filter.AliasError) as caught:
        wheel.alias = "a.b"
    assert str(caught.value) == "'.' is not allowed; " + zel_filter.ALIAS_RULE
    assert isinstance(caught.value, ValueError) and caught.value.code is None
    assert wheel.alias == "Ha-OIII"  # nothing was sent
    wheel.alias = ""
    assert wheel.alias == "" and wheel.name == "ZEL"
    with pytest.raises(TypeError):
        wheel.alias = 5


def test_raw_command_and_reply(wheel):
    # Firmware version query: the reply carries the version in bytes 4 to 6.
    reply = wheel.send_raw(bytes([3, 0x7E, 0x5A, 2, 4]), reply=True)
    assert len(reply) == 16 and reply[0] == 1
    assert tuple(reply[4:7]) == (3, 1, 0)
    assert wheel.send_raw(bytearray([3, 0x7E, 0x5A, 2, 4])) is None
    for bad in (5, "03 7e", [3, 0x7E]):
        with pytest.raises(TypeError):
            wheel.send_raw(bad)


def test_old_firmware_lacks_serial_and_alias():
    sim = zel_filter.simulate(1, 8, firmware=(3, 0, 8), ms_per_slot=FAST)
    assert zel_filter.wheels() == [zel_filter.WheelInfo(0, "ZEL", "", 8)]
    with zel_filter.open(sim.wheels[0].id) as wheel:
        assert wheel.firmware == (3, 0, 8)
        with pytest.raises(zel_filter.UnsupportedError) as caught:
            wheel.serial
        assert caught.value.code == 8 and caught.value.name == "ZEL_ERR_UNSUPPORTED"
        with pytest.raises(zel_filter.UnsupportedError):
            wheel.alias = "NB"


# Each failure as the library reports it, and the exception it becomes.
@pytest.mark.parametrize(
    "action,error,name",
    [
        (lambda w: w.move(7), zel_filter.BadValueError, "ZEL_ERR_BAD_VALUE"),
        (lambda w: w.move(-1), zel_filter.BadValueError, "ZEL_ERR_BAD_VALUE"),
        # Too large for a C int: refused here rather than wrapped round to slot 1.
        (lambda w: w.move(2**32 + 1), zel_filter.BadValueError, "ZEL_ERR_BAD_VALUE"),
        (lambda w: w.set_repeat_limit(2**31), zel_filter.BadValueError, "ZEL_ERR_BAD_VALUE"),
    ],
)
def test_refused_values(sim, wheel, action, error, name):
    with pytest.raises(error) as caught:
        action(wheel)
    assert caught.value.name == name and caught.value.code == 3
    assert sim.wheels[0].true_position == 0


def test_wrong_types_are_type_errors(sim, wheel):
    for bad in (1.0, "1", True, None):
        with pytest.raises(TypeError):
            wheel.move(bad)
    with pytest.raises(ValueError, match="poll must be a positive number"):
        wheel.move(3, poll=0)
    assert sim.wheels[0].true_position == 0  # refused before anything was sent


def test_busy_while_moving(sim):
    slow = sim.add_wheel(7, ms_per_slot=400)
    with zel_filter.open(slow.id) as wheel:
        wheel.move(6, wait=False)
        with pytest.raises(zel_filter.BusyError) as caught:
            wheel.move(1)
        assert caught.value.name == "ZEL_ERR_MOVING"
        assert "cannot move wheel %d to position 1: the wheel is busy" % slow.id in str(caught.value)


def test_fault_is_raised_with_its_hardware_code_and_cleared(sim, wheel):
    sim.wheels[0].inject_fault(42)
    with pytest.raises(zel_filter.FaultError) as caught:
        wheel.position
    assert (caught.value.hw_error, caught.value.position, caught.value.name) == (42, None, "ZEL_ERR_FAULT")
    assert "hardware error code 42" in str(caught.value)
    assert wheel.hw_error == 42
    # Automatic clearing sent the wheel a clear: it moves again.
    assert wheel.move(2) == 2


def test_fault_without_automatic_clearing_keeps_the_wheel_busy(sim, wheel):
    wheel.set_auto_clear_error(False)
    sim.wheels[0].inject_fault(9)
    with pytest.raises(zel_filter.FaultError):
        wheel.position
    with pytest.raises(zel_filter.BusyError):
        wheel.move(3)
    wheel.set_auto_clear_error(True)
    with pytest.raises(zel_filter.FaultError):
        wheel.position  # this poll clears it
    assert wheel.move(3) == 3


def test_a_missed_move_is_reissued_until_the_limit(sim, wheel):
    sim.wheels[0].stop_off_target(1)
    assert wheel.move(3) == 3  # re-issued once, transparently
    wheel.set_repeat_limit(0)
    sim.wheels[0].stop_off_target(1)
    with pytest.raises(zel_filter.FaultError) as caught:
        wheel.move(5)
    assert (caught.value.position, caught.value.hw_error) == (6, None)
    assert "kept stopping off target (last at position 6)" in str(caught.value)


def test_timeout_raises_move_timeout(sim):
    slow = sim.add_wheel(7, ms_per_slot=400)
    with zel_filter.open(slow.id) as wheel:
        started = time.monotonic()
        with pytest.raises(zel_filter.MoveTimeout) as caught:
            wheel.move(6, timeout=0.3, poll=0.05)
        waited = time.monotonic() - started
        assert 0.5 <= waited < 1.5  # 0.2 s command, then 0.3 s of polling
        assert isinstance(caught.value, TimeoutError) and caught.value.code is None
        assert "did not reach slot 6 within 0.3 s" in str(caught.value)


def test_unplug_during_a_move_raises_removed(sim):
    slow = sim.add_wheel(7, ms_per_slot=300)
    slow_id = slow.id
    wheel = zel_filter.open(slow_id)
    threading.Timer(0.4, slow.unplug).start()
    with pytest.raises(zel_filter.RemovedError) as caught:
        wheel.move(6)
    assert caught.value.name == "ZEL_ERR_REMOVED"
    # The next listing closes it in the library; this object stays dead even
    # when a new wheel takes its ID.
    assert [w.id for w in zel_filter.wheels()] == [0, 1]
    replacement = sim.add_wheel(4, ms_per_slot=FAST)
    assert slow.id is None and replacement.id == slow_id
    with zel_filter.open(replacement.id) as other:
        with pytest.raises(zel_filter.RemovedError, match="list the wheels and open it again"):
            wheel.move(1)
        assert other.slot_count == 4 and other.position == 0
    wheel.close()


def test_not_open_and_unknown_ids(sim):
    with pytest.raises(zel_filter.BadIdError) as caught:
        zel_filter.Wheel(9)
    assert (caught.value.code, caught.value.name) == (2, "ZEL_ERR_BAD_ID")
    with pytest.raises(zel_filter.BadIdError):
        zel_filter.open(128)
    wheel = zel_filter.Wheel(1)
    wheel.close()
    wheel.close()  # twice is fine
    assert wheel.closed and repr(wheel) == "<zel_filter.Wheel 1, closed>"
    for action in (lambda: wheel.position, lambda: wheel.move(1), lambda: wheel.serial):
        with pytest.raises(zel_filter.NotOpenError) as caught:
            action()
        assert caught.value.name == "ZEL_ERR_NOT_OPEN"


def test_a_large_wheel_moves_either_way_right_after_opening():
    # The library needs a position read before such a move; the first move makes one.
    zel_filter.simulate(1, 9, ms_per_slot=FAST)
    with zel_filter.open(0) as wheel:
        wheel.bidirectional = True
        assert wheel.move(8) == 8


def test_a_fault_held_before_opening_shows_in_hw_error(sim):
    sim.wheels[0].inject_fault(17)
    with zel_filter.open(0) as wheel:
        # Reading the slot count at open cleared it; its code stays readable.
        assert wheel.hw_error == 17
        assert wheel.move(2) == 2
        assert wheel.hw_error == 0


def test_with_closes_on_exit_and_on_error(sim):
    with pytest.raises(RuntimeError):
        with zel_filter.open(0) as wheel:
            raise RuntimeError("boom")
    assert wheel.closed
    with pytest.raises(zel_filter.NotOpenError):
        wheel.position
    # Closed in the library as well: a listing opens and closes it again freely.
    assert zel_filter.wheels()[0].slot_count == 7


def test_two_holds_on_one_wheel_share_the_open(sim):
    first = zel_filter.open(0)
    second = zel_filter.open(0)
    first.bidirectional = True
    first.close()
    assert second.bidirectional is True  # still open, settings kept
    assert second.move(1) == 1
    second.close()


def test_two_threads_move_two_wheels_at_once(sim):
    slow = [sim.add_wheel(7, ms_per_slot=100) for _ in range(2)]
    opened = [zel_filter.open(w.id) for w in slow]
    results = {}

    def run(wheel):
        for slot in (6, 2):
            results.setdefault(wheel.id, []).append(wheel.move(slot))

    threads = [threading.Thread(target=run, args=(w,)) for w in opened]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=20)
    elapsed = time.monotonic() - started
    assert results == {w.id: [6, 2] for w in opened}
    # One wheel alone needs 2 x (0.2 s + its travel: 6 + 3 slots of 0.1 s) = 1.3 s.
    assert elapsed < 2.2
    for w in opened:
        w.close()


def test_async_move_does_not_block_the_loop(sim):
    slow = sim.add_wheel(7, ms_per_slot=100)

    async def scenario():
        with zel_filter.open(slow.id) as wheel:
            ticks = 0

            async def ticker():
                nonlocal ticks
                while True:
                    await asyncio.sleep(0.02)
                    ticks += 1

            task = asyncio.ensure_future(ticker())
            started = time.monotonic()
            settled = await wheel.move_async(5, timeout=10)
            elapsed = time.monotonic() - started
            task.cancel()
            with pytest.raises(zel_filter.MoveTimeout):
                await wheel.move_async(4, timeout=0.1)  # six slots: 0.6 s
            return settled, elapsed, ticks, await wheel.calibrate_async(timeout=10)

    settled, elapsed, ticks, calibrated = asyncio.run(scenario())
    assert settled == 5 and calibrated == slow.true_position
    # The loop kept running all through the move (0.7 s: about 35 ticks).
    assert ticks >= elapsed / 0.02 * 0.5


def test_listing_opening_and_moving_from_several_threads(sim):
    """Moves on one wheel, opens and closes of another and listings, all at
    once: each thread gets its own results and no error."""
    failures = []
    moved = []

    def mover():
        try:
            with zel_filter.open(0) as wheel:
                for slot in (3, 6, 1):
                    moved.append(wheel.move(slot))
        except Exception as error:  # reported below
            failures.append(error)

    def opener():
        try:
            for _ in range(2):
                with zel_filter.open(1) as wheel:
                    assert wheel.slot_count == 5
        except Exception as error:
            failures.append(error)

    def lister():
        try:
            for _ in range(2):
                assert [(w.id, w.slot_count) for w in zel_filter.wheels()] == [(0, 7), (1, 5)]
        except Exception as error:
            failures.append(error)

    threads = [threading.Thread(target=f) for f in (mover, opener, lister)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads)
    assert failures == [] and moved == [3, 6, 1]
    assert sim.wheels[0].true_position == 1


def test_the_rig_is_the_one_every_front_end_simulates():
    zel_filter.simulate(3, ms_per_slot=FAST)
    seen = []
    for info in zel_filter.wheels():
        with zel_filter.open(info.id) as wheel:
            seen.append((wheel.title, wheel.slot_count, str(wheel.firmware)))
    assert seen == [
        ("ZEL(LRGB)", 7, "3.1.0"),
        ("ZEL(NB)", 5, "3.1.0"),
        ("ZEL #2", 8, "3.0.8"),
    ]
    with zel_filter.open(1) as wheel:
        assert wheel.serial == "123456789ABCDEF2"
        wheel.alias = ""
        assert wheel.title == "ZEL 123456789ABCDEF2"


def test_an_alias_error_is_a_bad_value(wheel):
    assert issubclass(zel_filter.AliasError, zel_filter.BadValueError)
    with pytest.raises(zel_filter.BadValueError, match="an alias has 1 to 8 characters"):
        wheel.alias = "a.b"


def test_a_fault_at_the_move_command_carries_the_hardware_code(sim, wheel):
    wheel.position
    sim.wheels[0].inject_fault(33)
    with pytest.raises(zel_filter.FaultError) as caught:
        wheel.move(3)
    assert (caught.value.hw_error, caught.value.name) == (33, "ZEL_ERR_FAULT")
    assert "hardware error code 33" in str(caught.value)


def test_move_by_filter_name(sim, wheel):
    wheel.filter_names = ["L", "R", "G", "B", "Ha", "HA", b"Caf\xc3\xa9".decode()]
    cases = [("G", 2), ("g", 2), ("HA", 5), ("Ha", 4), (b"caf\xe9", 6), ("Filter 1", None)]
    for name, slot in cases:
        if slot is None:
            with pytest.raises(zel_filter.BadValueError, match="has no filter named"):
                wheel.move(name)
        else:
            assert wheel.move(name) == slot, name
    # "ha" matches two names without regard to case: neither is picked.
    with pytest.raises(zel_filter.BadValueError, match="no filter named 'ha'"):
        wheel.move("ha")
    with pytest.raises(TypeError):
        wheel.move("3")
    assert wheel.position == 6


@pytest.mark.parametrize("first", ["position", "move", "hw_error", "name", "serial"])
def test_an_unplugged_wheel_raises_removed_while_another_thread_lists(sim, first):
    # The window of a listing in another thread: the library has closed the
    # unplugged wheel and freed its ID, and this package has not marked its
    # hold gone yet. Every call must say RemovedError, the first one included.
    plugged = sim.add_wheel(7, ms_per_slot=FAST)
    actions = {
        "position": lambda w: w.position,
        "move": lambda w: w.move(3),
        "hw_error": lambda w: w.hw_error,
        "name": lambda w: w.name,
        "serial": lambda w: w.serial,
    }
    with zel_filter.open(plugged.id) as wheel:
        plugged.unplug()
        sim.library.ZELGetNum()  # the other thread's listing, half done
        for name in [first] + [n for n in actions if n != first]:
            with pytest.raises(zel_filter.RemovedError, match="no longer connected"):
                actions[name](wheel)


def test_names_and_offsets_follow_the_shared_rules(sim, wheel):
    # Latin-1 bytes a decoder kept as surrogates are stored as the letters they are.
    wheel.filter_names = ["L", b"Caf\xe9".decode("utf-8", "surrogateescape")]
    assert wheel.filter_names[:3] == ["L", "Caf\u00e9", "Filter 3"]
    for names, rule in ((["x" * 33], zel_filter.FILTER_NAME_RULE), (["L", " R"], zel_filter.FILTER_NAME_RULE)):
        with pytest.raises(zel_filter.BadValueError) as caught:
            wheel.filter_names = names
        assert str(caught.value).endswith(rule)
    with pytest.raises(zel_filter.BadValueError, match=zel_filter.FOCUS_OFFSET_RULE):
        wheel.focus_offsets = [0, 100001]
    assert wheel.filter_names[:2] == ["L", "Caf\u00e9"] and wheel.focus_offsets[1] == 0
