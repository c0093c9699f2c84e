"""Parameters chosen by pattern: an exact unique name, else a glob matched with case, else a
glob matched without case."""

from __future__ import annotations

import difflib
import fnmatch
from typing import Iterable, Optional, Sequence

from talvor._names import unique_names

# How many of the closest names a pattern that matches nothing suggests.
_SUGGESTIONS = 3
# How alike a name must be to be suggested: difflib's own default.
_CUTOFF = 0.6


def matching(names: list[str], pattern: str) -> list[str]:
    """The names (unique names, as Run.unique_names gives them) that `pattern` chooses, in their
    order: the name itself when it is one of them; otherwise those that match it as a glob
    (`*`, `?`, `[...]`) with case, or, when none does, those that match it without case."""
    if pattern in names:
        return [pattern]
    found = [name for name in names if fnmatch.fnmatchcase(name, pattern)]
    if found:
        return found
    folded = pattern.casefold()
    return [name for name in names if fnmatch.fnmatchcase(name.casefold(), folded)]


def select_parameters(names: list[str], patterns: Iterable[str]) -> list[str]:
    """The names that any of the patterns chooses (see `matching`), in the order of `names`,
    each once.

    Raises ValueError, naming the pattern and the closest names, for a pattern that chooses
    none."""
    chosen: set[str] = set()
    for pattern in patterns:
        found = matching(names, pattern)
        if not found:
            raise ValueError(_nothing_matches(names, pattern))
        chosen.update(found)
    return [name for name in names if name in chosen]


class ColumnChoice:
    """The columns that patterns choose in a file, found from its names once its head is read:
    given to the reader (see talvor._loader.load), which calls it with the names and keeps only
    the columns it returns.

    A pattern that chooses nothing is not raised from the call, which would end the read before
    its fields were checked: it is kept as `missing` and the call chooses no column, so that a
    fault of the file still comes first."""

    def __init__(self, patterns: Sequence[str]) -> None:
        self._patterns = list(patterns)
        # The unique names of the whole head, once it is read.
        self.unique_names: list[str] = []
        # The chosen columns' positions in the file, in file order.
        self.positions: list[int] = []
        # The first pattern that chooses nothing, if any.
        self.missing: Optional[str] = None

    def __call__(self, names: list[str]) -> list[int]:
        self.unique_names = unique = unique_names(names)
        chosen: set[str] = set()
        for pattern in self._patterns:
            found = matching(unique, pattern)
            if not found:
                self.missing = pattern
                return []
            chosen.update(found)
        self.positions = [j for j, name in enumerate(unique) if name in chosen]
        return self.positions


def _nothing_matches(names: list[str], pattern: str) -> str:
    message = f"no parameter matches {pattern!r}"
    close = closest(names, pattern)
    if close:
        message += "; the closest: " + ", ".join(repr(name) for name in close)
    return message


def closest(names: list[str], pattern: str) -> list[str]:
    """The few names nearest to the pattern by difflib's measure (as get_close_matches takes
    it, compared without case), the nearest first, names as near in file order."""
    matcher = difflib.SequenceMatcher()
    matcher.set_seq2(pattern.casefold())
    scored = []
    for position, name in enumerate(dict.fromkeys(names)):
        matcher.set_seq1(name.casefold())
        if (matcher.real_quick_ratio() >= _CUTOFF and matcher.quick_ratio() >= _CUTOFF
                and matcher.ratio() >= _CUTOFF):
            scored.append((-matcher.ratio(), position, name))
    return [name for _, _, name in sorted(scored)[:_SUGGESTIONS]]
