"""Natural order of file names: the digits in a name compare as numbers, so that run_2 comes
before run_10."""

from __future__ import annotations

import re
from typing import Iterable, Union

_DIGITS = re.compile(r"(\d+)")


def natural_key(name: str) -> tuple[tuple[int, Union[int, str]], ...]:
    """A key that orders names as people count: each run of digits by its number (then by its
    text, so that "01" and "1" still have an order), the rest as text."""
    key: list[tuple[int, Union[int, str]]] = []
    for k, part in enumerate(_DIGITS.split(name)):
        if k % 2:
            key += [(0, int(part)), (1, part)]
        elif part:
            key.append((2, part))
    return tuple(key)


def natural_sorted(names: Iterable[str]) -> list[str]:
    """The names in natural order: many_1, many_2, ..., many_10."""
    return sorted(names, key=natural_key)
