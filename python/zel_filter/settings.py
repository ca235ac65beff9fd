"""Settings kept per wheel, shared with the other front ends of ZEL_filter:
filter names and focus offsets, plus keys of each front end's own.

They live in one JSON file keyed by the wheel's serial number (16 hex digits),
so they follow the wheel to any port and survive replugging:
``{"version": 1, "wheels": {"SERIAL": {"filter_names": [...],
"focus_offsets": [...], "extra": {...}}}}``. Every change is a
read-modify-write under an exclusive lock on ``<file>.lock``, and the file is
replaced atomically (temporary file, flushed to disk, renamed), so front ends
running side by side lose none of each other's changes and a crash never
leaves it half-written. Keys this package does not know are kept.
"""

from __future__ import annotations

import copy
import errno
import json
import os
import sys
from contextlib import contextmanager, suppress
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterator, List, Optional

from .errors import ZelError

FORMAT_VERSION = 1


class SettingsError(ZelError):
    """The settings file cannot be read, parsed or written; the message names it."""


@dataclass
class WheelSettings:
    """One wheel's settings. The lists go by 0-based slot and may be shorter
    than the wheel; ``extra`` holds text values by key (e.g. ``"indi.move_mode"``)."""

    filter_names: List[str] = field(default_factory=list)
    focus_offsets: List[int] = field(default_factory=list)
    extra: Dict[str, str] = field(default_factory=dict)

    def filter_name(self, slot: int) -> str:
        """The saved name of a slot, else ``"Filter N"`` (N = slot + 1)."""
        if 0 <= slot < len(self.filter_names) and self.filter_names[slot]:
            return self.filter_names[slot]
        return "Filter %d" % (slot + 1)

    def focus_offset(self, slot: int) -> int:
        """The saved focus offset of a slot, else 0."""
        if 0 <= slot < len(self.focus_offsets):
            return self.focus_offsets[slot]
        return 0


def default_settings_path() -> Optional[str]:
    """``$ZEL_FILTER_CONFIG`` if set, else ``$XDG_CONFIG_HOME/zel_filter/wheels.json``
    (an absolute XDG_CONFIG_HOME only), else ``~/.config/zel_filter/wheels.json``;
    None without HOME."""
    explicit = os.environ.get("ZEL_FILTER_CONFIG")
    if explicit:
        return explicit
    xdg = os.environ.get("XDG_CONFIG_HOME")
    if xdg and xdg.startswith("/"):
        return xdg + "/zel_filter/wheels.json"
    home = os.environ.get("HOME")
    if home:
        return home + "/.config/zel_filter/wheels.json"
    return None


def _is_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _from_json(entry: Any) -> WheelSettings:
    # Fields of the wrong type read as absent, so one hand-edited mistake does
    # not make the other settings unusable.
    settings = WheelSettings()
    if not isinstance(entry, dict):
        return settings
    names = entry.get("filter_names")
    if isinstance(names, list):
        settings.filter_names = [n if isinstance(n, str) else "" for n in names]
    offsets = entry.get("focus_offsets")
    if isinstance(offsets, list):
        settings.focus_offsets = [o if _is_int(o) else 0 for o in offsets]
    extra = entry.get("extra")
    if isinstance(extra, dict):
        settings.extra = {k: v for k, v in extra.items() if isinstance(v, str)}
    return settings


def _into_json(settings: WheelSettings, entry: Any) -> Dict[str, Any]:
    out: Dict[str, Any] = entry if isinstance(entry, dict) else {}
    out["filter_names"] = list(settings.filter_names)
    out["focus_offsets"] = list(settings.focus_offsets)
    out["extra"] = dict(settings.extra)
    return out


def _check(settings: WheelSettings, serial: str) -> None:
    if not all(isinstance(n, str) for n in settings.filter_names):
        raise TypeError("filter names of %s must be str" % serial)
    if not all(_is_int(o) and -(2**31) <= o < 2**31 for o in settings.focus_offsets):
        raise TypeError("focus offsets of %s must be ints" % serial)
    if not all(isinstance(k, str) and isinstance(v, str) for k, v in settings.extra.items()):
        raise TypeError("extra settings of %s must map str to str" % serial)


@contextmanager
def _locked(path: str) -> Iterator[None]:
    lock_path = path + ".lock"
    try:
        fd = os.open(lock_path, os.O_RDWR | os.O_CREAT | getattr(os, "O_CLOEXEC", 0), 0o600)
    except OSError as error:
        raise SettingsError("cannot open %s: %s" % (lock_path, error.strerror)) from None
    try:
        try:
            if sys.platform == "win32":
                import msvcrt

                # No flock there: a lock on the lock file's first byte, waited for.
                while True:
                    try:
                        msvcrt.locking(fd, msvcrt.LK_LOCK, 1)
                        break
                    except OSError as busy:
                        if busy.errno != errno.EDEADLK:  # given up after 10 s: try again
                            raise
            else:
                import fcntl

                fcntl.flock(fd, fcntl.LOCK_EX)
        except OSError as error:
            raise SettingsError("cannot lock %s: %s" % (lock_path, error.strerror)) from None
        yield
    finally:
        os.close(fd)


class SettingsStore:
    """The settings file at ``path`` (default: :func:`default_settings_path`)."""

    def __init__(self, path: Optional[str] = None) -> None:
        self.path: Optional[str] = path if path is not None else default_settings_path()

    def __repr__(self) -> str:
        return "SettingsStore(%r)" % self.path

    def _path(self) -> str:
        if not self.path:
            raise SettingsError("no settings file: set ZEL_FILTER_CONFIG or HOME")
        return self.path

    def _read(self, path: str) -> Dict[str, Any]:
        try:
            with open(path, "rb") as f:
                body = f.read()
        except FileNotFoundError:
            return {}
        except OSError as error:
            raise SettingsError("cannot read %s: %s" % (path, error.strerror)) from None
        if not body.strip(b" \t\r\n"):
            return {}
        try:
            doc = json.loads(body.decode("utf-8"))
        except (ValueError, UnicodeDecodeError):
            doc = None
        if not isinstance(doc, dict):
            raise SettingsError("the settings file %s is not valid JSON; fix or remove it" % path)
        if "wheels" in doc and not isinstance(doc["wheels"], dict):
            raise SettingsError('the settings file %s has no valid "wheels" object; fix or remove it' % path)
        return doc

    @staticmethod
    def _all(doc: Dict[str, Any]) -> Dict[str, WheelSettings]:
        wheels = doc.get("wheels")
        if not isinstance(wheels, dict):
            return {}
        return {serial: _from_json(entry) for serial, entry in wheels.items()}

    def get(self, serial: str) -> WheelSettings:
        """The settings saved for the wheel with this serial, read afresh
        (empty settings when none are saved)."""
        return self.get_all().get(serial, WheelSettings())

    def get_all(self) -> Dict[str, WheelSettings]:
        """Every wheel in the file, by serial."""
        return self._all(self._read(self._path()))

    def update(self, serial: str, change: Callable[[WheelSettings], None]) -> WheelSettings:
        """Reads the wheel's settings, lets ``change`` edit them, writes the file
        back if they changed, and returns them."""
        result: List[WheelSettings] = []

        def change_one(all_settings: Dict[str, WheelSettings]) -> None:
            settings = all_settings.setdefault(serial, WheelSettings())
            change(settings)
            result.append(copy.deepcopy(settings))

        self.update_all(change_one)
        return result[0]

    def update_all(self, change: Callable[[Dict[str, WheelSettings]], None]) -> None:
        """The same over the whole file, by serial; a serial taken out is removed."""
        path = self._path()
        folder = os.path.dirname(path)
        if folder:
            try:
                os.makedirs(folder, mode=0o700, exist_ok=True)
            except OSError as error:
                raise SettingsError("cannot create %s: %s" % (folder, error.strerror)) from None
        with _locked(path):
            doc = self._read(path)
            before = self._all(doc)
            after = copy.deepcopy(before)
            change(after)
            if after == before:
                return
            for serial, settings in after.items():
                _check(settings, serial)
            wheels = doc.get("wheels")
            if not isinstance(wheels, dict):
                wheels = doc["wheels"] = {}
            for serial, settings in after.items():
                if before.get(serial) != settings:
                    wheels[serial] = _into_json(settings, wheels.get(serial))
            for serial in before:
                if serial not in after:
                    del wheels[serial]
            doc["version"] = FORMAT_VERSION
            self._write(path, doc)

    @staticmethod
    def _write(path: str, doc: Dict[str, Any]) -> None:
        # Keys sorted and two-space indents, as the other front ends write it.
        text = json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False) + "\n"
        temp = "%s.tmp.%d" % (path, os.getpid())
        try:
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_CLOEXEC", 0), 0o600)
        except OSError as error:
            raise SettingsError("cannot write %s: %s" % (temp, error.strerror)) from None
        try:
            try:
                data = text.encode("utf-8")
                while data:
                    written = os.write(fd, data)
                    data = data[written:]
                os.fsync(fd)
            finally:
                os.close(fd)
            os.replace(temp, path)
        except OSError as error:
            with suppress(OSError):
                os.unlink(temp)
            raise SettingsError("cannot write %s: %s" % (path, error.strerror)) from None
