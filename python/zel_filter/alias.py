"""The one rule for wheel aliases, the same in every front end of ZEL_filter.

An alias becomes part of the wheel's display name ``ZEL(alias)`` and other
front ends build names from it, so only characters that mean nothing to any of
them are allowed: 1 to 8 of letters, digits, space and ``- _ + ( ) #``, with
no space at either end. The empty alias clears the stored one.
"""

from __future__ import annotations

import string
from typing import Optional, Union

ALIAS_RULE = (
    "an alias has 1 to 8 characters: letters, digits, space and - _ + ( ) #, "
    "with no space at either end (an empty alias clears it)"
)

ALIAS_BYTES = 8

_ALLOWED = frozenset((string.ascii_letters + string.digits + " -_+()#").encode("ascii"))


def _printable(byte: int) -> str:
    if 0x21 <= byte <= 0x7E:
        return "'%s'" % chr(byte)
    return "byte 0x%02X" % byte


def alias_bytes(alias: Union[str, bytes]) -> bytes:
    """The alias as the bytes the wheel stores (text is taken as UTF-8)."""
    return alias.encode("utf-8") if isinstance(alias, str) else bytes(alias)


def alias_problem(alias: Union[str, bytes]) -> Optional[str]:
    """None when ``alias`` may be stored; otherwise why not, ending with ALIAS_RULE."""
    data = alias_bytes(alias)
    if not data:
        return None
    if len(data) > ALIAS_BYTES:
        shown = data[:32].decode("utf-8", "replace")
        return "'%s%s has %d bytes; %s" % (shown, "...'" if len(data) > 32 else "'", len(data), ALIAS_RULE)
    for byte in data:
        if byte not in _ALLOWED:
            return "%s is not allowed; %s" % (_printable(byte), ALIAS_RULE)
    if data[:1] == b" " or data[-1:] == b" ":
        return "a space at either end is not allowed; " + ALIAS_RULE
    return None


def alias_from_name(name: str) -> str:
    """The alias inside a display name ``ZEL(alias)``; empty for ``ZEL`` or any other shape."""
    if len(name) < 5 or not name.startswith("ZEL(") or not name.endswith(")"):
        return ""
    return name[4:-1]
