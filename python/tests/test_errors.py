"""Each result code of the library and the exception it becomes."""

import pathlib
import re

import pytest

import zel_filter
from zel_filter.errors import error_for

ZEL_H = pathlib.Path(__file__).resolve().parents[2] / "include" / "ZEL_filter.h"


@pytest.mark.parametrize(
    "code,cls,name",
    [
        (1, zel_filter.BadIndexError, "ZEL_ERR_BAD_INDEX"),
        (2, zel_filter.BadIdError, "ZEL_ERR_BAD_ID"),
        (3, zel_filter.BadValueError, "ZEL_ERR_BAD_VALUE"),
        (4, zel_filter.RemovedError, "ZEL_ERR_REMOVED"),
        (5, zel_filter.BusyError, "ZEL_ERR_MOVING"),
        (6, zel_filter.FaultError, "ZEL_ERR_FAULT"),
        (7, zel_filter.GeneralError, "ZEL_ERR_GENERAL"),
        (8, zel_filter.UnsupportedError, "ZEL_ERR_UNSUPPORTED"),
        (9, zel_filter.NotOpenError, "ZEL_ERR_NOT_OPEN"),
        (42, zel_filter.ZelError, "result 42"),
    ],
)
def test_each_code_has_its_exception(code, cls, name):
    error = error_for(code, "doing it")
    assert type(error) is cls and isinstance(error, zel_filter.ZelError)
    assert (error.code, error.name) == (code, name)
    assert str(error).startswith("doing it: ") and str(error).endswith("(%s)" % name)


def test_names_are_the_headers():
    header = ZEL_H.read_text()
    for code in range(10):
        assert re.search(r"\b%s = %d\b" % (zel_filter.result_name(code), code), header)


def test_errors_that_are_not_results_carry_no_code():
    for error in (zel_filter.MoveTimeout("t"), zel_filter.LibraryNotFoundError("l"), zel_filter.AliasError("a")):
        assert error.code is None and error.name is None
    assert isinstance(zel_filter.MoveTimeout("t"), TimeoutError)
    assert isinstance(zel_filter.LibraryNotFoundError("l"), OSError)
    assert isinstance(zel_filter.BadValueError("v", 3), ValueError)


def test_in_use_is_a_removal_that_names_the_holder():
    error = zel_filter.InUseError("cannot open wheel 0: it is in use by kstars (PID 4242)", 4, 4242, "kstars")
    assert isinstance(error, zel_filter.RemovedError)
    assert (error.code, error.name, error.holder_pid, error.holder_name) == (4, "ZEL_ERR_REMOVED", 4242, "kstars")


def test_the_holder_is_read_from_proc_locks(tmp_path):
    import os
    import subprocess
    import sys

    from zel_filter import _holders

    text = (
        "1: FLOCK  ADVISORY  WRITE 4242 00:05:371 0 EOF\n"
        "1: -> FLOCK  ADVISORY  WRITE 4343 00:05:371 0 EOF\n"
        "2: POSIX  ADVISORY  WRITE 77 00:05:372 0 EOF\n"
    )
    assert _holders.flock_holder(text, 0, 5, 371) == 4242
    assert _holders.flock_holder(text, 0, 5, 372) == -1, "a POSIX lock is not the library's"
    assert _holders.flock_holder(text, 0, 5, 999) == -1
    assert _holders.holder_text(4242, "kstars") == "in use by kstars (PID 4242)"
    assert _holders.holder_text(7, "") == "in use by another program (PID 7)"
    # A real lock, held by another process until told to let go.
    path = tmp_path / "node"
    path.write_text("")
    holder = subprocess.Popen(
        [sys.executable, "-c", "import fcntl,sys;f=open(sys.argv[1]);fcntl.flock(f,fcntl.LOCK_EX);"
         "print('held',flush=True);sys.stdin.read()", str(path)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        st = os.stat(path)
        with open("/proc/locks") as f:
            locks = f.read()
        assert _holders.flock_holder(locks, os.major(st.st_dev), os.minor(st.st_dev), st.st_ino) == holder.pid
    finally:
        holder.stdin.close()
        holder.wait()
