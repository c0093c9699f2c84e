"""The reader's text rules, for the lines that talvor reads itself: where a line ends, which
characters separate tokens, what a count and a number look like. They must agree with the
extension module character for character, or the title, names and width would disagree with the
columns it returns."""

from __future__ import annotations

import re
from typing import Optional

# Unicode's White_Space property, the reader's one notion of whitespace. str.split() would also
# split at the information separators U+001C to U+001F, which the reader keeps inside tokens.
WHITESPACE = (
    "\t\n\x0b\x0c\r \x85\xa0\u1680"
    "\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a"
    "\u2028\u2029\u202f\u205f\u3000"
)
_TOKEN = re.compile(f"[^{re.escape(WHITESPACE)}]+")
_COUNT = re.compile(r"\+?[0-9]+")
_NUMBER = re.compile(
    r"[+-]?(?:(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?"
    r"|[iI][nN][fF](?:[iI][nN][iI][tT][yY])?|[nN][aA][nN])"
)
_LARGEST_COUNT = 2**32 - 1
_CONTINUATION_BYTES = range(0x80, 0xC0)


def strip_line_end(raw: bytes) -> bytes:
    """A line as read with its LF, without the LF and one CR right before it: a CR anywhere
    else, or at the very end of a file without a final LF, stays."""
    if raw.endswith(b"\n"):
        return raw[:-2] if raw.endswith(b"\r\n") else raw[:-1]
    return raw


def split_tokens(text: str) -> list[tuple[int, str]]:
    """The tokens of a text with their positions."""
    return [(match.start(), match.group()) for match in _TOKEN.finditer(text)]


def trim(text: str) -> str:
    return text.strip(WHITESPACE)


def parse_count(token: str) -> Optional[int]:
    """The parameter count a token stands for, or None when it is none."""
    if not _COUNT.fullmatch(token):
        return None
    value = int(token)
    return value if value <= _LARGEST_COUNT else None


def is_number(text: str) -> bool:
    return _NUMBER.fullmatch(text) is not None


def field_is_number(line: bytes, start: int, end: int) -> bool:
    """Whether bytes start up to end of a line hold one number, as the reader cuts and reads a
    field: the range within the line, both bounds between characters, the text trimmed."""
    if end > len(line):
        return False
    if line[start:start + 1] and line[start] in _CONTINUATION_BYTES:
        return False
    if end < len(line) and line[end] in _CONTINUATION_BYTES:
        return False
    return is_number(trim(line[start:end].decode("utf-8")))
