"""Wheels: listing, opening, moving, and everything a wheel reports."""

from __future__ import annotations

import asyncio
import ctypes
import threading
import time
from dataclasses import dataclass
from typing import Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple, Union

from . import _holders, _library
from ._library import ZEL_ALIAS, ZEL_INFO, ZEL_SERIAL, Library
from .alias import alias_bytes, alias_from_name, alias_problem
from .errors import (
    AliasError,
    BadValueError,
    FaultError,
    InUseError,
    MoveTimeout,
    NotOpenError,
    RemovedError,
    UnsupportedError,
    error_for,
)
from .settings import SettingsStore, WheelSettings
from .text import (
    filter_name_problem,
    find_filter_slot,
    focus_offset_problem,
    is_number_like,
    filter_at_position,
    to_text,
    wheel_title,
)

_OK = 0
_BAD_ID = 2
_REMOVED = 4
_FAULT = 6
_NOT_OPEN = 9

_INT_MIN = -(2**31)
_INT_MAX = 2**31 - 1

# Room for any input report of the wheel.
_REPLY_BUFFER = 128
# The wheel's reports carry at least this many bytes.
_SHORTEST_REPLY = 16


class Firmware(NamedTuple):
    """A firmware version; ``str()`` gives ``"3.1.0"``."""

    major: int
    minor: int
    build: int

    def __str__(self) -> str:
        return "%d.%d.%d" % (self.major, self.minor, self.build)


@dataclass(frozen=True)
class WheelInfo:
    """One connected wheel as listed by :func:`wheels`.

    ``name`` is the display name (``"ZEL"`` or ``"ZEL(alias)"``), ``alias``
    the alias in it (empty when none), ``slot_count`` the number of slots, or
    None when the wheel could not be opened to read it.
    """

    id: int
    name: str
    alias: str
    slot_count: Optional[int]


def _c_int(value: int, what: str) -> int:
    # ctypes would wrap a larger value around silently: 2**32 + 1 would become 1.
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    if not _INT_MIN <= value <= _INT_MAX:
        raise BadValueError("%s %d is out of range" % (what, value), 3)
    return value


def _check_poll(poll: float) -> None:
    if not poll > 0:
        raise ValueError("poll must be a positive number of seconds, not %r" % (poll,))


class _Entry:
    """This process's hold on one open wheel ID, shared by every Wheel object
    on it: the wheel is opened for the first and closed after the last."""

    def __init__(self, library: Library, wheel_id: int) -> None:
        self.library = library
        self.id = wheel_id
        self.lock = threading.Lock()  # open, close and listing reads of this ID
        self.users = 0
        self.slot_count = 0
        self.serial: Optional[str] = None  # read once: it does not change while connected
        # The library refuses a bidirectional first move on a wheel of more
        # than 6 slots until it has read a position since opening.
        self.position_read = False
        # The library closed the wheel (its device left): the ID may already
        # name another wheel, which must never be driven through this hold.
        self.gone = False


_registry_lock = threading.Lock()
# Keyed by the library object itself, which keeps it alive: an id() could be
# reused by another library loaded later.
_entries: Dict[Tuple[Library, int], _Entry] = {}
_listed: Dict[Library, bool] = {}


def _entry(library: Library, wheel_id: int) -> _Entry:
    """The one live hold on an ID. It stays in the table for good (there are
    at most 128 IDs), so that everyone who opens, closes or reads the ID
    takes the same lock; a hold marked gone is replaced by a fresh one.
    Callers check ``gone`` again once they hold its lock."""
    with _registry_lock:
        key = (library, wheel_id)
        entry = _entries.get(key)
        if entry is None or entry.gone:
            entry = _Entry(library, wheel_id)
            _entries[key] = entry
        return entry


def _listing(library: Library) -> List[int]:
    """Lists the wheels (ZELGetNum, ZELGetID) and returns their IDs in order.

    Every wheel this process holds open is checked afterwards: one the library
    has closed because its device left is marked gone.
    """
    count = library.ZELGetNum()
    ids: List[int] = []
    value = ctypes.c_int(-1)
    for index in range(count):
        if library.ZELGetID(index, ctypes.byref(value)) == _OK:
            ids.append(value.value)
    with _registry_lock:
        _listed[library] = True
        held = [e for e in _entries.values() if e.library is library and e.users > 0]
    for entry in held:
        with entry.lock:
            if entry.users > 0 and library.ZELGetHWErrorCode(entry.id, None) in (_BAD_ID, _NOT_OPEN):
                entry.gone = True
    return ids


def _listing_index(library: Library, wheel_id: int) -> Optional[int]:
    """The ID's place in the last listing (no new listing made); None when not in it."""
    value = ctypes.c_int(-1)
    for index in range(128):
        if library.ZELGetID(index, ctypes.byref(value)) != _OK:
            return None
        if value.value == wheel_id:
            return index
    return None


def _product_ids(library: Library) -> Tuple[int, int]:
    ids = (ctypes.c_int * 2)()
    library.ZELGetProductIDs(ids)
    return ids[0], ids[1]


def _ensure_listed(library: Library) -> None:
    with _registry_lock:
        listed = _listed.get(library, False)
    if not listed:
        _listing(library)


def _read_info(library: Library, wheel_id: int) -> Tuple[int, ZEL_INFO]:
    info = ZEL_INFO()
    return library.ZELGetProperty(wheel_id, ctypes.byref(info)), info


def _describe(library: Library, wheel_id: int) -> Optional[WheelInfo]:
    """Name, alias and slot count of one listed wheel; None when it left meanwhile."""
    while True:
        entry = _entry(library, wheel_id)
        with entry.lock:
            if entry.gone:
                continue  # the listing just retired it: use the fresh hold
            slot_count: Optional[int] = None
            if entry.users > 0:
                code, info = _read_info(library, wheel_id)
                if code == _OK:
                    slot_count = info.SlotCount
            elif library.ZELOpen(wheel_id) == _OK:
                # Opened only for the reading: the slot count is read on an open wheel.
                try:
                    code, info = _read_info(library, wheel_id)
                    if code == _OK:
                        slot_count = info.SlotCount
                finally:
                    library.ZELClose(wheel_id)
            else:
                # It cannot be opened (no access to the device, say): still its name.
                code, info = _read_info(library, wheel_id)
            break
    if code == _BAD_ID:
        return None
    name = to_text(bytes(info.Name))
    return WheelInfo(wheel_id, name, alias_from_name(name), slot_count)


def wheels() -> List[WheelInfo]:
    """The wheels connected now, from one listing, in the order the system lists them.

    Wheels not open in this process are opened briefly to read their slot
    count: about half a second per wheel.
    """
    library = _library.active()
    described = [_describe(library, wheel_id) for wheel_id in _listing(library)]
    return [info for info in described if info is not None]


def sdk_version() -> str:
    """The library's version text, ``"1, 7"``."""
    text = _library.active().ZELGetSDKVersion()
    return str(text.decode("ascii", "replace")) if text else ""


def product_ids() -> Tuple[int, int]:
    """The two USB product IDs the library looks for."""
    ids = (ctypes.c_int * 2)()
    _library.active().ZELGetProductIDs(ids)
    return ids[0], ids[1]


def open(wheel_id: int, *, settings: Optional[SettingsStore] = None) -> "Wheel":  # noqa: A001
    """Opens a wheel; use as ``with zel_filter.open(0) as wheel:`` to close it on exit."""
    return Wheel(wheel_id, settings=settings)


class Wheel:
    """An open wheel. Opened on construction, closed by :meth:`close` or on
    leaving a ``with`` block (also when the block raises).

    ``wheel_id`` is an ID from :func:`wheels`; when no listing has been made
    in this process yet, one is made first. Several ``Wheel`` objects may hold
    the same ID; the wheel stays open until the last one closes. Different
    threads may use different wheels (or the same one) at once.

    Filter names and focus offsets are kept in ``settings`` (by default the
    settings file shared with the other front ends, see
    :class:`zel_filter.SettingsStore`), under the wheel's serial number.
    """

    def __init__(
        self, wheel_id: int, *, settings: Optional[SettingsStore] = None, _lib: Optional[Library] = None
    ) -> None:
        library = _lib or _library.active()
        _c_int(wheel_id, "wheel ID")
        self._library = library
        self._id = wheel_id
        self._closed = True
        self._settings = settings
        _ensure_listed(library)
        while True:
            entry = _entry(library, wheel_id)
            with entry.lock:
                if entry.gone:
                    continue
                if entry.users == 0:
                    self._open_wheel(entry)
                entry.users += 1
                break
        self._entry = entry
        self._closed = False

    def _open_wheel(self, entry: _Entry) -> None:
        library, wheel_id = self._library, self._id
        code = library.ZELOpen(wheel_id)
        if code == _REMOVED and not library.simulated:
            # Refused as for an unplugged wheel; a node still there, locked by
            # another program, means that program has it.
            holder = _holders.holder_of(_product_ids(library), _listing_index(library, wheel_id))
            if holder is not None:
                raise InUseError(
                    "cannot open wheel %d: it is %s; one program at a time owns a wheel: close it there, or "
                    "share it through the INDI driver or the Alpaca server" % (wheel_id, _holders.holder_text(*holder)),
                    code,
                    holder[0],
                    holder[1],
                )
        if code != _OK:
            raise error_for(code, "cannot open wheel %d" % wheel_id)
        code, info = _read_info(library, wheel_id)
        if code != _OK:
            library.ZELClose(wheel_id)
            raise error_for(code, "cannot read the slot count of wheel %d" % wheel_id)
        entry.slot_count = info.SlotCount
        entry.serial = None
        entry.position_read = False

    # -- life -----------------------------------------------------------------

    def close(self) -> None:
        """Closes the wheel (after the calls in progress on it have finished).
        Closing twice does nothing."""
        entry = getattr(self, "_entry", None)
        if entry is None:
            return
        with entry.lock:
            if self._closed:
                return
            self._closed = True
            entry.users -= 1
            if entry.users == 0 and not entry.gone:
                self._library.ZELClose(self._id)
                entry.serial = None

    def __enter__(self) -> "Wheel":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # interpreter shutdown: the library may be gone
            pass

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return "<zel_filter.Wheel %d, %s>" % (self._id, state)

    @property
    def closed(self) -> bool:
        return self._closed

    # -- calls ----------------------------------------------------------------

    def _check(self) -> None:
        if self._closed:
            raise NotOpenError("wheel %d: the wheel is not open (closed in this program)" % self._id, _NOT_OPEN)
        if self._entry.gone:
            raise RemovedError(
                "wheel %d: the wheel is no longer connected; list the wheels and open it again" % self._id,
                _REMOVED,
            )

    def _call(self, function: str, what: str, *args: object) -> None:
        """Calls a per-wheel function; ``what`` names the action for the error,
        with ``{id}`` for the wheel ID."""
        self._check()
        code = getattr(self._library, function)(self._id, *args)
        if code != _OK:
            raise self._error(code, what.format(id=self._id))

    def _error(self, code: int, what: str) -> Exception:
        """The exception for a failed call on this open wheel."""
        if code == _REMOVED:
            # Gone for good: every later call says so, whatever the ID becomes.
            self._entry.gone = True
        if code in (_BAD_ID, _NOT_OPEN) and not self._closed:
            # Open here, yet unknown or closed to the library: it closed the
            # wheel because its device left (a listing in another thread may
            # not have marked it yet), and the ID may already be another's.
            self._entry.gone = True
            return RemovedError(
                "%s: the wheel is no longer connected; list the wheels and open it again (ZEL_ERR_REMOVED)" % what,
                _REMOVED,
            )
        if code == _FAULT:
            hw = ctypes.c_int(0)
            known = self._library.ZELGetHWErrorCode(self._id, ctypes.byref(hw)) == _OK
            return FaultError(
                "%s: the wheel reports a fault (hardware error code %s) (ZEL_ERR_FAULT)"
                % (what, hw.value if known else "unknown"),
                hw_error=hw.value if known else None,
            )
        return error_for(code, what)

    @property
    def id(self) -> int:
        """The wheel ID."""
        return self._id

    @property
    def slot_count(self) -> int:
        """Number of slots, read when the wheel was opened."""
        self._check()
        return self._entry.slot_count

    @property
    def name(self) -> str:
        """The display name: ``"ZEL"``, or ``"ZEL(alias)"`` when the wheel holds an alias."""
        self._check()
        code, info = _read_info(self._library, self._id)
        if code != _OK:
            raise self._error(code, "cannot read the name of wheel %d" % self._id)
        return to_text(bytes(info.Name))

    @property
    def title(self) -> str:
        """How every front end shows the wheel: ``"ZEL(alias)"``, else
        ``"ZEL <serial>"``, else (firmware before 3.0.9) ``"ZEL #<id>"``."""
        try:
            serial = self.serial
        except UnsupportedError:
            serial = ""
        return wheel_title(self.alias, serial, self._id)

    @property
    def alias(self) -> str:
        """The alias stored in the wheel (empty when none). Setting it checks the
        alias rule first (:data:`zel_filter.ALIAS_RULE`); ``""`` clears it."""
        return alias_from_name(self.name)

    @alias.setter
    def alias(self, value: Union[str, bytes]) -> None:
        if not isinstance(value, (str, bytes)):
            raise TypeError("alias must be str, not %s" % type(value).__name__)
        problem = alias_problem(value)
        if problem is not None:
            raise AliasError(problem)
        record = ZEL_ALIAS()
        data = alias_bytes(value)
        record.Data[: len(data)] = list(data)
        self._call("ZELSetID", "cannot store the alias of wheel {id}", record)

    @property
    def position(self) -> Optional[int]:
        """The 0-based slot the wheel stands at, or None while it moves.

        Raises FaultError when the wheel reports a fault (``hw_error`` set) or
        kept stopping off target (``position`` set to the slot reached).
        """
        self._check()
        value = ctypes.c_int(-1)
        code = self._library.ZELGetPosition(self._id, ctypes.byref(value))
        if code in (_OK, _FAULT):
            self._entry.position_read = True
        if code == _OK:
            return value.value if value.value >= 0 else None
        if code == _FAULT:
            if value.value >= 0:
                raise FaultError(
                    "wheel %d kept stopping off target (last at position %d) and the re-issued moves are used up "
                    "(ZEL_ERR_FAULT)" % (self._id, value.value),
                    position=value.value,
                )
            hw = ctypes.c_int(0)
            known = self._library.ZELGetHWErrorCode(self._id, ctypes.byref(hw)) == _OK
            raise FaultError(
                "wheel %d reports a fault (hardware error code %s) (ZEL_ERR_FAULT)"
                % (self._id, hw.value if known else "unknown"),
                hw_error=hw.value if known else None,
            )
        raise self._error(code, "cannot read the position of wheel %d" % self._id)

    @property
    def bidirectional(self) -> bool:
        """Whether moves may go either way (False: one-way, the default at every open)."""
        value = ctypes.c_bool(False)
        self._call("ZELGetDirection", "cannot read the move mode of wheel {id}", ctypes.byref(value))
        return bool(value.value)

    @bidirectional.setter
    def bidirectional(self, value: bool) -> None:
        self._call("ZELSetDirection", "cannot set the move mode of wheel {id}", bool(value))

    @property
    def serial(self) -> str:
        """The serial number as 16 hex digits; UnsupportedError on firmware before 3.0.9."""
        self._check()
        known = self._entry.serial
        if known is not None:
            return known
        record = ZEL_SERIAL()
        self._call("ZELGetSerialNumber", "cannot read the serial number of wheel {id}", ctypes.byref(record))
        self._entry.serial = bytes(record.Data).hex().upper()
        return self._entry.serial

    # -- settings kept by serial number ----------------------------------------

    def _store(self) -> SettingsStore:
        return self._settings if self._settings is not None else SettingsStore()

    def _settings_key(self) -> str:
        try:
            return self.serial
        except UnsupportedError as error:
            raise UnsupportedError(
                "wheel %d has no serial number to keep its settings under (firmware before 3.0.9) "
                "(ZEL_ERR_UNSUPPORTED)" % self._id,
                error.code,
            ) from None

    def settings(self) -> WheelSettings:
        """The wheel's saved settings, read afresh from the settings file."""
        return self._store().get(self._settings_key())

    def update_settings(self, change: Callable[[WheelSettings], None]) -> WheelSettings:
        """Lets ``change`` edit the wheel's settings under the file's lock and saves them."""
        return self._store().update(self._settings_key(), change)

    @property
    def filter_names(self) -> List[str]:
        """A name per slot: the saved one, else ``"Filter N"``. Setting it saves
        the names (at most one per slot; ``""`` keeps the default name)."""
        saved = self.settings()
        return [saved.filter_name(slot) for slot in range(self.slot_count)]

    @filter_names.setter
    def filter_names(self, names: Sequence[str]) -> None:
        saved = list(names)
        if not all(isinstance(n, str) for n in saved):
            raise TypeError("filter names must be str")
        self._check_per_slot(len(saved), "filter names")
        saved = [to_text(n) for n in saved]
        for slot, name in enumerate(saved):
            problem = filter_name_problem(name) if name else None
            if problem:
                raise BadValueError("wheel %d, %s: %s" % (self._id, filter_at_position(slot), problem), 3)

        def change(s: WheelSettings) -> None:
            s.filter_names = saved

        self.update_settings(change)

    @property
    def focus_offsets(self) -> List[int]:
        """A focus offset per slot: the saved one, else 0. Setting it saves them."""
        saved = self.settings()
        return [saved.focus_offset(slot) for slot in range(self.slot_count)]

    @focus_offsets.setter
    def focus_offsets(self, offsets: Sequence[int]) -> None:
        saved = list(offsets)
        for slot, offset in enumerate(saved):
            _c_int(offset, "focus offset")
            problem = focus_offset_problem(offset)
            if problem:
                raise BadValueError("wheel %d, %s: %s" % (self._id, filter_at_position(slot), problem), 3)
        self._check_per_slot(len(saved), "focus offsets")

        def change(s: WheelSettings) -> None:
            s.focus_offsets = saved

        self.update_settings(change)

    def _check_per_slot(self, count: int, what: str) -> None:
        if count > self.slot_count:
            raise BadValueError("%d %s for wheel %d of %d slots" % (count, what, self._id, self.slot_count), 3)

    @property
    def firmware(self) -> Firmware:
        """The firmware version as ``Firmware(major, minor, build)``."""
        major, minor, build = ctypes.c_ubyte(), ctypes.c_ubyte(), ctypes.c_ubyte()
        self._call(
            "ZELGetFirmwareVersion",
            "cannot read the firmware version of wheel {id}",
            ctypes.byref(major),
            ctypes.byref(minor),
            ctypes.byref(build),
        )
        return Firmware(major.value, minor.value, build.value)

    @property
    def hw_error(self) -> int:
        """The hardware error code of the last fault the wheel reported; 0 after a poll without fault."""
        value = ctypes.c_int(0)
        self._call("ZELGetHWErrorCode", "cannot read the hardware error of wheel {id}", ctypes.byref(value))
        return value.value

    def slot_of(self, name: Union[str, bytes]) -> int:
        """The slot of a filter name, as every front end finds it: the slot
        with exactly that name, else the one whose name matches it without
        regard to the case of A to Z; BadValueError when none (or several) do."""
        wanted = to_text(name)
        if is_number_like(wanted):
            # A slot number in a str, never a filter name (the rule forbids those).
            raise TypeError("a slot is an int, not the str %r; a str is a filter name" % wanted)
        shown = self.filter_names
        slot = find_filter_slot(shown, wanted)
        if slot < 0:
            raise BadValueError(
                "wheel %d has no filter named '%s' (filters: %s)" % (self._id, wanted, ", ".join(shown)), 3
            )
        return slot

    def move(
        self, slot: Union[int, str], wait: bool = True, timeout: float = 30.0, poll: float = 0.05
    ) -> Optional[int]:
        """Moves to ``slot`` (0-based), or to the slot of a filter name (see
        :meth:`slot_of`). With ``wait`` (the default) polls until
        the wheel has settled and returns the slot; MoveTimeout after
        ``timeout`` seconds. Without ``wait`` returns None once the move has
        started (follow it with :attr:`position`)."""
        if isinstance(slot, (str, bytes)):
            slot = self.slot_of(slot)
        _c_int(slot, "slot")
        _check_poll(poll)
        self._start_move(slot)
        if not wait:
            return None
        return self._settle(timeout, poll, "reach slot %d" % slot)

    def _start_move(self, slot: int) -> None:
        self._check()
        if not self._entry.position_read:
            # A status poll, no wait: lets a bidirectional move go from the start.
            self.position
        self._call("ZELSetPosition", "cannot move wheel {id} to position %d" % slot, slot)

    def calibrate(self, wait: bool = True, timeout: float = 60.0, poll: float = 0.05) -> Optional[int]:
        """Starts a calibration; with ``wait`` polls until the wheel has settled
        and returns the slot it stands at."""
        _check_poll(poll)
        self._call("ZELCalibrate", "cannot calibrate wheel {id}")
        if not wait:
            return None
        return self._settle(timeout, poll, "finish calibrating")

    def _settle(self, timeout: float, poll: float, goal: str) -> int:
        deadline = time.monotonic() + timeout
        while True:
            position = self.position
            if position is not None:
                return position
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise MoveTimeout("wheel %d did not %s within %g s; it may still be moving" % (self._id, goal, timeout))
            time.sleep(min(poll, remaining))

    async def move_async(self, slot: Union[int, str], timeout: float = 30.0, poll: float = 0.05) -> int:
        """:meth:`move` for event loops: the library calls run in a worker
        thread and the loop sleeps between polls."""
        if isinstance(slot, (str, bytes)):
            name = slot
            slot = await asyncio.get_running_loop().run_in_executor(None, lambda: self.slot_of(name))
        _c_int(slot, "slot")
        _check_poll(poll)
        await asyncio.get_running_loop().run_in_executor(None, lambda: self._start_move(slot))
        return await self._settle_async(timeout, poll, "reach slot %d" % slot)

    async def calibrate_async(self, timeout: float = 60.0, poll: float = 0.05) -> int:
        """:meth:`calibrate` for event loops."""
        _check_poll(poll)
        await asyncio.get_running_loop().run_in_executor(
            None, lambda: self._call("ZELCalibrate", "cannot calibrate wheel {id}")
        )
        return await self._settle_async(timeout, poll, "finish calibrating")

    async def _settle_async(self, timeout: float, poll: float, goal: str) -> int:
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            # A poll may re-issue a missed move and then takes 0.2 s.
            position = await loop.run_in_executor(None, lambda: self.position)
            if position is not None:
                return position
            remaining = deadline - loop.time()
            if remaining <= 0:
                raise MoveTimeout("wheel %d did not %s within %g s; it may still be moving" % (self._id, goal, timeout))
            await asyncio.sleep(min(poll, remaining))

    def send_raw(self, command: bytes, reply: bool = False) -> Optional[bytes]:
        """Sends one raw command report (byte 0 is the report ID, 3) and, with
        ``reply``, returns the input report read 0.2 s later: at least 16
        bytes, up to its last non-zero byte. The result says only that the
        command went out."""
        # memoryview: bytes(5) would quietly make five zero bytes of a number.
        data = bytes(memoryview(command))
        _c_int(len(data), "command length")
        buffer = (ctypes.c_ubyte * max(1, len(data))).from_buffer_copy(data.ljust(1, b"\0"))
        answer = (ctypes.c_ubyte * _REPLY_BUFFER)() if reply else None
        self._call("ZELSendCMD", "cannot send the command to wheel {id}", buffer, len(data), bool(reply), answer)
        if answer is None:
            return None
        shown = _REPLY_BUFFER
        while shown > _SHORTEST_REPLY and answer[shown - 1] == 0:
            shown -= 1
        return bytes(answer[:shown])

    def set_repeat_limit(self, limit: int) -> None:
        """Most re-issues of a move that stopped off target before the position
        read raises FaultError (default 3 at every open; 0 re-issues nothing)."""
        _c_int(limit, "repeat limit")
        self._call("ZELSetRepeatTime", "cannot set the repeat limit of wheel {id}", limit)

    def set_auto_clear_error(self, enabled: bool) -> None:
        """Whether a fault the wheel reports is cleared automatically (default on at every open)."""
        self._call("ZELSetClearErr", "cannot set automatic error clearing of wheel {id}", bool(enabled))
