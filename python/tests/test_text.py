"""The filter-name, focus-offset, title and move-by-name rules, on the vectors
every front end shares."""

import pathlib
import re

import pytest

from zel_filter import text
from zel_filter.settings import WheelSettings
from test_alias import _unescape

COMMON = pathlib.Path(__file__).resolve().parents[2] / "tools" / "common"


def _rows(name):
    for line in (COMMON / name).read_text(encoding="utf-8").splitlines():
        if line and not line.startswith("#"):
            yield line.split("\t")


@pytest.mark.parametrize("row", list(_rows("filter_name_cases.tsv")), ids=lambda r: repr(r[0]))
def test_shared_filter_name_cases(row):
    raw = _unescape(row[0])
    problem = text.filter_name_problem(raw)
    assert (problem is None) == (row[1] == "ok"), problem
    if problem is not None:
        assert problem.endswith("; " + text.FILTER_NAME_RULE)
        return
    stored = _unescape(row[2] if len(row) > 2 else row[0]).decode("utf-8")
    assert text.to_text(raw) == stored
    # The same name as text, and as text a decoder kept its bytes in, is judged alike.
    assert text.filter_name_problem(stored) is None
    assert text.to_text(raw.decode("utf-8", "surrogateescape")) == stored


@pytest.mark.parametrize("row", list(_rows("focus_offset_cases.tsv")), ids=lambda r: r[0])
def test_shared_focus_offset_cases(row):
    problem = text.focus_offset_problem(int(row[0]))
    assert (problem is None) == (row[1] == "ok"), problem
    if problem is not None:
        assert problem.endswith("; " + text.FOCUS_OFFSET_RULE)


@pytest.mark.parametrize("row", list(_rows("wheel_title_cases.tsv")), ids=lambda r: r[3])
def test_shared_wheel_title_cases(row):
    alias = b"" if row[0] == "-" else _unescape(row[0])
    serial = "" if row[1] == "-" else row[1]
    assert text.wheel_title(alias, serial, int(row[2])) == _unescape(row[3]).decode("utf-8")


@pytest.mark.parametrize("row", list(_rows("filter_match_cases.tsv")), ids=lambda r: r[0] + "/" + r[1])
def test_shared_filter_match_cases(row):
    shown = _unescape(row[0]).decode("utf-8").split(",")
    assert text.find_filter_slot(shown, _unescape(row[1]).decode("utf-8")) == int(row[2])


@pytest.mark.parametrize("row", list(_rows("filter_number_cases.tsv")), ids=lambda r: r[0])
def test_shared_filter_number_cases(row):
    position = int(row[0])
    assert text.filter_label(position) == row[1]
    assert text.filter_at_position(position) == row[2]
    assert text.position_label(position) == "position " + row[0]
    assert text.default_filter_name(position) == row[3]
    assert WheelSettings().filter_name(position) == row[3]


@pytest.mark.parametrize(
    "constant,value",
    [("kFilterNameRule", text.FILTER_NAME_RULE), ("kFocusOffsetRule", text.FOCUS_OFFSET_RULE),
     ("kFilterNumbering", text.FILTER_NUMBERING)],
)
def test_sentences_are_the_other_front_ends(constant, value):
    source = (COMMON / "text_rules.cpp").read_text(encoding="utf-8")
    quoted = "".join(re.findall(r'"([^"]*)"', source.split(constant + "[] =", 1)[1].split(";", 1)[0]))
    assert quoted == value


@pytest.mark.parametrize(
    "name,message",
    [
        ("", "'' has 0 characters; "),
        ("x" * 50, "'" + "x" * 40 + "...' has 50 characters; "),
        ("a\tb", "a control character is not allowed; "),
        (" Ha", "a space at either end is not allowed; "),
        ("3.5", "'3.5' would read as a slot number; "),
    ],
)
def test_messages_match_the_other_front_ends(name, message):
    assert text.filter_name_problem(name) == message + text.FILTER_NAME_RULE
