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
