"""Settings kept per wheel, shared with the other front ends of ZEL_filter:
filter names and focus offsets, plus keys of each front end's own.

They live in one JSON file keyed by the wheel's serial number (16 hex digits),
so they follow the wheel to any port and survive replugging:
``{"version": 1, "wheels": {"SERIAL": {"filter_names": [...],
"focus_offsets": [...], "extra": {...}}}}``. Every change is a
read-modify-write under an exclusive lock on ``<file>.lock``, and the file is
replaced atomically (a new temporary file of a unique name, flushed to disk,
renamed, the rename flushed), so front ends running side by side lose none of
each other's changes and a crash never leaves it half-written; temporary files
of killed writers are removed by the next one. None of these files is opened
through a symbolic link, and a file over 1 MiB is reported and left alone.
New filter names and focus offsets follow the rules every front end shares
(:mod:`zel_filter.text`); text is stored as UTF-8. Keys this package does not
know are kept.
"""

from __future__ import annotations

import copy
import errno
import json
import os
import re
import stat
import sys
import tempfile
import time
from contextlib import contextmanager, suppress
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterator, List, Optional

from .errors import ZelError
from .text import (
    default_filter_name,
    filter_at_position,
    filter_name_problem,
    focus_offset_not_whole,
    focus_offset_problem,
    to_text,
)

FORMAT_VERSION = 1
# A settings file is a few kilobytes; anything this large is not one.
MAX_FILE_BYTES = 1 << 20
# Values nested deeper than this are no settings file; the store's own
# documents nest four deep.
MAX_DEPTH = 16
_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_NONBLOCK = getattr(os, "O_NONBLOCK", 0)
_CLOEXEC = getattr(os, "O_CLOEXEC", 0)


class SettingsError(ZelError):
    """The settings file cannot be read, parsed or written; the message names it."""


@dataclass
class WheelSettings:
    """One wheel's settings. The lists go by 0-based slot and may be shorter
    than the wheel; ``extra`` holds text values by key (e.g. ``"indi.move_mode"``)."""

    filter_names: List[str] = field(default_factory=list)
    focus_offsets: List[int] = field(default_factory=list)
    extra: Dict[str, str] = field(default_factory=dict)
    #: What the file held for this wheel that is no valid setting and was read
    #: as the default instead, one sentence each, for a front end to show.
    #: Never written, and not compared.
    problems: List[str] = field(default_factory=list, compare=False, repr=False)

    def filter_name(self, slot: int) -> str:
        """The saved name of a slot, else ``"Filter N"`` (N = slot + 1)."""
        if 0 <= slot < len(self.filter_names) and self.filter_names[slot]:
            return self.filter_names[slot]
        return default_filter_name(slot)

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


class _NotStrict(ValueError):
    pass


def _no_constant(name: str) -> Any:
    raise _NotStrict("%s is not JSON" % name)


def _finite_float(text: str) -> float:
    value = float(text)
    if value in (float("inf"), float("-inf")):
        raise _NotStrict("number overflow")
    return value


def _int_or_double(text: str) -> Any:
    # An integer past 64 bits is a double, as the other front ends read it
    # (and one past a double's range is no number they read at all).
    if len(text) <= 21:
        value = int(text)
        if -(1 << 63) <= value < (1 << 64):
            return value
    return _finite_float(text)


# Strings (with their escapes) and then everything but brackets, taken out to
# measure the nesting without a recursive parse.
_STRING = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"', re.DOTALL)
_NOT_BRACKET = re.compile(r"[^\[\]{}]+")


def _depth(text: str) -> int:
    deepest = depth = 0
    for c in _NOT_BRACKET.sub("", _STRING.sub("", text)):
        depth += 1 if c in "[{" else -1
        deepest = max(deepest, depth)
    return deepest


def _has_lone_surrogate(value: Any) -> bool:
    if isinstance(value, str):
        try:
            value.encode("utf-8")
            return False
        except UnicodeEncodeError:
            return True
    if isinstance(value, list):
        return any(_has_lone_surrogate(v) for v in value)
    if isinstance(value, dict):
        return any(_has_lone_surrogate(k) or _has_lone_surrogate(v) for k, v in value.items())
    return False


def _parse_document(body: bytes, path: str) -> Dict[str, Any]:
    """The file's document, read as strictly as the other front ends read it:
    RFC 8259 JSON (no NaN or Infinity, no number past a double's range, no
    lone surrogate), nested no deeper than MAX_DEPTH, after an optional
    UTF-8 byte order mark."""
    if body.startswith(b"\xef\xbb\xbf"):
        body = body[3:]
    if not body.strip(b" \t\r\n"):
        return {}
    try:
        text = body.decode("utf-8")
        too_deep = _depth(text) > MAX_DEPTH
        doc = None if too_deep else json.loads(
            text, parse_constant=_no_constant, parse_float=_finite_float, parse_int=_int_or_double)
        if _has_lone_surrogate(doc):
            doc = None
    except (ValueError, UnicodeDecodeError, RecursionError):
        too_deep, doc = False, None
    if too_deep:
        raise SettingsError(
            "the settings file %s is not a valid settings file: it nests values deeper than %d; fix or remove it"
            % (path, MAX_DEPTH))
    if not isinstance(doc, dict):
        raise SettingsError("the settings file %s is not valid JSON; fix or remove it" % path)
    if "wheels" in doc and not isinstance(doc["wheels"], dict):
        raise SettingsError('the settings file %s has no valid "wheels" object; fix or remove it' % path)
    return doc


def _offset_problem(value: Any) -> Optional[str]:
    # By the rule every front end shares; shown as the file holds it.
    if not _is_int(value):
        return focus_offset_not_whole(json.dumps(value, ensure_ascii=False))
    return focus_offset_problem(value)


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
        for offset in offsets:
            problem = _offset_problem(offset)
            if problem:
                settings.problems.append("%s: %s" % (filter_at_position(len(settings.focus_offsets)), problem))
            settings.focus_offsets.append(0 if problem else offset)
    extra = entry.get("extra")
    if isinstance(extra, dict):
        settings.extra = {k: v for k, v in extra.items() if isinstance(v, str)}
    return settings


def _into_json(settings: WheelSettings, entry: Any) -> Dict[str, Any]:
    out: Dict[str, Any] = entry if isinstance(entry, dict) else {}
    out["filter_names"] = [to_text(n) for n in settings.filter_names]
    out["focus_offsets"] = list(settings.focus_offsets)
    out["extra"] = {to_text(k): to_text(v) for k, v in settings.extra.items()}
    return out


def _check(settings: WheelSettings, serial: str, before: Optional[WheelSettings]) -> None:
    if not all(isinstance(n, str) for n in settings.filter_names):
        raise TypeError("filter names of %s must be str" % serial)
    if not all(_is_int(o) for o in settings.focus_offsets):
        raise TypeError("focus offsets of %s must be ints" % serial)
    if not all(isinstance(k, str) and isinstance(v, str) for k, v in settings.extra.items()):
        raise TypeError("extra settings of %s must map str to str" % serial)
    # New or changed values only: names already in the file are the user's.
    old_names = before.filter_names if before else []
    for slot, name in enumerate(settings.filter_names):
        if name and (slot >= len(old_names) or old_names[slot] != name):
            problem = filter_name_problem(name)
            if problem:
                raise SettingsError("wheel %s, %s: %s" % (serial, filter_at_position(slot), problem))
    old_offsets = before.focus_offsets if before else []
    for slot, offset in enumerate(settings.focus_offsets):
        if slot >= len(old_offsets) or old_offsets[slot] != offset:
            problem = focus_offset_problem(offset)
            if problem:
                raise SettingsError("wheel %s, %s: %s" % (serial, filter_at_position(slot), problem))


def _open_plain(path: str, flags: int) -> int:
    """os.open for a private plain file, never through a symbolic link and
    never waiting on a FIFO; OSError otherwise."""
    fd = os.open(path, flags | _NOFOLLOW | _NONBLOCK | _CLOEXEC, 0o600)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(errno.EINVAL, "it is not a plain file; remove it")
        if _NONBLOCK:
            os.set_blocking(fd, True)
    except BaseException:
        os.close(fd)
        raise
    return fd


def _os_reason(error: OSError) -> str:
    if error.errno == errno.ELOOP:
        return "it is a symbolic link; settings are kept in plain files only, remove it"
    return error.strerror or str(error)


def _remove_stale_temps(path: str) -> None:
    # Only a writer holding the lock has a temporary file, so under the lock
    # every one left is a killed writer's.
    folder = os.path.dirname(path) or "."
    prefix = os.path.basename(path) + ".tmp."
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        if name.startswith(prefix):
            with suppress(OSError):
                os.unlink(os.path.join(folder, name))


def _lock_holder(lock_path: str) -> str:
    """"zelwheel (PID 4242)" for the program holding the flock on the file,
    from /proc/locks; "" where the system does not say."""
    try:
        st = os.stat(lock_path)
        with open("/proc/locks", encoding="ascii", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return ""
    want = (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    for line in lines:
        fields = line.split()
        # "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; a waiter's line has "->".
        if len(fields) < 6 or fields[1] != "FLOCK":
            continue
        try:
            major, minor, inode = fields[5].split(":")
            found = (int(major, 16), int(minor, 16), int(inode))
        except ValueError:
            continue
        if found == want and fields[4].isdigit():
            pid = fields[4]
            try:
                with open("/proc/%s/comm" % pid, encoding="utf-8", errors="replace") as f:
                    name = f.read().strip()
            except OSError:
                name = ""
            return "%s (PID %s)" % (name or "a program", pid)
    return ""


def _wait_text(seconds: float) -> str:
    """"10 s", "0.2 s", as the other front ends say it."""
    ms = int(round(seconds * 1000))
    if ms % 1000 == 0:
        return "%d s" % (ms // 1000)
    return "%d.%d s" % (ms // 1000, ms % 1000 // 100)


@contextmanager
def _locked(path: str, wait_seconds: float) -> Iterator[None]:
    lock_path = path + ".lock"
    try:
        fd = _open_plain(lock_path, os.O_RDWR | os.O_CREAT)
    except OSError as error:
        raise SettingsError("cannot open %s: %s" % (lock_path, _os_reason(error))) from None
    try:
        # A change waits for another program's change only so long: changes
        # take milliseconds, and a lock held longer belongs to a program that hangs.
        deadline = time.monotonic() + wait_seconds
        pause = 0.005
        while True:
            try:
                if sys.platform == "win32":
                    import msvcrt

                    # No flock there: a lock on the lock file's first byte.
                    msvcrt.locking(fd, msvcrt.LK_NBLCK, 1)
                else:
                    import fcntl

                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except OSError as error:
                if error.errno not in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES, errno.EDEADLK, errno.EINTR):
                    raise SettingsError("cannot lock %s: %s" % (lock_path, error.strerror)) from None
            if time.monotonic() >= deadline:
                holder = _lock_holder(lock_path)
                raise SettingsError(
                    "the settings file %s is being changed by %s, which has held %s for over %s; "
                    "nothing was changed: try again, or end that program"
                    % (path, holder or "another program", lock_path, _wait_text(wait_seconds))
                )
            time.sleep(pause)
            pause = min(pause * 2, 0.1)
        yield
    finally:
        os.close(fd)


def _is_read_only(path: str) -> bool:
    try:
        st = os.stat(path)
    except OSError:
        return False
    if sys.platform == "win32":
        return bool(getattr(st, "st_file_attributes", 0) & getattr(stat, "FILE_ATTRIBUTE_READONLY", 1))
    return stat.S_ISREG(st.st_mode) and (st.st_mode & 0o222) == 0


class SettingsStore:
    """The settings file at ``path`` (default: :func:`default_settings_path`)."""

    #: How long a change waits for another program's change to end, in seconds.
    LOCK_WAIT_SECONDS = 10.0

    def __init__(self, path: Optional[str] = None, lock_wait: float = LOCK_WAIT_SECONDS) -> None:
        self.path: Optional[str] = path if path is not None else default_settings_path()
        self.lock_wait = lock_wait

    def __repr__(self) -> str:
        return "SettingsStore(%r)" % self.path

    def _path(self) -> str:
        if not self.path:
            raise SettingsError("no settings file: set ZEL_FILTER_CONFIG or HOME")
        return self.path

    def _read(self, path: str) -> Dict[str, Any]:
        try:
            fd = _open_plain(path, os.O_RDONLY)
        except FileNotFoundError:
            return {}
        except OSError as error:
            raise SettingsError("cannot read %s: %s" % (path, _os_reason(error))) from None
        try:
            size = os.fstat(fd).st_size
            if size > MAX_FILE_BYTES:
                raise SettingsError(
                    "the settings file %s has %d bytes, over the 1 MiB a settings file may have; "
                    "it is left as it is: fix or remove it" % (path, size)
                )
            with os.fdopen(fd, "rb", closefd=False) as f:
                body = f.read(MAX_FILE_BYTES + 1)
        except OSError as error:
            raise SettingsError("cannot read %s: %s" % (path, _os_reason(error))) from None
        finally:
            os.close(fd)
        if len(body) > MAX_FILE_BYTES:
            raise SettingsError("the settings file %s grew past 1 MiB while being read; it is left as it is" % path)
        return _parse_document(body, path)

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
        with _locked(path, self.lock_wait):
            _remove_stale_temps(path)
            doc = self._read(path)
            before = self._all(doc)
            after = copy.deepcopy(before)
            change(after)
            if after == before:
                return
            if _is_read_only(path):
                raise SettingsError(
                    "the settings file %s is read-only, so it is kept as it is and nothing was saved; "
                    "make it writable to save settings" % path
                )
            for serial, settings in after.items():
                _check(settings, serial, before.get(serial))
            wheels = doc.get("wheels")
            if not isinstance(wheels, dict):
                wheels = doc["wheels"] = {}
            for serial, settings in after.items():
                if before.get(serial) != settings:
                    wheels[to_text(serial)] = _into_json(settings, wheels.get(serial))
            for serial in before:
                if serial not in after:
                    del wheels[serial]
            doc["version"] = FORMAT_VERSION
            self._write(path, doc)

    @staticmethod
    def _write(path: str, doc: Dict[str, Any]) -> None:
        # Keys sorted and two-space indents, as the other front ends write it.
        # Never NaN or Infinity: no front end reads them.
        try:
            text = json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False, allow_nan=False) + "\n"
        except ValueError as error:
            raise SettingsError("cannot write %s: %s" % (path, error)) from None
        data = text.encode("utf-8", "replace")
        # What would pass the read cap could never be read back: the old file stays.
        if len(data) > MAX_FILE_BYTES:
            raise SettingsError(
                "the settings would take %d bytes in %s, over the 1 MiB a settings file may have; "
                "nothing was saved and the file is left as it is" % (len(data), path))
        folder = os.path.dirname(path) or "."
        try:
            # mkstemp: a new name, opened O_EXCL, so never through a planted link.
            fd, temp = tempfile.mkstemp(prefix=os.path.basename(path) + ".tmp.", dir=folder)
        except OSError as error:
            raise SettingsError("cannot write %s.tmp.*: %s" % (path, _os_reason(error))) from None
        try:
            try:
                while data:
                    written = os.write(fd, data)
                    data = data[written:]
                os.fsync(fd)
            finally:
                os.close(fd)
            os.replace(temp, path)
            if sys.platform != "win32":
                dir_fd = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | _CLOEXEC)
                try:
                    os.fsync(dir_fd)
                finally:
                    os.close(dir_fd)
        except OSError as error:
            with suppress(OSError):
                os.unlink(temp)
            raise SettingsError("cannot write %s: %s" % (path, error.strerror)) from None
