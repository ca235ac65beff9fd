"""The alias rule, on the vectors every front end shares."""

import pathlib
import re

import pytest

import zel_filter
from zel_filter.alias import alias_from_name

CASES = pathlib.Path(__file__).resolve().parents[2] / "tools" / "common" / "alias_cases.tsv"


def _unescape(text: str) -> bytes:
    # The table's escapes: \xNN, \t, \\.
    out = bytearray()
    i = 0
    while i < len(text):
        if text[i] == "\\" and text[i + 1] == "x":
            out.append(int(text[i + 2 : i + 4], 16))
            i += 4
        elif text[i] == "\\":
            out += {"t": b"\t", "\\": b"\\"}[text[i + 1]]
            i += 2
        else:
            out += text[i].encode()
            i += 1
    return bytes(out)


def _cases():
    for line in CASES.read_text(encoding="utf-8").splitlines():
        if line.startswith("#") or not line:
            continue
        alias, verdict = line.rsplit("\t", 1)
        yield pytest.param(_unescape(alias), verdict, id=repr(alias))


@pytest.mark.parametrize("alias,verdict", list(_cases()))
def test_shared_alias_cases(alias, verdict):
    problem = zel_filter.alias_problem(alias)
    assert (problem is None) == (verdict == "ok"), problem
    if problem is not None:
        assert problem.endswith("; " + zel_filter.ALIAS_RULE)
    # Text holding the same bytes gets the same verdict.
    try:
        text = alias.decode("utf-8")
    except UnicodeDecodeError:
        return
    assert zel_filter.alias_problem(text) == problem


@pytest.mark.parametrize(
    "alias,message",
    [
        ("a.b", "'.' is not allowed; "),
        ("café", "byte 0xC3 is not allowed; "),
        ("ab ", "a space at either end is not allowed; "),
        ("123456789", "'123456789' has 9 bytes; "),
        ("x" * 40, "'" + "x" * 32 + "...' has 40 bytes; "),
    ],
)
def test_messages_match_the_other_front_ends(alias, message):
    assert zel_filter.alias_problem(alias) == message + zel_filter.ALIAS_RULE


@pytest.mark.parametrize("name,alias", [("ZEL", ""), ("ZEL(NB-2)", "NB-2"), ("ZEL()", ""), ("XYZ(a)", ""), ("ZEL(a", "")])
def test_alias_from_display_name(name, alias):
    assert alias_from_name(name) == alias


def test_rule_text_is_the_shared_one():
    source = (CASES.parent / "alias_rule.cpp").read_text(encoding="utf-8")
    quoted = "".join(re.findall(r'"([^"]*)"', source.split("kAliasRule[] =", 1)[1].split(";", 1)[0]))
    assert quoted == zel_filter.ALIAS_RULE
