"""How runs are told apart in every picture: a line style for each run, distinct for the first
40, and short names for the runs."""

from __future__ import annotations

import os
from typing import Sequence

# The ten colours of matplotlib's "tab10", which are Bokeh's "Category10" too.
COLOURS = ("#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
           "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf")
# Solid, dashed, dotted, dash-dot: after the ten colours come round, the next ten are dashed.
DASHES = ("solid", "dashed", "dotted", "dashdot")
DISTINCT = len(COLOURS) * len(DASHES)


def line_style(index: int) -> tuple[str, str]:
    """The colour and dash of the run at this index: distinct for the first DISTINCT runs."""
    return COLOURS[index % len(COLOURS)], DASHES[(index // len(COLOURS)) % len(DASHES)]


def short_names(paths: Sequence[str]) -> list[str]:
    """A short name for each path: its file name where the file names differ, else the
    shortest tail of its path (whole folder names) that tells it apart from the others. A path
    given twice keeps its full text, with a number where the text too is the same."""
    parts = [_parts(path) for path in paths]
    names = []
    for index, own in enumerate(parts):
        others = [other for j, other in enumerate(parts) if j != index and other != own]
        length = 1
        while length < len(own) and any(other[-length:] == own[-length:] for other in others):
            length += 1
        names.append("/".join(own[-length:]))
    return _numbered_repeats(names)


def _parts(path: str) -> list[str]:
    normal = os.path.normpath(os.path.abspath(path))
    return [part for part in normal.split(os.sep) if part] or [normal]


def _numbered_repeats(names: list[str]) -> list[str]:
    seen: dict[str, int] = {}
    result = []
    for name in names:
        count = seen.get(name, 0) + 1
        seen[name] = count
        result.append(name if count == 1 else f"{name} ({count})")
    return result
