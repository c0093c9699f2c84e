"""The head of a plot file, read by talvor itself: the title and names, which the module does not
return, and the field width, found from the first block. Only the head is read here; the module
reads the whole file once afterwards."""

from __future__ import annotations

from dataclasses import dataclass
from typing import BinaryIO, Optional

from talvor._syntax import field_is_number, parse_count, split_tokens, strip_line_end, trim

# The two widths the writing program uses: 6 and 9 significant digits.
WIDTHS = (12, 15)
DEFAULT_WIDTH = WIDTHS[0]
FIELDS_PER_LINE = 10


@dataclass(frozen=True)
class Head:
    title: str
    names: list[str]
    n_digits: int


class UnclearWidth(Exception):
    """The first block does not tell the width; the argument is the reason."""


class _BrokenHead(Exception):
    pass


def read_head(path: str, n_digits: Optional[int]) -> Optional[Head]:
    """The head of the file, its width found when n_digits is None. None when the head itself is
    broken, so that the module, reading the file, says why in its own words.

    Raises UnclearWidth when the first block reads with both widths or with neither."""
    try:
        with open(path, "rb") as stream:
            title, count = _first_line(stream)
            names = [_last_token(_text_line(stream)) for _ in range(count)]
            width = _detect_width(stream, count) if n_digits is None else n_digits
    # A path the file system refuses, a line that is not UTF-8 (a ValueError), a file that ends
    # too early.
    except (OSError, ValueError, _BrokenHead):
        return None
    return Head(title, names, width)


def _next_line(stream: BinaryIO) -> Optional[bytes]:
    """The next line, checked to be UTF-8 as the module checks every line; None at the end."""
    raw = stream.readline()
    if not raw:
        return None
    line = strip_line_end(raw)
    line.decode("utf-8")
    return line


def _due_line(stream: BinaryIO) -> bytes:
    line = _next_line(stream)
    if line is None:
        raise _BrokenHead
    return line


def _text_line(stream: BinaryIO) -> str:
    return _due_line(stream).decode("utf-8")


def _first_line(stream: BinaryIO) -> tuple[str, int]:
    text = _text_line(stream)
    tokens = split_tokens(text)
    if not tokens:
        return "", 0
    position, last = tokens[-1]
    count = parse_count(last)
    if count is None:
        raise _BrokenHead
    return trim(text[:position]), count


def _last_token(text: str) -> str:
    tokens = split_tokens(text)
    return tokens[-1][1] if tokens else ""


def _detect_width(stream: BinaryIO, count: int) -> int:
    # Without parameters or without blocks there are no fields to tell the width by.
    if count == 0 or _next_line(stream) is None:
        return DEFAULT_WIDTH
    data_lines = [_due_line(stream) for _ in range(-(-count // FIELDS_PER_LINE))]
    fitting = [width for width in WIDTHS if _block_fits(data_lines, count, width)]
    if len(fitting) == 1:
        return fitting[0]
    raise UnclearWidth(_unclear_width_reason(fitting))


def _block_fits(data_lines: list[bytes], count: int, width: int) -> bool:
    for index, line in enumerate(data_lines):
        fields = min(FIELDS_PER_LINE, count - index * FIELDS_PER_LINE)
        for k in range(fields):
            if not field_is_number(line, k * width, (k + 1) * width):
                return False
    return True


def _unclear_width_reason(fitting: list[int]) -> str:
    if fitting:
        found = "with a field width of 12 and with one of 15"
    else:
        found = "with neither a field width of 12 nor one of 15"
    return (f"the first block reads as numbers {found}; "
            "give the width as n_digits (--n-digits on the command line)")
