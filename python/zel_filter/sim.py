"""The simulator build: wheels without hardware, for examples and tests.

:func:`simulate` loads the simulator build of the library (the same nineteen
functions over a simulated bus of firmware models, in real time) and makes it
the library every call of this package goes to. Its wheels can be unplugged,
put into fault, or made to stop off target, and given every fault a real
wheel or its host shows (:meth:`SimWheel.stage`, :meth:`Simulator.run_script`);
``simulate(speed=0)`` takes the waits out; :func:`replay` plugs in a wheel
that answers as the one recorded in a ``ZEL_TRACE`` file did.
"""

from __future__ import annotations

import ctypes
import os
import threading
from typing import List, Optional, Sequence, Tuple, Union

from . import _library
from ._library import ZELSIM_WHEEL, Library
from .alias import alias_bytes, alias_problem
from .errors import AliasError, LibraryNotFoundError, SimulatorError
from .wheel import _listing

_lock = threading.Lock()
_current: Optional["Simulator"] = None

# The faults of SimWheel.stage, by the words of the fault script.
FAULTS = {
    "fail-read": 1,
    "fail-write": 2,
    "vanish": 3,
    "silent-firmware": 4,
    "busy": 5,
    "state": 6,
    "unsettled": 7,
    "zero-readings": 8,
    "report-length": 9,
    "held": 10,
    "fault": 11,
    "off-target": 12,
}

_MESSAGE_SIZE = 512


def _check_range(value: int, low: int, high: int, what: str) -> None:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    if not low <= value <= high:
        raise SimulatorError("%s %d is outside %d to %d" % (what, value, low, high))


class SimWheel:
    """One simulated wheel. ``id`` is its wheel ID from the listing made when
    it was plugged in (None when it got none)."""

    def __init__(self, simulator: "Simulator", handle: int, slots: int, alias: str) -> None:
        self._simulator = simulator
        self.handle = handle
        self.slots = slots
        self.alias = alias
        self.id: Optional[int] = None
        self.plugged = True

    def __repr__(self) -> str:
        return "<zel_filter.SimWheel handle %d, id %s, %d slots>" % (self.handle, self.id, self.slots)

    def _library(self) -> Library:
        return self._simulator.library

    def unplug(self) -> None:
        """Takes the wheel off the bus: calls on it fail with RemovedError,
        and the next listing closes it and frees its ID."""
        if self._library().ZELSimRemoveWheel(self.handle) != 0:
            raise SimulatorError("simulated wheel %d is not plugged in" % self.handle)
        self.plugged = False

    def inject_fault(self, hw_error: int = 1) -> None:
        """Puts the wheel into its fault state with this hardware error code (0 to 255)."""
        _check_range(hw_error, 0, 255, "hardware error code")
        if self._library().ZELSimInjectFault(self.handle, hw_error) != 0:
            raise SimulatorError("simulated wheel %d is not plugged in" % self.handle)

    def stop_off_target(self, moves: int = 1) -> None:
        """The wheel's next ``moves`` moves stop one slot past their target."""
        _check_range(moves, 0, 2**31 - 1, "number of moves")
        if self._library().ZELSimStopOffTarget(self.handle, moves) != 0:
            raise SimulatorError("simulated wheel %d is not plugged in" % self.handle)

    def stage(self, fault: str, value: int = 0, count: int = 1, *, after_status_reads: int = 0) -> None:
        """Stages one of :data:`FAULTS` on the wheel, as ``ZELSimStage``: it
        starts once the wheel has answered ``after_status_reads`` more status
        queries. ``value`` is the milliseconds of ``busy`` and ``held`` (-1:
        held until staged again with 0), the state byte of ``state``, the
        code of ``fault`` or the input length of ``report-length``; ``count``
        is how many transfers or replies it takes (-1: every one), or the
        output length of ``report-length``."""
        if fault not in FAULTS:
            raise SimulatorError("no fault %r (known: %s)" % (fault, ", ".join(sorted(FAULTS))))
        for number, what in ((value, "value"), (count, "count"), (after_status_reads, "after_status_reads")):
            _check_range(number, -1, 2**31 - 1, what)
        if self._library().ZELSimStage(self.handle, after_status_reads, FAULTS[fault], value, count) != 0:
            raise SimulatorError("simulated wheel %d is not plugged in" % self.handle)

    @property
    def divergence(self) -> Optional[str]:
        """For a replayed wheel: where the program left the recording
        ("request N: expected ..., got ..."), None while it follows it."""
        text = ctypes.create_string_buffer(1024)
        if self._library().ZELSimReplayDivergence(self.handle, text, len(text)) != 1:
            return None
        return text.value.decode("utf-8", "replace")

    @property
    def true_position(self) -> Optional[int]:
        """Where the model's wheel stands (None while it moves or once unplugged)."""
        position = self._library().ZELSimPosition(self.handle)
        return position if position >= 0 else None


class Simulator:
    """The simulated bus and the wheels plugged in through it."""

    def __init__(self, library: Library) -> None:
        self.library = library
        self.wheels: List[SimWheel] = []

    def add_wheel(
        self,
        slots: int = 7,
        *,
        alias: str = "",
        firmware: Tuple[int, int, int] = (3, 1, 0),
        slots_b: int = 5,
        serial: Optional[bytes] = None,
        ms_per_slot: int = 150,
    ) -> SimWheel:
        """Plugs in a wheel standing at its first slot, lists the wheels, and
        returns it with its wheel ID.

        ``firmware`` below 3.0.9 lacks the serial-number and alias commands;
        ``slots_b`` is the second wheel of dual-wheel firmware (major above 15).
        ``serial`` is the 12 raw bytes of the firmware's serial reply; by
        default the n-th wheel of this simulator gets serial number
        ``123456789ABCDEFn`` (n counted from 1, in hex).
        """
        wheel = self._plug(slots, alias, firmware, slots_b, serial, ms_per_slot)
        self.refresh()
        return wheel

    def _plug(
        self,
        slots: int,
        alias: str,
        firmware: Tuple[int, int, int],
        slots_b: int,
        serial: Optional[bytes],
        ms_per_slot: int,
    ) -> SimWheel:
        problem = alias_problem(alias)
        if problem is not None:
            raise AliasError(problem)
        # ctypes would wrap values out of range round to accepted ones.
        _check_range(slots, 1, 255, "slot count")
        _check_range(slots_b, 1, 255, "slot count of wheel B")
        for part in firmware:
            _check_range(part, 0, 255, "firmware version part")
        _check_range(ms_per_slot, 0, 2**32 - 1, "travel time per slot")
        config = ZELSIM_WHEEL()
        self.library.ZELSimDefaultWheel(config)
        config.slots = slots
        config.slotsB = slots_b
        config.major, config.minor, config.build = firmware
        data = alias_bytes(alias)
        config.alias[: len(data)] = list(data)
        if serial is None:
            # Like the tools' demo wheels: the last digit of the serial number
            # counts the wheels plugged in through this simulator, from 1.
            config.serial[11] = (len(self.wheels) + 1) % 16
        else:
            raw = bytes(serial)
            if len(raw) != 12:
                raise SimulatorError("a simulated serial reply has 12 bytes, not %d" % len(raw))
            config.serial[:] = list(raw)
        config.msPerSlot = ms_per_slot
        handle = self.library.ZELSimAddWheel(config)
        if handle < 0:
            raise SimulatorError("the simulator refused a wheel of %d slots" % slots)
        wheel = SimWheel(self, handle, slots, alias)
        self.wheels.append(wheel)
        return wheel

    def refresh(self) -> None:
        """Lists the wheels and gives each plugged wheel its current ID."""
        ids = _listing(self.library)
        plugged = [w for w in self.wheels if w.plugged]
        for wheel in self.wheels:
            wheel.id = None
        # The bus lists its wheels in the order they were plugged in.
        if len(ids) == len(plugged):
            for wheel, wheel_id in zip(plugged, ids):
                wheel.id = wheel_id

    def run_script(self, text: str) -> None:
        """Applies a fault script (one step per line, as ``zelwheel
        --simulate-script`` reads it); a bad line raises SimulatorError and
        applies nothing."""
        message = ctypes.create_string_buffer(_MESSAGE_SIZE)
        if self.library.ZELSimRunScript(text.encode("utf-8"), message, len(message)) != 0:
            raise SimulatorError(message.value.decode("utf-8", "replace"))

    def load_script(self, path: "Union[str, os.PathLike[str]]") -> None:
        """Applies the fault script in a file."""
        message = ctypes.create_string_buffer(_MESSAGE_SIZE)
        if self.library.ZELSimLoadScript(os.fsencode(path), message, len(message)) != 0:
            raise SimulatorError(message.value.decode("utf-8", "replace"))

    def add_other_device(self, vendor_id: int, product_id: int) -> int:
        """Plugs in a HID device that is not a wheel; returns its handle."""
        _check_range(vendor_id, 0, 0xFFFF, "vendor ID")
        _check_range(product_id, 0, 0xFFFF, "product ID")
        return int(self.library.ZELSimAddOtherDevice(vendor_id, product_id))

    def set_speed(self, percent: int) -> None:
        """The library's waits and the wheels' travel take ``percent`` of
        their time (100: as on a real wheel, 0: none)."""
        _check_range(percent, 0, 10000, "speed")
        if self.library.ZELSimSetWaitScale(percent) != 0:
            raise SimulatorError("the simulator refused the speed %d" % percent)

    def unplug_all(self) -> None:
        """Unplugs every wheel still plugged in and lists the wheels."""
        for wheel in self.wheels:
            if wheel.plugged:
                wheel.unplug()
        self.refresh()


def _simulator_library() -> Library:
    current = _library.current()
    if current is not None and current.simulated:
        return current
    # $ZEL_FILTER_LIBRARY may name the simulator build itself.
    if os.environ.get(_library.LIBRARY_ENV):
        try:
            chosen = _library.load(simulated=False)
        except LibraryNotFoundError:
            chosen = None
        if chosen is not None and chosen.simulated:
            return chosen
    return _library.load(simulated=True)


def rig_wheel(library: Library, number: int) -> ZELSIM_WHEEL:
    """The number-th wheel (from 0) of the simulated rig every front end plugs
    in (``zelwheel --simulate``, ``zel-alpaca --simulate``, the INDI driver's
    simulation): wheel 0 ``ZEL(LRGB)`` with 7 slots, wheel 1 ``ZEL(NB)`` with
    5, from wheel 2 on 8-slot wheels with firmware 3.0.8."""
    config = ZELSIM_WHEEL()
    if library.ZELSimRigWheel(number, config) != 0:
        raise SimulatorError("the simulated rig has no wheel %d" % number)
    return config


def _fresh_simulator(library: Library, speed: int) -> Simulator:
    """Makes library the package's library and takes its bus over from the
    previous simulator, whose wheels are unplugged."""
    global _current
    _library.use(library)
    with _lock:
        previous, _current = _current, None
    if previous is not None:
        # Listed once empty, so that the library frees the old wheels' IDs and
        # the new wheels take the lowest ones.
        previous.unplug_all()
    simulator = Simulator(library)
    simulator.set_speed(speed)
    return simulator


def simulate(
    wheels: int = 2,
    slots: Union[None, int, Sequence[int]] = None,
    *,
    aliases: Optional[Sequence[str]] = None,
    firmware: Optional[Tuple[int, int, int]] = None,
    ms_per_slot: int = 150,
    speed: int = 100,
) -> Simulator:
    """Switches this package to the simulator build and plugs in ``wheels``
    simulated wheels, then lists them so that their IDs are ready for
    :func:`open`.

    By default they are the wheels of the rig every front end simulates (see
    :func:`rig_wheel`), with the same serial numbers, so that names saved
    through one front end show in the others. ``slots`` (one count for all,
    or one per wheel), ``aliases`` and ``firmware`` replace the rig's.

    The library is ``$ZEL_FILTER_LIBRARY`` when that is the simulator build,
    else ``$ZEL_FILTER_SIM_LIBRARY``, else ``libZEL_filter_sim.so.1`` from the
    package folder or the system. Calling it again unplugs the wheels of the
    previous call first, so each call starts from a known bus.

    ``speed`` is the percentage of their time that the library's own waits
    and the wheels' travel take: 100 as on a real wheel, 0 none at all, so
    that a test suite runs in milliseconds.
    """
    global _current
    _check_range(speed, 0, 10000, "speed")
    library = _simulator_library()
    counts: Optional[List[int]] = None
    if slots is not None:
        counts = [slots] * wheels if isinstance(slots, int) else list(slots)
        if len(counts) != wheels:
            raise SimulatorError("%d slot counts given for %d wheels" % (len(counts), wheels))
    names = list(aliases) if aliases is not None else None
    if names is not None and len(names) != wheels:
        raise SimulatorError("%d aliases given for %d wheels" % (len(names), wheels))
    simulator = _fresh_simulator(library, speed)
    for number in range(wheels):
        rig = rig_wheel(library, number)
        simulator._plug(
            counts[number] if counts is not None else rig.slots,
            names[number] if names is not None else bytes(rig.alias).rstrip(b"\0").decode("ascii"),
            firmware if firmware is not None else (rig.major, rig.minor, rig.build),
            rig.slotsB,
            bytes(rig.serial),
            ms_per_slot,
        )
    simulator.refresh()
    with _lock:
        _current = simulator
    return simulator


def replay(path: "Union[str, os.PathLike[str]]", *, speed: int = 100) -> SimWheel:
    """Switches this package to the simulator build, as :func:`simulate`
    does, and plugs in one wheel that answers as the first device recorded in
    a ``ZEL_TRACE`` file did, under that device's name as its path. Once the
    program asks something the recording did not see, the wheel is gone
    (calls raise RemovedError) and :attr:`SimWheel.divergence` says where."""
    global _current
    library = _simulator_library()
    simulator = _fresh_simulator(library, speed)
    handle = library.ZELSimAddRecordedWheel(os.fsencode(path))
    if handle < 0:
        raise SimulatorError("cannot replay %s: it cannot be read, or records no report" % os.fspath(path))
    wheel = SimWheel(simulator, handle, 0, "")
    simulator.wheels.append(wheel)
    simulator.refresh()
    with _lock:
        _current = simulator
    return wheel
