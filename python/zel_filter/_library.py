"""Finding and loading the ZEL_filter shared library, and its function table.

The library is looked for in this order: the file named by
``$ZEL_FILTER_LIBRARY``; a copy inside this package's folder (so a bundled
library travels with the package); the system's library search. On Windows
the DLL must match the interpreter (32-bit ``x86`` or 64-bit ``x64``).

Three exports keep C++ linkage and are found under their decorated names: the
Itanium names on Linux, macOS and mingw builds, and the MSVC names as a DLL
built for MSVC hosts exports them.
"""

from __future__ import annotations

import ctypes
import os
import struct
import sys
import threading
from typing import Any, Dict, List, Optional, Sequence, Tuple

from .errors import LibraryNotFoundError

LIBRARY_ENV = "ZEL_FILTER_LIBRARY"
SIM_LIBRARY_ENV = "ZEL_FILTER_SIM_LIBRARY"

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


class ZEL_INFO(ctypes.Structure):
    _fields_ = [("ID", ctypes.c_int), ("Name", ctypes.c_char * 64), ("SlotCount", ctypes.c_int)]


class ZEL_ALIAS(ctypes.Structure):
    _fields_ = [("Data", ctypes.c_ubyte * 8)]


class ZEL_SERIAL(ctypes.Structure):
    _fields_ = [("Data", ctypes.c_ubyte * 8)]


class ZELSIM_WHEEL(ctypes.Structure):
    _fields_ = [
        ("slots", ctypes.c_int),
        ("slotsB", ctypes.c_int),
        ("major", ctypes.c_ubyte),
        ("minor", ctypes.c_ubyte),
        ("build", ctypes.c_ubyte),
        ("alias", ctypes.c_ubyte * 8),
        ("serial", ctypes.c_ubyte * 12),
        ("msPerSlot", ctypes.c_uint),
    ]


assert ctypes.sizeof(ZEL_INFO) == 72 and ZEL_INFO.Name.offset == 4 and ZEL_INFO.SlotCount.offset == 68
assert ctypes.sizeof(ZEL_ALIAS) == 8 and ctypes.sizeof(ZEL_SERIAL) == 8

_int = ctypes.c_int
_pint = ctypes.POINTER(ctypes.c_int)
_pbool = ctypes.POINTER(ctypes.c_bool)
_pbyte = ctypes.POINTER(ctypes.c_ubyte)

# name -> (result type, argument types); result codes are 32-bit ints.
_FUNCTIONS: Dict[str, Tuple[Any, Sequence[Any]]] = {
    "ZELGetNum": (_int, ()),
    "ZELGetID": (_int, (_int, _pint)),
    "ZELGetProperty": (_int, (_int, ctypes.POINTER(ZEL_INFO))),
    "ZELOpen": (_int, (_int,)),
    "ZELClose": (_int, (_int,)),
    "ZELGetPosition": (_int, (_int, _pint)),
    "ZELSetPosition": (_int, (_int, _int)),
    "ZELSetDirection": (_int, (_int, ctypes.c_bool)),
    "ZELGetDirection": (_int, (_int, _pbool)),
    "ZELGetProductIDs": (_int, (_pint,)),
    "ZELCalibrate": (_int, (_int,)),
    "ZELGetHWErrorCode": (_int, (_int, _pint)),
    "ZELGetSDKVersion": (ctypes.c_char_p, ()),
    "ZELGetFirmwareVersion": (_int, (_int, _pbyte, _pbyte, _pbyte)),
    "ZELGetSerialNumber": (_int, (_int, ctypes.POINTER(ZEL_SERIAL))),
    "ZELSetID": (_int, (_int, ZEL_ALIAS)),
    "ZELSendCMD": (_int, (_int, _pbyte, _int, ctypes.c_bool, _pbyte)),
    "ZELSetRepeatTime": (_int, (_int, _int)),
    "ZELSetClearErr": (_int, (_int, ctypes.c_bool)),
}

_SIM_FUNCTIONS: Dict[str, Tuple[Any, Sequence[Any]]] = {
    "ZELSimDefaultWheel": (None, (ctypes.POINTER(ZELSIM_WHEEL),)),
    "ZELSimRigWheel": (_int, (_int, ctypes.POINTER(ZELSIM_WHEEL))),
    "ZELSimAddWheel": (_int, (ctypes.POINTER(ZELSIM_WHEEL),)),
    "ZELSimRemoveWheel": (_int, (_int,)),
    "ZELSimInjectFault": (_int, (_int, ctypes.c_ubyte)),
    "ZELSimStopOffTarget": (_int, (_int, _int)),
    "ZELSimPosition": (_int, (_int,)),
    "ZELSimStage": (_int, (_int, _int, _int, _int, _int)),
    "ZELSimAddOtherDevice": (_int, (ctypes.c_ushort, ctypes.c_ushort)),
    "ZELSimSetWaitScale": (_int, (_int,)),
    "ZELSimRunScript": (_int, (ctypes.c_char_p, ctypes.c_char_p, _int)),
    "ZELSimLoadScript": (_int, (ctypes.c_char_p, ctypes.c_char_p, _int)),
    "ZELSimAddRecordedWheel": (_int, (ctypes.c_char_p,)),
    "ZELSimReplayDivergence": (_int, (_int, ctypes.c_char_p, _int)),
}


def decorated_names(name: str, windows: bool, bits: int) -> List[str]:
    """The export names to try for ``name``, best first.

    The plain name for the sixteen C exports; for the three C++ ones the MSVC
    name (Windows only; pointers carry the 64-bit qualifier ``E`` in a 64-bit
    build) and then the Itanium name that GCC and Clang give them everywhere.
    """
    pointer = "PEAE" if bits == 64 else "PAE"
    table = {
        "ZELSendCMD": ("?ZELSendCMD@@YA?AW4_ZEL_ERROR_CODE@@H" + pointer + "H_N0@Z", "_Z10ZELSendCMDiPhibS_"),
        "ZELSetRepeatTime": ("?ZELSetRepeatTime@@YA?AW4_ZEL_ERROR_CODE@@HH@Z", "_Z16ZELSetRepeatTimeii"),
        "ZELSetClearErr": ("?ZELSetClearErr@@YA?AW4_ZEL_ERROR_CODE@@H_N@Z", "_Z14ZELSetClearErrib"),
    }
    if name not in table:
        return [name]
    msvc, itanium = table[name]
    return [msvc, itanium] if windows else [itanium]


def interpreter_bits() -> int:
    return struct.calcsize("P") * 8


def library_file_names(simulated: bool, platform: str) -> List[str]:
    """File names of the library on a platform (``sys.platform`` style)."""
    if platform.startswith("win") or platform == "cygwin":
        return ["ZEL_filter_sim.dll" if simulated else "ZEL_filter.dll"]
    if platform == "darwin":
        return ["libZEL_filter_sim.1.dylib" if simulated else "libZEL_filter.1.dylib"]
    return ["libZEL_filter_sim.so.1" if simulated else "libZEL_filter.so.1"]


def candidates(
    simulated: bool,
    environ: "os._Environ[str] | Dict[str, str]",
    platform: str = sys.platform,
    bits: Optional[int] = None,
    package_dir: str = _PACKAGE_DIR,
) -> List[Tuple[str, str]]:
    """Where to look, best first, as (what, path-or-name) pairs.

    An explicit path from the environment is the only candidate when set, so
    that a wrong setting is reported instead of another library being used
    behind the user's back.
    """
    variable = SIM_LIBRARY_ENV if simulated else LIBRARY_ENV
    chosen = environ.get(variable, "")
    if chosen:
        return [("$" + variable, chosen)]
    bits = bits or interpreter_bits()
    out: List[Tuple[str, str]] = []
    windows = platform.startswith("win") or platform == "cygwin"
    for file_name in library_file_names(simulated, platform):
        if windows:
            # A 64-bit interpreter cannot load the 32-bit DLL and the other
            # way round: a bundled pair sits in folders named after the
            # machine, a single bundled DLL beside the package's modules.
            arch = "x64" if bits == 64 else "x86"
            out.append(("package folder", os.path.join(package_dir, arch, file_name)))
        out.append(("package folder", os.path.join(package_dir, file_name)))
        out.append(("system library search", file_name))
    return out


class Library:
    """One loaded library with its functions typed; ``simulated`` when it
    carries the ZELSim* controls."""

    def __init__(self, handle: ctypes.CDLL, path: str) -> None:
        self.path = path
        self.handle = handle
        windows = sys.platform.startswith("win") or sys.platform == "cygwin"
        bits = interpreter_bits()
        for name, (restype, argtypes) in _FUNCTIONS.items():
            function = None
            tried = decorated_names(name, windows, bits)
            for symbol in tried:
                function = _symbol(handle, symbol)
                if function is not None:
                    break
            if function is None:
                raise LibraryNotFoundError(
                    "cannot use %s: it lacks %s (looked for %s)" % (path, name, ", ".join(tried))
                )
            function.restype = restype
            function.argtypes = list(argtypes)
            setattr(self, name, function)
        self.simulated = all(_symbol(handle, name) is not None for name in _SIM_FUNCTIONS)
        if self.simulated:
            for name, (restype, argtypes) in _SIM_FUNCTIONS.items():
                function = handle[name]
                function.restype = restype
                function.argtypes = list(argtypes)
                setattr(self, name, function)

    # Typed attributes for the checker; filled in __init__.
    ZELGetNum: "ctypes._NamedFuncPointer"
    ZELGetID: "ctypes._NamedFuncPointer"
    ZELGetProperty: "ctypes._NamedFuncPointer"
    ZELOpen: "ctypes._NamedFuncPointer"
    ZELClose: "ctypes._NamedFuncPointer"
    ZELGetPosition: "ctypes._NamedFuncPointer"
    ZELSetPosition: "ctypes._NamedFuncPointer"
    ZELSetDirection: "ctypes._NamedFuncPointer"
    ZELGetDirection: "ctypes._NamedFuncPointer"
    ZELGetProductIDs: "ctypes._NamedFuncPointer"
    ZELCalibrate: "ctypes._NamedFuncPointer"
    ZELGetHWErrorCode: "ctypes._NamedFuncPointer"
    ZELGetSDKVersion: "ctypes._NamedFuncPointer"
    ZELGetFirmwareVersion: "ctypes._NamedFuncPointer"
    ZELGetSerialNumber: "ctypes._NamedFuncPointer"
    ZELSetID: "ctypes._NamedFuncPointer"
    ZELSendCMD: "ctypes._NamedFuncPointer"
    ZELSetRepeatTime: "ctypes._NamedFuncPointer"
    ZELSetClearErr: "ctypes._NamedFuncPointer"
    ZELSimDefaultWheel: "ctypes._NamedFuncPointer"
    ZELSimRigWheel: "ctypes._NamedFuncPointer"
    ZELSimAddWheel: "ctypes._NamedFuncPointer"
    ZELSimRemoveWheel: "ctypes._NamedFuncPointer"
    ZELSimInjectFault: "ctypes._NamedFuncPointer"
    ZELSimStopOffTarget: "ctypes._NamedFuncPointer"
    ZELSimPosition: "ctypes._NamedFuncPointer"
    ZELSimStage: "ctypes._NamedFuncPointer"
    ZELSimAddOtherDevice: "ctypes._NamedFuncPointer"
    ZELSimSetWaitScale: "ctypes._NamedFuncPointer"
    ZELSimRunScript: "ctypes._NamedFuncPointer"
    ZELSimLoadScript: "ctypes._NamedFuncPointer"
    ZELSimAddRecordedWheel: "ctypes._NamedFuncPointer"
    ZELSimReplayDivergence: "ctypes._NamedFuncPointer"


def _symbol(handle: ctypes.CDLL, symbol: str) -> "Optional[ctypes._NamedFuncPointer]":
    # Indexing gives a function object of our own (attribute access would
    # share one cached object) and takes names that are not identifiers.
    try:
        return handle[symbol]
    except AttributeError:
        return None


def _open(path: str) -> ctypes.CDLL:
    if sys.platform.startswith("linux") or sys.platform == "darwin":
        # Private to this handle: the shipped and the simulator build export the
        # same names, and either may already be loaded in the process.
        return ctypes.CDLL(path, mode=os.RTLD_NOW | os.RTLD_LOCAL)
    if sys.platform == "win32" and not os.path.dirname(path):
        # A bare DLL name: the classic search, PATH included, which Python
        # leaves out by default.
        return ctypes.CDLL(path, winmode=0)
    return ctypes.CDLL(path)


def _why(error: OSError) -> str:
    text = str(error)
    if getattr(error, "winerror", None) == 193:
        # ERROR_BAD_EXE_FORMAT: a DLL of the other word size.
        text += " (this Python is %d-bit and needs a %d-bit DLL)" % (interpreter_bits(), interpreter_bits())
    return text


def load(simulated: bool) -> Library:
    """Loads the first candidate that opens; LibraryNotFoundError saying where
    it looked and why each place failed otherwise."""
    tried: List[str] = []
    for what, path in candidates(simulated, os.environ):
        is_file_path = os.sep in path or (os.altsep is not None and os.altsep in path)
        if what == "package folder" and not os.path.exists(path):
            tried.append("%s (%s): no such file" % (path, what))
            continue
        try:
            handle = _open(path)
        except OSError as error:
            tried.append("%s (%s): %s" % (path, what, _why(error)))
            continue
        return Library(handle, path if is_file_path else _loaded_path(handle, path))
    hint = SIM_LIBRARY_ENV if simulated else LIBRARY_ENV
    kind = "simulator build of the ZEL_filter library" if simulated else "ZEL_filter library"
    package = ""
    if sys.platform.startswith("linux"):
        package = " (Debian package %s)" % ("libzel-filter-sim1" if simulated else "libzel-filter1")
    raise LibraryNotFoundError(
        "cannot find the %s; looked at:\n  %s\nbuild or install it%s, or set %s to its path"
        % (kind, "\n  ".join(tried), package, hint)
    )


def _loaded_path(handle: ctypes.CDLL, name: str) -> str:
    return getattr(handle, "_name", None) or name


_lock = threading.Lock()
_active: Optional[Library] = None


def active() -> Library:
    """The library every call goes to: loaded at first use."""
    global _active
    with _lock:
        if _active is None:
            _active = load(simulated=False)
        return _active


def use(library: Library) -> None:
    global _active
    with _lock:
        _active = library


def current() -> Optional[Library]:
    with _lock:
        return _active
