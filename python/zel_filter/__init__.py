"""ZEL_filter from Python: motorised filter wheels over USB, through the
ZEL_filter shared library.

>>> import zel_filter
>>> for info in zel_filter.wheels():
...     print(info.id, info.name, info.slot_count)
>>> with zel_filter.open(0) as wheel:
...     wheel.move(3)

Every failure raises a :class:`ZelError` subclass; see ``python/README.md``.
"""

from .alias import ALIAS_RULE, alias_problem
from .errors import (
    AliasError,
    BadIdError,
    BadIndexError,
    BadValueError,
    BusyError,
    FaultError,
    GeneralError,
    LibraryNotFoundError,
    MoveTimeout,
    NotOpenError,
    RemovedError,
    InUseError,
    SimulatorError,
    UnsupportedError,
    ZelError,
    result_name,
)
from .settings import SettingsError, SettingsStore, WheelSettings, default_settings_path
from .sim import Simulator, SimWheel, simulate
from .text import FILTER_NAME_RULE, FOCUS_OFFSET_RULE, filter_name_problem, focus_offset_problem, wheel_title
from .wheel import Firmware, Wheel, WheelInfo, open, product_ids, sdk_version, wheels

__version__ = "1.7.0"

__all__ = [
    "ALIAS_RULE",
    "FILTER_NAME_RULE",
    "FOCUS_OFFSET_RULE",
    "AliasError",
    "BadIdError",
    "BadIndexError",
    "BadValueError",
    "BusyError",
    "FaultError",
    "Firmware",
    "GeneralError",
    "LibraryNotFoundError",
    "MoveTimeout",
    "NotOpenError",
    "RemovedError",
    "InUseError",
    "SettingsError",
    "SettingsStore",
    "SimWheel",
    "Simulator",
    "SimulatorError",
    "UnsupportedError",
    "Wheel",
    "WheelInfo",
    "WheelSettings",
    "ZelError",
    "alias_problem",
    "default_settings_path",
    "filter_name_problem",
    "focus_offset_problem",
    "open",
    "product_ids",
    "result_name",
    "sdk_version",
    "simulate",
    "wheel_title",
    "wheels",
]
