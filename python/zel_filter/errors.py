"""Exceptions: every failure result of the library becomes one of these."""

from __future__ import annotations

from typing import Dict, Optional, Tuple, Type

# code -> (result name, short text): the same words the other front ends use.
RESULTS: Dict[int, Tuple[str, str]] = {
    0: ("ZEL_OK", "done"),
    1: ("ZEL_ERR_BAD_INDEX", "no wheel at that index"),
    2: ("ZEL_ERR_BAD_ID", "the wheel is no longer known"),
    3: ("ZEL_ERR_BAD_VALUE", "slot out of range"),
    4: ("ZEL_ERR_REMOVED", "the wheel is no longer connected"),
    5: ("ZEL_ERR_MOVING", "the wheel is busy"),
    6: ("ZEL_ERR_FAULT", "the wheel reports a fault"),
    7: ("ZEL_ERR_GENERAL", "the transfer with the wheel failed"),
    8: ("ZEL_ERR_UNSUPPORTED", "the wheel's firmware lacks this command"),
    9: ("ZEL_ERR_NOT_OPEN", "the wheel is not open"),
}


def result_name(code: int) -> str:
    """``"ZEL_ERR_FAULT"`` for 6; ``"result 42"`` for a value outside the ten codes."""
    entry = RESULTS.get(code)
    return entry[0] if entry else "result %d" % code


def result_text(code: int) -> str:
    entry = RESULTS.get(code)
    return entry[1] if entry else "unknown result"


class ZelError(Exception):
    """Base of every error of this package.

    ``code`` is the library's result code and ``name`` its result name (for
    example ``5`` and ``"ZEL_ERR_MOVING"``); both are None for failures that
    are not a library result (a timeout, a missing library).
    """

    code: Optional[int]
    name: Optional[str]

    def __init__(self, message: str, code: Optional[int] = None) -> None:
        super().__init__(message)
        self.code = code
        self.name = result_name(code) if code is not None else None


class BadIndexError(ZelError):
    """No wheel at that place in the listing (the wheels changed meanwhile)."""


class BadIdError(ZelError):
    """No connected wheel has that ID; list the wheels again."""


class BadValueError(ZelError, ValueError):
    """A slot outside the wheel's slots, or a value the library cannot take."""


class RemovedError(ZelError):
    """The wheel is no longer connected, or its device cannot be opened."""


class InUseError(RemovedError):
    """Another program holds the wheel (its device is still there): the
    library gives a wheel to one program at a time. ``holder_pid`` and
    ``holder_name`` name that program."""

    def __init__(self, message: str, code: Optional[int] = 4, holder_pid: int = -1, holder_name: str = "") -> None:
        super().__init__(message, code)
        self.holder_pid = holder_pid
        self.holder_name = holder_name


class BusyError(ZelError):
    """The wheel is moving (or holds a fault while automatic clearing is off)."""


class FaultError(ZelError):
    """The wheel reports a fault, or kept stopping off target.

    ``hw_error`` is the wheel's hardware error code for a fault (None when not
    read); ``position`` is the slot reached when the wheel kept stopping off
    target, else None.
    """

    def __init__(
        self, message: str, code: Optional[int] = 6, hw_error: Optional[int] = None, position: Optional[int] = None
    ) -> None:
        super().__init__(message, code)
        self.hw_error = hw_error
        self.position = position


class GeneralError(ZelError):
    """An exchange with the wheel failed."""


class UnsupportedError(ZelError):
    """The wheel's firmware lacks the serial-number and alias commands (before 3.0.9)."""


class NotOpenError(ZelError):
    """The wheel is not open (closed, or closed by the library after an unplug)."""


class MoveTimeout(ZelError, TimeoutError):
    """The wheel did not settle within the time given; it may still be moving."""


class LibraryNotFoundError(ZelError, OSError):
    """The ZEL_filter library could not be found or used; the message says where
    it was looked for."""


class AliasError(BadValueError):
    """An alias that breaks the alias rule; the message says why, then the rule."""


class SimulatorError(ZelError):
    """A simulator control refused its arguments (unknown wheel, bad slot count)."""


_BY_CODE: Dict[int, Type[ZelError]] = {
    1: BadIndexError,
    2: BadIdError,
    3: BadValueError,
    4: RemovedError,
    5: BusyError,
    6: FaultError,
    7: GeneralError,
    8: UnsupportedError,
    9: NotOpenError,
}


def error_for(code: int, what: str) -> ZelError:
    """The exception for a failure result: ``"<what>: <text> (<NAME>)"``."""
    cls = _BY_CODE.get(code, ZelError)
    return cls("%s: %s (%s)" % (what, result_text(code), result_name(code)), code)
