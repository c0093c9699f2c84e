"""A run as a compact HTML table, for notebooks."""

from __future__ import annotations

import html
import math
from typing import TYPE_CHECKING, Iterator, Optional, Sequence

from talvor._numbers import float32_text
from talvor._selection import flat_values

if TYPE_CHECKING:
    from talvor.run import Run

# Parameters shown; the rest are counted.
SHOWN = 8


def run_summary(run: Run) -> str:
    """The title, width, steps and parameters of the run, and for each of the first parameters
    its first, last, smallest and largest value (the last two passing over NaN). Every text
    from the file is escaped."""
    rows = "".join(_parameter_row(run, j) for j in range(min(SHOWN, len(run.names))))
    more = len(run.unique_names) - SHOWN
    rest = (f"<tr><td colspan=\"5\">... and {more} more</td></tr>" if more > 0 else "")
    return (f"<div><strong>talvor.Run</strong> {_escaped(run.path)}<br>"
            f"title: {_escaped(run.title)}<br>"
            f"n_digits: {run.n_digits}, steps: {run.steps}, parameters: {len(run.names)}"
            "<table><thead><tr><th>parameter</th><th>first</th><th>last</th><th>min</th>"
            f"<th>max</th></tr></thead><tbody>{rows}{rest}</tbody></table></div>")


def _parameter_row(run: Run, j: int) -> str:
    # Straight from the table, one value at a time: no list of the column is made or kept.
    column = flat_values(run._table)[j::len(run.names)] if run.steps else memoryview(b"")
    cells = [column[0] if run.steps else None, column[-1] if run.steps else None,
             min(_numbers(column), default=None), max(_numbers(column), default=None)]
    return (f"<tr><td>{_escaped(run.unique_names[j])}</td>"
            + "".join(f"<td>{_number(value)}</td>" for value in cells) + "</tr>")


def _numbers(column: Sequence[float]) -> Iterator[float]:
    return (value for value in column if not math.isnan(value))


def _number(value: Optional[float]) -> str:
    return "-" if value is None else float32_text(value)


def _escaped(text: str) -> str:
    return html.escape(text, quote=True)
