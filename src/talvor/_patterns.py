"""Parameters chosen by name: an exact unique name, or a shell-style pattern (*, ?, [...])
matched case-sensitively against the unique names."""

from __future__ import annotations

import fnmatch
from typing import Iterable, Sequence

_WILDCARDS = frozenset("*?[")


def select_parameters(names: Sequence[str], patterns: Iterable[str]) -> list[str]:
    """The names that the patterns choose, in the order of `names`, each once.

    Raises ValueError naming a pattern that chooses none of them."""
    chosen: set[str] = set()
    for pattern in patterns:
        matched = matching(names, pattern)
        if not matched:
            raise ValueError(f"no parameter matches {pattern!r}")
        chosen.update(matched)
    return [name for name in names if name in chosen]


def matching(names: Sequence[str], pattern: str) -> list[str]:
    """The names equal to `pattern`, or matching it as a shell-style pattern."""
    if pattern in names or not _WILDCARDS.intersection(pattern):
        return [name for name in names if name == pattern]
    return [name for name in names if fnmatch.fnmatchcase(name, pattern)]
