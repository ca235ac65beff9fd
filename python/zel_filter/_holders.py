"""Who holds a wheel that another program has open (Linux): the library locks
the wheel's hidraw node with flock, and /proc/locks names the holder."""

from __future__ import annotations

import os
from typing import List, Optional, Sequence, Tuple

_CLASS_DIR = "/sys/class/hidraw"


def _read(path: str) -> str:
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def flock_holder(proc_locks: str, dev_major: int, dev_minor: int, inode: int) -> int:
    """The PID holding a whole-file lock on that file, from the text of
    /proc/locks; -1 when none does. A waiter's line ("->") holds nothing."""
    for line in proc_locks.splitlines():
        fields = line.split()
        if len(fields) < 6 or fields[1] != "FLOCK":
            continue
        try:
            pid = int(fields[4])
            major, minor, ino = fields[5].split(":")
            if (int(major, 16), int(minor, 16), int(ino)) == (dev_major, dev_minor, inode) and pid > 0:
                return pid
        except ValueError:
            continue
    return -1


def _wheel_nodes(product_ids: Sequence[int]) -> List[Tuple[str, str]]:
    """(syspath, devnode) of the hidraw nodes with the wheel's product IDs, in
    the library's order (by syspath, '/' first)."""
    nodes = []
    try:
        names = os.listdir(_CLASS_DIR)
    except OSError:
        return []
    for name in names:
        syspath = os.path.realpath(os.path.join(_CLASS_DIR, name))
        hid_id = ""
        for line in _read(os.path.join(syspath, "device", "uevent")).splitlines():
            if line.startswith("HID_ID="):
                hid_id = line[7:]
        try:
            product = int(hid_id.split(":")[2], 16)
        except (IndexError, ValueError):
            continue
        if product in product_ids:
            nodes.append((syspath, "/dev/" + name))
    nodes.sort(key=lambda n: n[0].replace("/", "\x01"))
    return nodes


def holder_of(product_ids: Sequence[int], index: Optional[int]) -> Optional[Tuple[int, str]]:
    """(pid, command name) of another process holding a wheel node: the one at
    listing index ``index`` when the nodes match the listing, else the only
    held one. None when no other process holds one."""
    locks = _read("/proc/locks")
    held = []
    for position, (_, devnode) in enumerate(_wheel_nodes(product_ids)):
        try:
            st = os.stat(devnode)
        except OSError:
            continue
        pid = flock_holder(locks, os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
        if pid > 0 and pid != os.getpid():
            held.append((position, pid))
    chosen = [pid for position, pid in held if position == index] or (
        [held[0][1]] if len(held) == 1 else []
    )
    if not chosen:
        return None
    return chosen[0], _read("/proc/%d/comm" % chosen[0]).strip()


def holder_text(pid: int, name: str) -> str:
    """``"in use by kstars (PID 4242)"``, as every front end says it."""
    return "in use by %s (PID %d)" % (name or "another program", pid)
