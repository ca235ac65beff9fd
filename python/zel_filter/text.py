"""The rules for the text a person gives a wheel, the same in every front end
of ZEL_filter: filter names, focus offsets, the wheel's title, and moving by
filter name.

Clients do not all send UTF-8 (some send Latin-1): bytes are taken as UTF-8
when they are valid UTF-8 and otherwise byte by byte as Latin-1. Names are
kept as UTF-8 from then on.
"""

from __future__ import annotations

import re
from typing import Optional, Sequence, Union

FILTER_NAME_RULE = (
    "a filter name has 1 to 32 characters of printable text, with no space at either end, and is not a number"
)
FILTER_NAME_MAX_CHARS = 32

FOCUS_OFFSET_MIN = -100000
FOCUS_OFFSET_MAX = 100000
FOCUS_OFFSET_RULE = "a focus offset is a whole number of steps from -100000 to 100000"

FILTER_NUMBERING = "filters count from 1, filter 1 is at position 0"

# Controls (C0, DEL, C1) and the line and paragraph separators.
_UNPRINTABLE = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029]")
# What strtod reads whole, as the other front ends tell a number: a move by
# such a name would read as a slot number.
_NUMBER = re.compile(
    r"[+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|0[xX](?:[0-9a-fA-F]+\.?[0-9a-fA-F]*|\.[0-9a-fA-F]+)(?:[pP][+-]?[0-9]+)?"
    r"|inf(?:inity)?|nan(?:\([0-9A-Za-z_]*\))?)",
    re.IGNORECASE,
)


def to_text(value: Union[str, bytes]) -> str:
    """The text of a value from a client: bytes as UTF-8 when they are UTF-8,
    else as Latin-1; a str as it is, except that lone surrogates (bytes a
    decoder could not read, kept by ``surrogateescape``) become those bytes
    read the same way."""
    if isinstance(value, str):
        try:
            value.encode("utf-8")
            return value
        except UnicodeEncodeError:
            value = value.encode("utf-8", "surrogateescape")
    data = bytes(value)
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("latin-1")


def is_number_like(text: str) -> bool:
    """Whether the text reads whole as a number, as the other front ends tell one."""
    if not text or text[0] not in "0123456789+-.":
        return False
    return _NUMBER.fullmatch(text) is not None


def filter_name_problem(name: Union[str, bytes]) -> Optional[str]:
    """None when ``name`` may be stored as a filter name; otherwise why not,
    ending with FILTER_NAME_RULE."""
    text = to_text(name)
    if not 1 <= len(text) <= FILTER_NAME_MAX_CHARS:
        shown = text[:40] + "..." if len(text) > 40 else text
        return "'%s' has %d characters; %s" % (shown, len(text), FILTER_NAME_RULE)
    if _UNPRINTABLE.search(text):
        return "a control character is not allowed; " + FILTER_NAME_RULE
    if text[0] == " " or text[-1] == " ":
        return "a space at either end is not allowed; " + FILTER_NAME_RULE
    if is_number_like(text):
        return "'%s' would read as a slot number; %s" % (text, FILTER_NAME_RULE)
    return None


def focus_offset_problem(offset: int) -> Optional[str]:
    """None when ``offset`` may be stored; otherwise why not, ending with FOCUS_OFFSET_RULE."""
    if not FOCUS_OFFSET_MIN <= offset <= FOCUS_OFFSET_MAX:
        return focus_offset_out_of_range(str(offset))
    return None


def focus_offset_out_of_range(shown: str) -> str:
    """Why a value, shown as the settings file holds it, is no focus offset: out of range."""
    return "%s is out of range; %s" % (shown, FOCUS_OFFSET_RULE)


def focus_offset_not_whole(shown: str) -> str:
    """Why a value, shown as the settings file holds it, is no focus offset: not a whole number."""
    return "%s is not a whole number; %s" % (shown, FOCUS_OFFSET_RULE)


def wheel_title(alias: Union[str, bytes], serial: str, wheel_id: int) -> str:
    """How people see a wheel in every front end: ``ZEL(alias)``, else
    ``ZEL <serial>`` without an alias, else (older firmware, which has
    neither) ``ZEL #<wheel ID>``."""
    if alias:
        return "ZEL(%s)" % to_text(alias)
    if serial:
        return "ZEL " + serial
    return "ZEL #%d" % wheel_id


def _fold(text: str) -> str:
    # Only A to Z, as in every front end: other letters fold differently by
    # language and library.
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def find_filter_slot(shown_names: Sequence[str], name: str) -> int:
    """The slot a filter name picks among the names shown for the slots: the
    one with exactly that name, else the one that matches it without regard to
    the case of A to Z; -1 when none does or several match that way."""
    folded = [i for i, shown in enumerate(shown_names) if _fold(shown) == _fold(name)]
    for i, shown in enumerate(shown_names):
        if shown == name:
            return i
    return folded[0] if len(folded) == 1 else -1


# People read filters from 1 ("filter 1" is the first); the number every API
# takes counts from 0 and is shown only after the word "position".
def filter_label(position: int) -> str:
    """``"filter 1"`` for position 0."""
    return "filter %d" % (position + 1)


def position_label(position: int) -> str:
    """``"position 0"``."""
    return "position %d" % position


def filter_at_position(position: int) -> str:
    """``"filter 1 (position 0)"``: both, where both are shown."""
    return "%s (%s)" % (filter_label(position), position_label(position))


def default_filter_name(position: int) -> str:
    """What a filter without a saved name is called: ``"Filter 1"`` at position 0."""
    return "Filter %d" % (position + 1)
